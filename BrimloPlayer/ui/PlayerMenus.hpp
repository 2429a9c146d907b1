// A player window's side of the menus: the actions it answers (play and seek
// items, full screen, media information, aspect, crop, rotation, mirror,
// subtitle size, motion, audio, subtitle and external-subtitle tracks,
// recent plays, the file panels), which of their items are enabled, and the
// menus that show the window's state (tracks, recent plays, aspect and crop,
// subtitle size, motion), rebuilt or re-marked each time one opens. Nearly
// every action becomes one PlayerCommand for the window.
//
// It keeps the aspect and crop the person chose; everything else it reads
// from the window through the environment, and the engine through the roles
// it uses. One per window, owned by its PlayerViewController. Main thread;
// the items it makes hold it weakly.
#pragma once

#include "engine/PlayerMediaStatus.hpp"
#include "engine/PlayerPicture.hpp"
#include "engine/PlayerTracks.hpp"
#include "player/MotionPresentation.hpp"
#include "player/PlayerCommand.hpp"
#include "ui/PlayerMenuTarget.hpp"

#include "platform/Url.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {
class UserDefaults;
}

class PlayerMenus : public PlayerMenuTarget, public std::enable_shared_from_this<PlayerMenus> {
public:
    struct Environment {
        // The window's engine, by role; null while the window has none.
        std::function<PlayerTracks*()> tracks;
        std::function<PlayerPicture*()> picture;
        std::function<PlayerMediaStatus*()> media;
        // The recent plays; must outlive the menus.
        platform::UserDefaults* defaults = nullptr;
        // An item's command for the window.
        std::function<void(const PlayerCommand& command)> perform;
        std::function<bool()> hasMediaSession;
        std::function<std::optional<std::string>()> openMediaPath;
        // The engine's full feature tier: the motion items act.
        std::function<bool()> fullFeatureTier;
        // The motion chip's presentation, which the motion menu mirrors.
        std::function<MotionPresentation()> motion;
        // The window's subtitles: the external file shown, the sibling files
        // offered, and whether generated captions show.
        std::function<std::optional<platform::Url>()> activeExternalSubtitle;
        std::function<std::vector<platform::Url>()> externalSubtitleCandidates;
        std::function<bool()> captionsShowing;
        // The person chose an embedded track (-1: off) or an external file.
        std::function<void(int index)> embeddedSubtitleChosen;
        std::function<void(const platform::Url& url)> externalSubtitleChosen;
        std::function<void(const std::string& path)> openRecent;
        // The captions item: its title and whether it is enabled, and its command.
        std::function<std::string()> captionsTitle;
        std::function<bool()> captionsEnabled;
        std::function<void()> captionsCommand;
        // The generated captions track's item in the subtitle menu (none: no
        // item): its title and whether it is on; and its choice.
        struct CaptionsTrackItem {
            std::string title;
            bool on = false;
        };
        std::function<std::optional<CaptionsTrackItem>()> captionsTrackItem;
        std::function<void()> captionsTrackChosen;
    };

    static std::shared_ptr<PlayerMenus> create(Environment environment);
    PlayerMenus(const PlayerMenus&) = delete;
    PlayerMenus& operator=(const PlayerMenus&) = delete;

    bool respondsToMenuAction(const std::string& action) const override;
    bool validateMenuItem(QAction& item) override;
    void performMenuAction(const std::string& action, QAction& item) override;
    void populateDynamicMenus(QMenu& menu) override;

    // The aspect and crop chosen in the menus (ratio times 1000; 0: the file's own).
    int currentForcedAspectTag() const { return forcedAspectTag_; }
    int currentCropTag() const { return cropTag_; }
    // A new file starts with the file's own aspect and no crop.
    void resetPictureChoices() {
        forcedAspectTag_ = 0;
        cropTag_ = 0;
    }

private:
    explicit PlayerMenus(Environment environment);
    bool hasMediaSession() const { return env_.hasMediaSession && env_.hasMediaSession(); }
    void perform(const PlayerCommand& command) {
        if (env_.perform) env_.perform(command);
    }

    Environment env_;
    int forcedAspectTag_ = 0;
    int cropTag_ = 0;
};

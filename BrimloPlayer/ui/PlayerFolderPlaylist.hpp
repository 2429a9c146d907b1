// A player window's folder playlist: once a file plays, the folder index
// (folders/QXDirectoryMediaIndex) lists its folder's media files in
// file-manager order and its subtitle names; previous and next step through
// the media, wrapping around.
//
// The listing never competes with the start of playback: it is asked for only
// once the window is on screen, the first picture is out (or the file is
// audio only), no interaction happened in the last 0.8 s and the engine says
// background reads will not disturb it. Every step carries the playlist's
// generation, so what arrives for an earlier file is dropped.
//
// One per window, owned by its PlayerViewController; it reads the engine's
// media-status role. Main thread; delayed steps and completions hold it weakly.
#pragma once

#include "engine/PlayerMediaStatus.hpp"

#include "platform/MainExecutor.hpp"
#include "platform/Url.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QWidget;
class QXDirectoryMediaIndex;
class QXDirectoryMediaRequest;
struct QXDirectoryMediaSnapshot;

class PlayerFolderPlaylist : public std::enable_shared_from_this<PlayerFolderPlaylist> {
public:
    struct Environment {
        // The polls that wait for the first picture; null: a listing waits for the next report.
        std::shared_ptr<platform::MainExecutor> executor;
        // The window's engine; null while the window has none.
        std::function<PlayerMediaStatus*()> media;
        // The window's top-level window; null while the view is in none.
        std::function<QWidget*()> window;
        // The standardized path of the file the session plays.
        std::function<std::optional<std::string>()> openMediaPath;
        // Previous and next open a file of the list in the window.
        std::function<void(const platform::Url& url)> open;
        // A listing of the playing file's folder took effect (its subtitle names are ranked).
        std::function<void(const std::shared_ptr<const QXDirectoryMediaSnapshot>& listing, const platform::Url& url,
                           const std::string& interfaceLanguage)>
            listed;
        // The folder listings; null: the process's shared index.
        std::shared_ptr<QXDirectoryMediaIndex> index;
    };

    static std::shared_ptr<PlayerFolderPlaylist> create(Environment environment);
    PlayerFolderPlaylist(const PlayerFolderPlaylist&) = delete;
    PlayerFolderPlaylist& operator=(const PlayerFolderPlaylist&) = delete;

    // A file opened: the list is the file alone until its folder is listed
    // (at once from a listing at hand, which is refreshed from the disk all the same).
    void begin(const platform::Url& url);
    // The session failed (the list stays) or closed (clear: the list goes).
    void end(bool clear);

    // Asks for the pending folder listing when the window is on screen, the
    // first picture is out and the engine lets background reads run.
    void admitPendingScan();
    // An interaction: a pending listing waits another 0.8 s.
    void postponeScan();

    void openNext();
    void openPrevious();

    const std::vector<platform::Url>& mediaList() const { return mediaList_; }
    int currentIndex() const { return currentIndex_; }
    bool scanPending() const { return pendingScan_.has_value(); }
    // Every media extension a folder listing keeps (the default-player table's).
    static const std::set<std::string>& mediaExtensions();

private:
    struct PendingScan {
        platform::Url mediaURL;
        std::uint64_t generation = 0;
        std::string uiLanguage;
        bool forceRefresh = false;
    };

    explicit PlayerFolderPlaylist(Environment environment) : env_(std::move(environment)) {}

    std::shared_ptr<QXDirectoryMediaIndex> index() const;
    std::shared_ptr<const QXDirectoryMediaSnapshot> usableSnapshot(const platform::Url& url) const;
    void resetPoll();
    void withdrawRequest();
    void cancelWork();
    bool windowOnScreen() const;
    void schedulePoll(std::uint64_t generation, double delay);
    void listingFinished(std::shared_ptr<const QXDirectoryMediaSnapshot> listing, const PendingScan& scan);
    void applySnapshot(std::shared_ptr<const QXDirectoryMediaSnapshot> listing, const platform::Url& url,
                       std::uint64_t generation, const std::string& uiLanguage);

    Environment env_;
    std::vector<platform::Url> mediaList_;
    int currentIndex_ = -1;
    std::uint64_t generation_ = 0;
    std::shared_ptr<const QXDirectoryMediaSnapshot> snapshot_;
    std::optional<PendingScan> pendingScan_;
    std::shared_ptr<QXDirectoryMediaRequest> request_;
    std::optional<std::uint64_t> pollScheduledFor_;
    double pollDeadline_ = 0;  // uptime seconds; 0: none
    std::int64_t pollSequence_ = 0;
    unsigned pollAttempt_ = 0;
    double notBefore_ = 0;                // uptime seconds; 0: none
    double storageAdmissionNextCheck_ = 0;  // uptime seconds; 0: none
};

// The subtitle files of a player window's session: those found beside the
// playing file (ranked for it), those the person loaded, the one shown, and
// the automatic load of the best-ranked sibling unless the person chose
// subtitles themself. A file asked for while the session still opens loads
// once it plays. Every load carries the session's generation, so what
// completes for an earlier file is dropped.
//
// One per window, owned by its PlayerViewController; it loads files through
// the engine's tracks role and reads its state through the transport role.
// Main thread; completions hold it weakly.
#pragma once

#include "engine/PlayerTracks.hpp"
#include "engine/PlayerTransport.hpp"

#include "platform/Url.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CaptionsController;
class SiblingSubtitleRanking;
struct QXDirectoryMediaSnapshot;

class PlayerSubtitleFiles : public std::enable_shared_from_this<PlayerSubtitleFiles> {
public:
    struct Environment {
        // The window's engine, by role; null while the window has none.
        std::function<PlayerTransport*()> transport;
        std::function<PlayerTracks*()> tracks;
        std::function<bool()> hasMediaSession;
        // The standardized path of the file the session plays.
        std::function<std::optional<std::string>()> openMediaPath;
        // The window's captions controller when it has one; it hears every
        // subtitle file the person chooses.
        std::function<CaptionsController*()> captions;
        // A load the person asked for (background work waits).
        std::function<void()> interaction;
    };

    static std::shared_ptr<PlayerSubtitleFiles> create(Environment environment);
    ~PlayerSubtitleFiles();
    PlayerSubtitleFiles(const PlayerSubtitleFiles&) = delete;
    PlayerSubtitleFiles& operator=(const PlayerSubtitleFiles&) = delete;

    // A session boundary: every list empties and loads under way are
    // dropped; forgetChoice: the person's choice of this session goes too.
    void reset(bool forgetChoice);
    // The listing of the playing file's folder: its subtitle names are ranked
    // for the file (a newer listing replaces the ranking under way).
    void rank(const std::shared_ptr<const QXDirectoryMediaSnapshot>& listing, const platform::Url& mediaURL,
              const std::string& interfaceLanguage);
    // The session plays or is paused: a file waiting for it loads, or the best sibling.
    void sessionReady();

    // A subtitle file opened while the session still opens: it loads once the session plays.
    void loadWhenReady(const platform::Url& url) { pending_ = url; }
    // A subtitle file opened, dropped or chosen in a panel: it loads now.
    void load(const platform::Url& url);
    // A file the person chose (panel, menu): nothing without a session.
    void choose(const platform::Url& url);
    // A file from the subtitle menu: the shown one only drops a load still on its way.
    void menuChose(const platform::Url& url);
    // An embedded track from the menu: external subtitles step aside.
    void embeddedTrackChosen();
    // The captions took over the subtitle display.
    void captionsAttached();

    const std::vector<platform::Url>& candidates() const { return candidates_; }
    const std::optional<platform::Url>& active() const { return active_; }
    const std::optional<platform::Url>& pending() const { return pending_; }
    bool userTouchedSelection() const { return userTouched_; }

private:
    explicit PlayerSubtitleFiles(Environment environment);

    void applyRanked(const std::vector<std::string>& names, const platform::Url& directory);
    void attemptAutoload();
    void loadCandidate(std::size_t index);
    void finishCandidateLoad(std::uint64_t generation, const platform::Url& url, std::size_t index, bool success);
    void cancelPendingLoad();

    Environment env_;
    std::uint64_t generation_ = 0;
    std::vector<platform::Url> candidates_;
    std::vector<platform::Url> automatic_;  // the ranked siblings among the candidates
    std::optional<platform::Url> active_;
    std::optional<platform::Url> pending_;  // asked for while the session opened
    bool autoloadPending_ = false;
    bool userTouched_ = false;
    std::shared_ptr<const QXDirectoryMediaSnapshot> rankedListing_;  // the listing the last ranking is for
    std::unique_ptr<SiblingSubtitleRanking> ranking_;                 // made on first use
};

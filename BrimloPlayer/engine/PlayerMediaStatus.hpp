// The engine's information role: what the open media is (its picture, its
// rows for the information alert), how far the session has come, and the
// state of growing and damaged sources. Main thread, but for
// backgroundWorkIdle.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

// Engine value type the window passes on without looking inside (the control
// bar draws it); defined by the engine's public headers.
struct QXDamageSnapshot;

// The displayed picture (after sample aspect and quarter turns); zero sizes without video.
struct PlayerVideoInfo {
    std::int32_t width = 0;
    std::int32_t height = 0;
    double fps = 0;
    double duration = 0;
    bool hasAudio = false;
};

class PlayerMediaStatus {
public:
    virtual ~PlayerMediaStatus() = default;

    virtual PlayerVideoInfo videoInfo() const = 0;
    // Localized label to display text; empty without a session.
    virtual std::map<std::string, std::string> mediaInfo() const = 0;
    virtual bool audioOnlySession() const = 0;
    virtual bool hasEverPresentedThisSession() const = 0;
    virtual bool backgroundDirectoryScanReady() const = 0;
    // The one operation callable from any thread (caption work asks it through
    // the captions probe registry): true without a session or after a failed
    // one; false while opening; for an open session true only once start-up,
    // seek and buffering work has settled. Reads atomic fields only.
    virtual bool backgroundWorkIdle() const = 0;

    // Growing and damaged sources.
    virtual bool sourceWaitingForIndex() const = 0;
    virtual bool sourceWaiting() const = 0;
    virtual bool sourceStalled() const = 0;
    virtual bool contentSearching() const = 0;
    virtual void cancelIndexWait() = 0;
    virtual std::shared_ptr<const QXDamageSnapshot> damageSnapshot() const = 0;
};

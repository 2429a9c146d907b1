// The engine's transport role: the session (open, close, what is open and
// where playback stands) and moving through it (play, pause, seek, step,
// rate, loop) with the audio level. Main thread; units are seconds.
#pragma once

#include "engine/PlayerEngineState.hpp"

#include "platform/Error.hpp"
#include "platform/Url.hpp"

#include <optional>
#include <string>

class PlayerTransport {
public:
    virtual ~PlayerTransport() = default;

    // Not a file URL: false at once with a "QXURLError" error. A file URL: the
    // previous session stops, the opening state is reported before the call
    // returns, the open is queued and true is returned; later failures arrive
    // through the delegate. A negative start counts as 0.
    virtual bool openMediaAtURL(const platform::Url& url, double startAt, platform::Error* error) = 0;
    virtual bool openMediaAtURL(const platform::Url& url, platform::Error* error) = 0;
    virtual void closeMediaSession() = 0;
    virtual PlayerEngineState state() const = 0;
    virtual std::optional<std::string> currentFilePath() const = 0;
    virtual double position() const = 0;
    virtual double duration() const = 0;
    virtual bool isPlaying() const = 0;

    virtual void play() = 0;
    virtual void pause() = 0;
    virtual void togglePlayPause() = 0;
    virtual void seekTo(double seconds, bool precise, bool forward) = 0;
    virtual bool seekSettled() const = 0;
    virtual double lastSettledCoarseSeekLandingSeconds() const = 0;  // -1 when none
    virtual void stepFrame(int direction) = 0;
    virtual double playbackRate() const = 0;
    virtual void setPlaybackRate(double rate) = 0;
    virtual void setLoopPointA(double seconds) = 0;
    virtual void setLoopPointB(double seconds) = 0;
    virtual void clearLoop() = 0;

    virtual float volume() const = 0;  // 1.0 = 100 %
    virtual void setVolume(float volume) = 0;
    virtual bool isMuted() const = 0;
    virtual void setMuted(bool muted) = 0;
};

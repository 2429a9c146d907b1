// QXPlayerTransport: the core's transport role, handed out by
// QXPlayerCore::transport(): play, pause, seek, step, the rate, the A-B loop,
// volume and mute.
//
// Main thread: every operation checks its thread (a call from another thread
// is counted and logged in the shipped build and aborts debug and sanitizer
// builds), except playbackRate, volume, isMuted and seekSettled, which any
// thread may read.
// Rates are clamped to [0.25, 5], volumes to [0, 5]; seconds throughout.
#pragma once

class QXPlayerTransport {
public:
    QXPlayerTransport(const QXPlayerTransport&) = delete;
    QXPlayerTransport& operator=(const QXPlayerTransport&) = delete;

    virtual void play() = 0;
    virtual void pause() = 0;
    virtual void togglePlayPause() = 0;
    // A precise seek shows exactly the target frame; a coarse one lands on the
    // keyframe found and never before the picture on screen when forward is set.
    virtual void seekTo(double seconds, bool precise = true, bool forward = false) = 0;
    // The user scrubs towards this time: the file is read ahead around it.
    virtual void prefetchScrubHintAt(double seconds) = 0;
    // The landing picture of the last seek is on screen (any thread).
    virtual bool seekSettled() const = 0;
    virtual double lastSettledCoarseSeekLandingSeconds() const = 0;  // -1 before any coarse seek
    // n frames forward (negative: backward); pauses first when playing.
    virtual void stepFrame(int n) = 0;
    virtual void setPlaybackRate(double rate) = 0;
    virtual double playbackRate() const = 0;  // any thread
    virtual void setVolume(float volume) = 0;
    virtual float volume() const = 0;  // any thread
    virtual void setMuted(bool muted) = 0;
    virtual bool isMuted() const = 0;  // any thread
    // The A-B loop: once the position reaches B, playback goes back to A
    // (both set, A before B). Values that are not finite are refused;
    // negative ones count as 0. -1: not set. A stop clears both.
    virtual void setLoopPointA(double seconds) = 0;
    virtual void setLoopPointB(double seconds) = 0;
    virtual void clearLoop() = 0;
    virtual double loopPointA() const = 0;
    virtual double loopPointB() const = 0;

protected:
    QXPlayerTransport() = default;
    ~QXPlayerTransport() = default;
};

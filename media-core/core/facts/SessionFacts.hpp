// qx::SessionFacts: the facts of the current session every part of the core
// reads: its state, where playback stands, the claimed duration, the open
// media's facts (frame interval, rate, attached picture, orientation ...),
// whether it plays audio only, the open generation and the open file's path.
// One record, so that the transport, playback, the picture output, the
// roles and the reopen decisions read the same values instead of each
// asking the coordinator for its own copy.
//
// Threads: the coordinator (PlayerCoreInner) owns it. Its writes are main
// thread and check it (platform/MainThreadCheck.hpp), except the audio-only
// flag, which an open's request (main thread) and the session start (open
// queue, under the lifecycle lock, before the session's threads exist)
// write. Readers on the main thread get a const reference; the open
// generation (the shared signals' own atomic, SharedSignals.hpp) and the
// audio-only flag may be read on any thread.
//
// Writers: the state only through the coordinator's setState, which tells
// the delegate; the position through movePosition (playback's tick and end
// of stream, the transport's seeks, the presentation); the duration through
// setDuration (the open's completion, the timeline's damage work, playback's
// end, the demux pump's duration notice); the media facts and the path by
// the open's request and completion.
#pragma once

#include "BrimloPlayerZovudArod/QXPlayerState.hpp"
#include "core/facts/OpenedMediaFacts.hpp"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace qx {

class SessionFacts {
public:
    // openGeneration: the generation every open and stop raises (SharedSignals::openGeneration).
    explicit SessionFacts(const std::atomic<std::int64_t>& openGeneration) : openGeneration_(openGeneration) {}
    SessionFacts(const SessionFacts&) = delete;
    SessionFacts& operator=(const SessionFacts&) = delete;

    // --- readings (main thread unless stated) ---
    QXPlayerState state() const { return state_; }
    bool playing() const { return state_ == QXPlayerState::QXPlayerStatePlaying; }
    bool ended() const { return state_ == QXPlayerState::QXPlayerStateEnded; }
    // Seconds; the duration starts at what the open found and follows what playback finds.
    double position() const { return position_; }
    double duration() const { return duration_; }
    // The open media's facts, handed over by each open's completion.
    const OpenedMediaFacts& media() const { return media_; }
    std::int64_t frameIntervalUs() const { return media_.frameIntervalUs; }
    double videoFps() const { return media_.videoFps; }
    bool videoIsAttachedPicture() const { return media_.videoIsAttachedPic; }
    // Quarter turns counter-clockwise, horizontal mirror.
    std::pair<int, int> orientation() const { return {media_.turns, media_.mirror}; }
    // The open file's path (none when nothing is open).
    const std::optional<std::string>& currentPath() const { return currentPath_; }
    // Any thread: the session plays audio only (no video stream, or its video was given up at the start).
    bool audioOnly() const { return audioOnly_.load(); }
    const std::atomic<bool>& audioOnlyValue() const { return audioOnly_; }
    // Any thread: the open generation.
    std::int64_t openGeneration() const { return openGeneration_.load(std::memory_order_acquire); }

    // --- writes (main thread, checked) ---
    // The coordinator's setState only: it tells the delegate.
    void setState(QXPlayerState state);
    void movePosition(double seconds);
    void setDuration(double seconds);
    void setCurrentPath(std::optional<std::string> path);
    // The open's completion hands the media facts over; a request or a
    // decoder change edits them in place.
    void setMedia(const OpenedMediaFacts& media);
    OpenedMediaFacts& editMedia();
    // An open's request (main thread) and the session start (see Threads).
    void setAudioOnly(bool audioOnly) { audioOnly_.store(audioOnly); }

private:
    const std::atomic<std::int64_t>& openGeneration_;
    QXPlayerState state_ = QXPlayerState::QXPlayerStateIdle;
    double position_ = 0, duration_ = 0;
    OpenedMediaFacts media_;
    std::optional<std::string> currentPath_;
    std::atomic<bool> audioOnly_{false};
};

}  // namespace qx

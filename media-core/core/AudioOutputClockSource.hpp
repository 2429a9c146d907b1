// AudioOutputClockSource: the engine's audio output seen as the media clock's
// audio source.
//
// The output plays PCM at the rate it is written and has no rate switch of its
// own yet, so it never reports a pending switch: a rate change counts from the
// clock's new base at the new rate.
//
// Threads: any (the output's clock reads are lock-free).
#pragma once

#include "core/MediaClock.hpp"
#include "decode/QXAudioOutput.hpp"

#include <memory>

namespace qx {

class AudioOutputClockSource final : public MediaClockAudioSource {
public:
    explicit AudioOutputClockSource(std::shared_ptr<QXAudioOutput> output) : output_(std::move(output)) {}

    std::int64_t clockFrames() const override { return output_ ? output_->clockFrames() : 0; }
    bool isRunning() const override { return output_ && output_->isRunning(); }
    std::int64_t bufferedFrames() const override { return output_ ? output_->bufferedFrames() : 0; }
    bool rateSwitchPending() const override { return false; }
    std::int64_t rateSwitchPlayedFrame() const override { return -1; }

private:
    std::shared_ptr<QXAudioOutput> output_;
};

}  // namespace qx

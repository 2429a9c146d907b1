// AudioOutputClockSource: the engine's audio output seen as the media clock's
// audio source.
//
// A rate change reaches the output as a switch that its writer applies a
// little ahead of the play position: while it is pending the clock keeps
// counting at the old rate, and once applied the output tells the played frame
// from which the new rate counts.
//
// Threads: any (the output's clock reads are lock-free).
#pragma once

#include "audio-out/QXAudioOutput.hpp"
#include "core/clock/MediaClock.hpp"

#include <memory>

namespace qx {

class AudioOutputClockSource final : public MediaClockAudioSource {
public:
    explicit AudioOutputClockSource(std::shared_ptr<QXAudioOutput> output) : output_(std::move(output)) {}

    std::int64_t clockFrames() const override { return output_ ? output_->clockFrames() : 0; }
    bool isRunning() const override { return output_ && output_->isRunning(); }
    std::int64_t bufferedFrames() const override { return output_ ? output_->bufferedFrames() : 0; }
    bool rateSwitchPending() const override { return output_ && output_->rateSwitchPending(); }
    std::int64_t rateSwitchPlayedFrame() const override { return output_ ? output_->rateSwitchPlayedFrame() : -1; }

private:
    std::shared_ptr<QXAudioOutput> output_;
};

}  // namespace qx

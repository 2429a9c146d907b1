// QXAudioOutput: the write path at a playback rate, rate requests and the
// rate switch that renders queued audio again at the new rate.
//
// The rate state (history, stretcher, resampler, rate_) belongs to the writer
// thread. What other threads see of a switch (the requested rate, the ring
// cut, the segments, the switch sequence and played frame) changes under
// publishMtx_.
#include "audio-out/QXAudioOutput.hpp"

#include "platform/Env.hpp"
#include "platform/Log.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace {

constexpr double kMinRate = 0.05;  // exclusive
constexpr double kMaxRate = 5.0;
// Input frames rendered again per emit while a switch replays the history.
constexpr std::int64_t kReplayChunkFrames = 4096;
// Render quantum assumed before the first callback, and the slack beyond two
// quanta that the ring cut keeps ahead of the play position.
constexpr std::int64_t kAssumedRenderFrames = 1024;
constexpr std::int64_t kCutSlackFrames = 256;

// NaN fails both comparisons and becomes 1.0.
double acceptedRate(double rate) { return rate > kMinRate && rate <= kMaxRate ? rate : 1.0; }

}  // namespace

bool QXAudioOutput::resamplingMode() {
    static const bool on = platform::log::automationEnabled() && platform::env::present("QX_AUDIO_PITCHSHIFT");
    return on;
}

void QXAudioOutput::requestRate(double rate) {
    {
        platform::MutexLock lock(publishMtx_);
        switchRate_ = acceptedRate(rate);
        rateRequested_ = true;
        switchSeq_.fetch_add(1, std::memory_order_acq_rel);
        switchPending_.store(true, std::memory_order_release);
    }
    wakeWriter();  // a ring write waiting for space gives up and applies it
}

int QXAudioOutput::adoptWriterChannels(int channels) {
    if (channels != writerCh_) {
        hist_.reset();
        resampler_.release();
        stretch_.reset();
        stretchActive_ = false;
        histTotal_ = 0;
        writerCh_ = channels;
    }
    return writerCh_;
}

int QXAudioOutput::writerChannels() {
    if (writerCh_ == 0) writerCh_ = channels_.load(std::memory_order_acquire);
    return writerCh_;
}

void QXAudioOutput::resetStretch() {
    if (stretch_) stretch_->reset();
}

void QXAudioOutput::startRateStateOver(int epoch) {
    lastSeenEpoch_ = epoch;
    resampler_.resetPosition();
    resetStretch();
    stretchActive_ = false;
    histTotal_ = 0;
}

void QXAudioOutput::releaseSessionScratch() {
    hist_.reset();
    resampler_.release();
    stretch_.reset();
    stretchActive_ = false;
    writerCh_ = 0;
    histTotal_ = 0;
}

void QXAudioOutput::ensureStretch() {
    const int ch = writerChannels();
    if (!stretch_ || stretch_->channels() != ch) stretch_ = std::make_unique<qx::QXStretchState>(ch);
}

bool QXAudioOutput::appendHistory(const float* src, int frames) {
    const std::size_t ch = static_cast<std::size_t>(writerCh_);
    if (!hist_) {
        hist_.reset(new (std::nothrow) float[static_cast<std::size_t>(kHistoryFrames) * ch]());
        if (!hist_) return false;
    }
    const std::int64_t copied = std::min<std::int64_t>(frames, kHistoryFrames);
    src += (frames - copied) * static_cast<std::int64_t>(ch);
    const std::int64_t pos = (histTotal_ + frames - copied) % kHistoryFrames;
    const std::int64_t first = std::min(copied, kHistoryFrames - pos);
    std::memcpy(hist_.get() + pos * ch, src, static_cast<std::size_t>(first) * ch * sizeof(float));
    if (copied > first)
        std::memcpy(hist_.get(), src + first * ch, static_cast<std::size_t>(copied - first) * ch * sizeof(float));
    histTotal_ += frames;
    return true;
}

bool QXAudioOutput::writePCM(const float* interleaved, int frames, int channels, double rate, int expectedEpoch) {
    if (frames < 1 || !interleaved || dead_.load(std::memory_order_acquire) ||
        channels != channels_.load(std::memory_order_acquire) || expectedEpoch != epoch_.load(std::memory_order_acquire))
        return false;
    adoptWriterChannels(channels);
    // A seek or track change starts a new history.
    if (expectedEpoch != lastSeenEpoch_) startRateStateOver(expectedEpoch);
    if (switchPending_.load(std::memory_order_acquire) && !applyPendingRateSwitchWithEpoch(expectedEpoch)) return false;

    const std::int64_t inputBefore = histTotal_;
    if (!appendHistory(interleaved, frames)) return false;
    {
        platform::MutexLock lock(publishMtx_);
        if (rateRequested_) rate = switchRate_;
    }
    rate_ = acceptedRate(rate);
    noteSegmentForRateIfNeededAtInput(inputBefore);
    // A ring write that gave up for a rate request renders this block again
    // at the new rate from the history.
    if (!emitInput(interleaved, frames, expectedEpoch)) applyPendingRateSwitchWithEpoch(expectedEpoch);
    return true;
}

void QXAudioOutput::noteSegmentForRateIfNeededAtInput(std::int64_t inputFrame) {
    platform::MutexLock lock(publishMtx_);
    if (!segments_.empty() && segments_.back().rate == rate_) return;
    // Input the stretcher holds but has not consumed comes out after writeIdx.
    const std::int64_t adjustment =
        stretchActive_ && stretch_ ? stretch_->readPos() + stretch_->skipFrames() - stretch_->bufferedFrames() : 0;
    segments_.push_back({writeIdx_.load(std::memory_order_relaxed), inputFrame + adjustment, rate_});
    if (segments_.size() > kMaxRateSegments)
        segments_.erase(segments_.begin(), segments_.begin() + static_cast<std::ptrdiff_t>(segments_.size() - kMaxRateSegments));
}

bool QXAudioOutput::emitInput(const float* interleaved, int frames, int epoch) {
    auto ring = [this, epoch](const float* pcm, int n) { return writeRaw(pcm, n, epoch); };
    if (rate_ == 1.0) {
        if (stretchActive_ && stretch_) {
            // What the stretcher still holds plays as it is, before the block.
            const int held = stretch_->unconsumedFrames();
            const bool flushed = held <= 0 || writeRaw(stretch_->unconsumed(), held, epoch);
            stretch_->reset();
            stretchActive_ = false;
            if (!flushed) return false;
        }
        const bool ok = writeRaw(interleaved, frames, epoch);
        // A later stretch crossfades from the audio that really played.
        if (stretch_) stretch_->pushTail(interleaved, frames);
        return ok;
    }
    if (resamplingMode()) return resampler_.process(interleaved, frames, writerChannels(), rate_, ring);
    ensureStretch();
    stretch_->setRate(rate_);
    stretchActive_ = true;
    return stretch_->process(interleaved, frames, ring);
}

bool QXAudioOutput::applyPendingRateSwitchWithEpoch(int epoch) {
    if (!switchPending_.exchange(false, std::memory_order_acq_rel)) return true;
    for (;;) {
        double newRate;
        std::int64_t cut, readHead, mapped = -1;
        {
            platform::MutexLock lock(publishMtx_);
            if (epoch_.load(std::memory_order_acquire) != epoch) {
                // The next epoch's writer applies a request this one missed.
                if (switchAppliedSeq_.load(std::memory_order_acquire) != switchSeq_.load(std::memory_order_acquire))
                    switchPending_.store(true, std::memory_order_release);
                return false;
            }
            newRate = switchRate_;
            const std::uint32_t seq = switchSeq_.load(std::memory_order_acquire);
            const std::int64_t w = writeIdx_.load(std::memory_order_relaxed);  // only this thread writes it
            std::int64_t snapRead = 0, played = 0;
            snapshotReadIdx(&snapRead, &played);
            const std::int64_t d = std::min(std::max(snapRead, discardUpTo_.load(std::memory_order_acquire)), w);
            readHead = std::min(std::max(readIdx_.load(std::memory_order_acquire), d), w);
            // Running, the render thread may take two more quanta before it
            // sees the cut: keep them (and some slack) as they are.
            std::int64_t margin = 0;
            if (running_.load(std::memory_order_acquire)) {
                const std::int64_t quantum = lastRenderFrames_.load(std::memory_order_relaxed);
                margin = 2 * (quantum > 0 ? quantum : kAssumedRenderFrames) + kCutSlackFrames;
            }
            cut = std::min(readHead + margin, w);
            const bool truncated = readHead + margin < w;
            if (truncated) writeIdx_.store(cut, std::memory_order_release);
            for (auto it = segments_.rbegin(); it != segments_.rend(); ++it) {
                if (it->outFrame <= cut) {
                    mapped = it->inFrame + std::llround(it->rate * static_cast<double>(cut - it->outFrame));
                    break;
                }
            }
            if (truncated)
                while (!segments_.empty() && segments_.back().outFrame >= cut) segments_.pop_back();
            switchPlayedFrame_.store(played + (cut - d), std::memory_order_release);
            switchAppliedSeq_.store(seq, std::memory_order_release);
        }

        rate_ = newRate;
        resampler_.resetPosition();
        resetStretch();
        stretchActive_ = false;
        if (mapped < 0) {
            platform::log::debug("[Audio] 倍速切换 %.2fx：无环内容可重生成", newRate);
            noteSegmentForRateIfNeededAtInput(histTotal_);
        } else {
            const std::int64_t oldest = std::max<std::int64_t>(0, histTotal_ - kHistoryFrames);
            const std::int64_t from = std::clamp(mapped, oldest, histTotal_);
            const std::size_t ch = static_cast<std::size_t>(writerChannels());
            if (newRate != 1.0 && !resamplingMode()) {
                ensureStretch();
                // The first step crossfades from the input just before the cut.
                if (oldest < from && hist_) {
                    const std::int64_t tailFrom = std::max<std::int64_t>(oldest, from - qx::QXStretchState::kOverlapFrames);
                    const std::int64_t pos = tailFrom % kHistoryFrames;
                    const std::int64_t n = from - tailFrom;
                    const std::int64_t first = std::min(n, kHistoryFrames - pos);
                    stretch_->pushTail(hist_.get() + pos * ch, static_cast<int>(first));
                    if (n > first) stretch_->pushTail(hist_.get(), static_cast<int>(n - first));
                }
            }
            std::size_t segmentCount;
            {
                platform::MutexLock lock(publishMtx_);
                if (epoch_.load(std::memory_order_acquire) != epoch) return false;
                segments_.push_back({cut, from, newRate});
                if (segments_.size() > kMaxRateSegments) segments_.erase(segments_.begin());
                segmentCount = segments_.size();
            }
            platform::log::debug(
                "[Audio] 倍速切换 %.2fx：留白=%lld 重生成 %lld 输入帧（截断点 %lld 读头 %lld 写头 %lld 水位 %lld 已播 %lld "
                "running=%d 段=%zu）",
                newRate, static_cast<long long>(cut - readHead), static_cast<long long>(histTotal_ - from),
                static_cast<long long>(cut), static_cast<long long>(readIdx_.load()),
                static_cast<long long>(writeIdx_.load()), static_cast<long long>(discardUpTo_.load()),
                static_cast<long long>(playedFrames_.load()), running_.load() ? 1 : 0, segmentCount);
            if (hist_) {
                for (std::int64_t k = from; k < histTotal_;) {
                    const std::int64_t pos = k % kHistoryFrames;
                    const std::int64_t n = std::min({kReplayChunkFrames, histTotal_ - k, kHistoryFrames - pos});
                    if (!emitInput(hist_.get() + pos * ch, static_cast<int>(n), epoch)) break;
                    k += n;
                    if (switchPending_.load(std::memory_order_acquire)) break;  // a newer rate wins
                }
            }
        }
        if (!switchPending_.exchange(false, std::memory_order_acq_rel)) return true;
    }
}

void QXAudioOutput::servicePendingRateSwitchWithEpoch(int epoch) {
    if (dead_.load(std::memory_order_acquire) || !switchPending_.load(std::memory_order_acquire) ||
        epoch != epoch_.load(std::memory_order_acquire))
        return;
    if (epoch != lastSeenEpoch_) startRateStateOver(epoch);
    applyPendingRateSwitchWithEpoch(epoch);
}

void QXAudioOutput::drainStretchAtEOFWithEpoch(int epoch) {
    if (dead_.load(std::memory_order_acquire) || epoch != epoch_.load(std::memory_order_acquire) || !stretchActive_ ||
        !stretch_)
        return;
    // Held input of an earlier epoch is stale: a seek made it so.
    if (epoch != lastSeenEpoch_) {
        startRateStateOver(epoch);
        return;
    }
    auto ring = [this, epoch](const float* pcm, int n) { return writeRaw(pcm, n, epoch); };
    stretch_->drain(ring);
    stretchActive_ = false;
}

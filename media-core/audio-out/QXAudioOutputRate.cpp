// QXAudioOutput: the write path at a playback rate, rate requests and the
// rate switch that renders queued audio again at the new rate.
//
// The rate state (history, stretcher, resampler, _rate) belongs to the writer
// thread. What other threads see of a switch (the requested rate, the ring
// cut, the segments, the switch sequence and played frame) changes under
// _publishMtx.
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
        std::lock_guard lock(_publishMtx);
        _switchRate = acceptedRate(rate);
        _rateRequested = true;
        _switchSeq.fetch_add(1, std::memory_order_acq_rel);
        _switchPending.store(true, std::memory_order_release);
    }
    wakeWriter();  // a ring write waiting for space gives up and applies it
}

int QXAudioOutput::adoptWriterChannels(int channels) {
    if (channels != _writerCh) {
        _hist.reset();
        _resampler.release();
        _stretch.reset();
        _stretchActive = false;
        _histTotal = 0;
        _writerCh = channels;
    }
    return _writerCh;
}

int QXAudioOutput::writerChannels() {
    if (_writerCh == 0) _writerCh = _channels.load(std::memory_order_acquire);
    return _writerCh;
}

void QXAudioOutput::resetStretch() {
    if (_stretch) _stretch->reset();
}

void QXAudioOutput::startRateStateOver(int epoch) {
    _lastSeenEpoch = epoch;
    _resampler.resetPosition();
    resetStretch();
    _stretchActive = false;
    _histTotal = 0;
}

void QXAudioOutput::releaseSessionScratch() {
    _hist.reset();
    _resampler.release();
    _stretch.reset();
    _stretchActive = false;
    _writerCh = 0;
    _histTotal = 0;
}

void QXAudioOutput::ensureStretch() {
    const int ch = writerChannels();
    if (!_stretch || _stretch->channels() != ch) _stretch = std::make_unique<qx::QXStretchState>(ch);
}

bool QXAudioOutput::appendHistory(const float* src, int frames) {
    const std::size_t ch = static_cast<std::size_t>(_writerCh);
    if (!_hist) {
        _hist.reset(new (std::nothrow) float[static_cast<std::size_t>(kHistoryFrames) * ch]());
        if (!_hist) return false;
    }
    const std::int64_t copied = std::min<std::int64_t>(frames, kHistoryFrames);
    src += (frames - copied) * static_cast<std::int64_t>(ch);
    const std::int64_t pos = (_histTotal + frames - copied) % kHistoryFrames;
    const std::int64_t first = std::min(copied, kHistoryFrames - pos);
    std::memcpy(_hist.get() + pos * ch, src, static_cast<std::size_t>(first) * ch * sizeof(float));
    if (copied > first)
        std::memcpy(_hist.get(), src + first * ch, static_cast<std::size_t>(copied - first) * ch * sizeof(float));
    _histTotal += frames;
    return true;
}

bool QXAudioOutput::writePCM(const float* interleaved, int frames, int channels, double rate, int expectedEpoch) {
    if (frames < 1 || !interleaved || _dead.load(std::memory_order_acquire) ||
        channels != _channels.load(std::memory_order_acquire) || expectedEpoch != _epoch.load(std::memory_order_acquire))
        return false;
    adoptWriterChannels(channels);
    // A seek or track change starts a new history.
    if (expectedEpoch != _lastSeenEpoch) startRateStateOver(expectedEpoch);
    if (_switchPending.load(std::memory_order_acquire) && !applyPendingRateSwitchWithEpoch(expectedEpoch)) return false;

    const std::int64_t inputBefore = _histTotal;
    if (!appendHistory(interleaved, frames)) return false;
    {
        std::lock_guard lock(_publishMtx);
        if (_rateRequested) rate = _switchRate;
    }
    _rate = acceptedRate(rate);
    noteSegmentForRateIfNeededAtInput(inputBefore);
    // A ring write that gave up for a rate request renders this block again
    // at the new rate from the history.
    if (!emitInput(interleaved, frames, expectedEpoch)) applyPendingRateSwitchWithEpoch(expectedEpoch);
    return true;
}

void QXAudioOutput::noteSegmentForRateIfNeededAtInput(std::int64_t inputFrame) {
    std::lock_guard lock(_publishMtx);
    if (!_segments.empty() && _segments.back().rate == _rate) return;
    // Input the stretcher holds but has not consumed comes out after writeIdx.
    const std::int64_t adjustment =
        _stretchActive && _stretch ? _stretch->readPos() + _stretch->skipFrames() - _stretch->bufferedFrames() : 0;
    _segments.push_back({_writeIdx.load(std::memory_order_relaxed), inputFrame + adjustment, _rate});
    if (_segments.size() > kMaxRateSegments)
        _segments.erase(_segments.begin(), _segments.begin() + static_cast<std::ptrdiff_t>(_segments.size() - kMaxRateSegments));
}

bool QXAudioOutput::emitInput(const float* interleaved, int frames, int epoch) {
    auto ring = [this, epoch](const float* pcm, int n) { return writeRaw(pcm, n, epoch); };
    if (_rate == 1.0) {
        if (_stretchActive && _stretch) {
            // What the stretcher still holds plays as it is, before the block.
            const int held = _stretch->unconsumedFrames();
            const bool flushed = held <= 0 || writeRaw(_stretch->unconsumed(), held, epoch);
            _stretch->reset();
            _stretchActive = false;
            if (!flushed) return false;
        }
        const bool ok = writeRaw(interleaved, frames, epoch);
        // A later stretch crossfades from the audio that really played.
        if (_stretch) _stretch->pushTail(interleaved, frames);
        return ok;
    }
    if (resamplingMode()) return _resampler.process(interleaved, frames, writerChannels(), _rate, ring);
    ensureStretch();
    _stretch->setRate(_rate);
    _stretchActive = true;
    return _stretch->process(interleaved, frames, ring);
}

bool QXAudioOutput::applyPendingRateSwitchWithEpoch(int epoch) {
    if (!_switchPending.exchange(false, std::memory_order_acq_rel)) return true;
    for (;;) {
        double newRate;
        std::int64_t cut, readHead, mapped = -1;
        {
            std::lock_guard lock(_publishMtx);
            if (_epoch.load(std::memory_order_acquire) != epoch) {
                // The next epoch's writer applies a request this one missed.
                if (_switchAppliedSeq.load(std::memory_order_acquire) != _switchSeq.load(std::memory_order_acquire))
                    _switchPending.store(true, std::memory_order_release);
                return false;
            }
            newRate = _switchRate;
            const std::uint32_t seq = _switchSeq.load(std::memory_order_acquire);
            const std::int64_t w = _writeIdx.load(std::memory_order_relaxed);  // only this thread writes it
            std::int64_t snapRead = 0, played = 0;
            snapshotReadIdx(&snapRead, &played);
            const std::int64_t d = std::min(std::max(snapRead, _discardUpTo.load(std::memory_order_acquire)), w);
            readHead = std::min(std::max(_readIdx.load(std::memory_order_acquire), d), w);
            // Running, the render thread may take two more quanta before it
            // sees the cut: keep them (and some slack) as they are.
            std::int64_t margin = 0;
            if (_running.load(std::memory_order_acquire)) {
                const std::int64_t quantum = _lastRenderFrames.load(std::memory_order_relaxed);
                margin = 2 * (quantum > 0 ? quantum : kAssumedRenderFrames) + kCutSlackFrames;
            }
            cut = std::min(readHead + margin, w);
            const bool truncated = readHead + margin < w;
            if (truncated) _writeIdx.store(cut, std::memory_order_release);
            for (auto it = _segments.rbegin(); it != _segments.rend(); ++it) {
                if (it->outFrame <= cut) {
                    mapped = it->inFrame + std::llround(it->rate * static_cast<double>(cut - it->outFrame));
                    break;
                }
            }
            if (truncated)
                while (!_segments.empty() && _segments.back().outFrame >= cut) _segments.pop_back();
            _switchPlayedFrame.store(played + (cut - d), std::memory_order_release);
            _switchAppliedSeq.store(seq, std::memory_order_release);
        }

        _rate = newRate;
        _resampler.resetPosition();
        resetStretch();
        _stretchActive = false;
        if (mapped < 0) {
            platform::log::debug("[Audio] 倍速切换 %.2fx：无环内容可重生成", newRate);
            noteSegmentForRateIfNeededAtInput(_histTotal);
        } else {
            const std::int64_t oldest = std::max<std::int64_t>(0, _histTotal - kHistoryFrames);
            const std::int64_t from = std::clamp(mapped, oldest, _histTotal);
            const std::size_t ch = static_cast<std::size_t>(writerChannels());
            if (newRate != 1.0 && !resamplingMode()) {
                ensureStretch();
                // The first step crossfades from the input just before the cut.
                if (oldest < from && _hist) {
                    const std::int64_t tailFrom = std::max<std::int64_t>(oldest, from - qx::QXStretchState::kOverlapFrames);
                    const std::int64_t pos = tailFrom % kHistoryFrames;
                    const std::int64_t n = from - tailFrom;
                    const std::int64_t first = std::min(n, kHistoryFrames - pos);
                    _stretch->pushTail(_hist.get() + pos * ch, static_cast<int>(first));
                    if (n > first) _stretch->pushTail(_hist.get(), static_cast<int>(n - first));
                }
            }
            std::size_t segmentCount;
            {
                std::lock_guard lock(_publishMtx);
                if (_epoch.load(std::memory_order_acquire) != epoch) return false;
                _segments.push_back({cut, from, newRate});
                if (_segments.size() > kMaxRateSegments) _segments.erase(_segments.begin());
                segmentCount = _segments.size();
            }
            platform::log::debug(
                "[Audio] 倍速切换 %.2fx：留白=%lld 重生成 %lld 输入帧（截断点 %lld 读头 %lld 写头 %lld 水位 %lld 已播 %lld "
                "running=%d 段=%zu）",
                newRate, static_cast<long long>(cut - readHead), static_cast<long long>(_histTotal - from),
                static_cast<long long>(cut), static_cast<long long>(_readIdx.load()),
                static_cast<long long>(_writeIdx.load()), static_cast<long long>(_discardUpTo.load()),
                static_cast<long long>(_playedFrames.load()), _running.load() ? 1 : 0, segmentCount);
            if (_hist) {
                for (std::int64_t k = from; k < _histTotal;) {
                    const std::int64_t pos = k % kHistoryFrames;
                    const std::int64_t n = std::min({kReplayChunkFrames, _histTotal - k, kHistoryFrames - pos});
                    if (!emitInput(_hist.get() + pos * ch, static_cast<int>(n), epoch)) break;
                    k += n;
                    if (_switchPending.load(std::memory_order_acquire)) break;  // a newer rate wins
                }
            }
        }
        if (!_switchPending.exchange(false, std::memory_order_acq_rel)) return true;
    }
}

void QXAudioOutput::servicePendingRateSwitchWithEpoch(int epoch) {
    if (_dead.load(std::memory_order_acquire) || !_switchPending.load(std::memory_order_acquire) ||
        epoch != _epoch.load(std::memory_order_acquire))
        return;
    if (epoch != _lastSeenEpoch) startRateStateOver(epoch);
    applyPendingRateSwitchWithEpoch(epoch);
}

void QXAudioOutput::drainStretchAtEOFWithEpoch(int epoch) {
    if (_dead.load(std::memory_order_acquire) || epoch != _epoch.load(std::memory_order_acquire) || !_stretchActive ||
        !_stretch)
        return;
    // Held input of an earlier epoch is stale: a seek made it so.
    if (epoch != _lastSeenEpoch) {
        startRateStateOver(epoch);
        return;
    }
    auto ring = [this, epoch](const float* pcm, int n) { return writeRaw(pcm, n, epoch); };
    _stretch->drain(ring);
    _stretchActive = false;
}

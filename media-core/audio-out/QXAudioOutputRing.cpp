// QXAudioOutput: the writer's ring write, the render callback and the clock.
#include "audio-out/QXAudioOutput.hpp"

#include "platform/Clock.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

// Frames the writer may queue: one short of the ring, so a full ring is
// never mistaken for an empty one.
constexpr std::int64_t kMaxQueued = QXAudioOutput::kRingFrames - 1;
// Attempts to read a consistent clock snapshot before falling back.
constexpr int kSnapshotAttempts = 8;

}  // namespace

// Gives up on a reset, an abort, the dead flag or a rate request: the writer
// applies the new rate before it writes on.
bool QXAudioOutput::writeRaw(const float* src, int frames, int epoch) {
    const int ch = writerChannels();
    if (ch != channels_.load(std::memory_order_acquire)) return false;
    if (frames <= 0) return true;
    std::int64_t remaining = frames;
    for (;;) {
        if (dead_.load(std::memory_order_acquire) || writeAbort_.load(std::memory_order_acquire) ||
            epoch_.load(std::memory_order_acquire) != epoch || switchPending_.load(std::memory_order_acquire))
            return false;
        const std::int64_t w = writeIdx_.load(std::memory_order_relaxed);  // only this thread writes it
        std::int64_t floor = readIdx_.load(std::memory_order_acquire);
        const std::int64_t discard = discardUpTo_.load(std::memory_order_acquire);
        // Stopped, the render thread will jump over stale frames when it
        // runs again: their slots are free now.
        if (discard > floor && !running_.load(std::memory_order_acquire)) floor = std::min(discard, w);
        const std::int64_t queued = w - floor;
        if (queued < kMaxQueued) {
            const std::int64_t n = std::min(remaining, kMaxQueued - queued);
            const std::int64_t start = w % kRingFrames;
            const std::int64_t first = std::min(n, kRingFrames - start);
            std::memcpy(ringBuf_.get() + start * ch, src, static_cast<std::size_t>(first * ch) * sizeof(float));
            if (n > first)
                std::memcpy(ringBuf_.get(), src + first * ch, static_cast<std::size_t>((n - first) * ch) * sizeof(float));
            {
                platform::MutexLock lock(publishMtx_);
                if (epoch_.load(std::memory_order_acquire) != epoch || ch != channels_.load(std::memory_order_acquire) ||
                    switchPending_.load(std::memory_order_acquire))
                    return false;
                writeIdx_.store(w + n, std::memory_order_release);
            }
            src += n * ch;
            remaining -= n;
            if (remaining == 0) return true;
            continue;
        }
        // Full: the render thread never signals, so wait by time-out (10 to
        // 250 ms, shorter when little is left) or until a control operation.
        const std::int64_t waitMs = std::clamp<std::int64_t>(std::min<std::int64_t>(remaining, 12000) / 48, 9, 249) + 1;
        platform::UniqueMutexLock lock(spaceMtx_);
        spaceCv_.waitFor(lock, std::chrono::milliseconds(waitMs), [&] {
            return dead_.load(std::memory_order_acquire) || writeAbort_.load(std::memory_order_acquire) ||
                   epoch_.load(std::memory_order_acquire) != epoch || switchPending_.load(std::memory_order_acquire);
        });
    }
}

platform::OSStatus QXAudioOutput::renderCallback(void* refCon, platform::AudioUnitRenderActionFlags*,
                                                 const platform::AudioTimeStamp* ts, std::uint32_t, std::uint32_t frames,
                                                 platform::AudioBufferList* io) {
    static_cast<QXAudioOutput*>(refCon)->render(ts, frames, io);
    return 0;
}

void QXAudioOutput::render(const platform::AudioTimeStamp* ts, std::uint32_t frames, platform::AudioBufferList* io) {
    const int n = channels_.load(std::memory_order_acquire);
    if (!io || io->mNumberBuffers == 0) return;
    const std::size_t need = static_cast<std::size_t>(frames) * static_cast<std::size_t>(n) * sizeof(float);
    // A buffer for another channel count (a reset with a new count while the
    // unit still runs the old format) gets silence, not scrambled channels.
    const std::uint32_t bufferChannels = io->mBuffers[0].mNumberChannels;
    if (!io->mBuffers[0].mData || io->mBuffers[0].mDataByteSize < need || frames > static_cast<std::uint32_t>(kRingFrames) ||
        (bufferChannels != 0 && bufferChannels != static_cast<std::uint32_t>(n))) {
        for (std::uint32_t i = 0; i < io->mNumberBuffers; ++i)
            if (io->mBuffers[i].mData) std::memset(io->mBuffers[i].mData, 0, io->mBuffers[i].mDataByteSize);
        return;
    }
    float* out = static_cast<float*>(io->mBuffers[0].mData);
    lastRenderFrames_.store(static_cast<std::int32_t>(frames), std::memory_order_relaxed);

    std::int64_t r = readIdx_.load(std::memory_order_relaxed);  // only this thread writes it
    const std::int64_t w = writeIdx_.load(std::memory_order_acquire);
    const std::int64_t discard = discardUpTo_.load(std::memory_order_acquire);
    if (r < discard) {
        r = std::min(discard, w);
        readIdx_.store(r, std::memory_order_release);
    }
    const std::int64_t d = std::clamp<std::int64_t>(w - r, 0, frames);
    const std::int64_t start = r % kRingFrames;
    const std::int64_t first = std::min(d, kRingFrames - start);
    std::memcpy(out, ringBuf_.get() + start * n, static_cast<std::size_t>(first * n) * sizeof(float));
    if (d > first) std::memcpy(out + first * n, ringBuf_.get(), static_cast<std::size_t>((d - first) * n) * sizeof(float));
    std::memset(out + d * n, 0, static_cast<std::size_t>((frames - d) * n) * sizeof(float));

    const std::int32_t epoch = epoch_.load(std::memory_order_acquire);
    const std::uint32_t generation = dspStartGeneration_.load(std::memory_order_acquire);
    const float target = targetGain_.load(std::memory_order_acquire);
    if (epoch != dspEpoch_ || generation != dspStartSeen_) {
        dspEpoch_ = epoch;
        dspStartSeen_ = generation;
        gain_.restartFadeIn(target);
    }
    gain_.process(out, n, static_cast<int>(frames), static_cast<int>(d), target);

    readIdx_.store(r + d, std::memory_order_release);
    const std::int64_t host =
        ts && (ts->mFlags & platform::kAudioTimeStampHostTimeValid) ? ts->mHostTime : platform::clock::uptimeMicros();
    const std::int64_t played = playedFrames_.load(std::memory_order_relaxed);
    const std::uint32_t seq = clkSeq_.load(std::memory_order_relaxed);
    // Sequence lock without fences: each field is stored with release after
    // the odd sequence, so a reader that sees a new field value (acquire)
    // also sees the odd or a later sequence and retries.
    clkSeq_.store(seq + 1, std::memory_order_relaxed);
    clkHostUs_.store(host, std::memory_order_release);
    clkFramesStart_.store(played, std::memory_order_release);
    clkFramesReal_.store(static_cast<std::int32_t>(d), std::memory_order_release);
    clkReadIdx_.store(r + d, std::memory_order_release);
    clkSeq_.store(seq + 2, std::memory_order_release);
    playedFrames_.store(played + d, std::memory_order_release);
}

namespace {

struct ClockSnapshot {
    std::int64_t hostUs, framesStart, readIdx;
    std::int32_t framesReal;
};

}  // namespace

// A consistent snapshot: an even sequence before and the same after.
static bool readSnapshot(const std::atomic<std::uint32_t>& seq, const std::atomic<std::int64_t>& host,
                         const std::atomic<std::int64_t>& start, const std::atomic<std::int32_t>& real,
                         const std::atomic<std::int64_t>& readIdx, ClockSnapshot* out) {
    for (int i = 0; i < kSnapshotAttempts; ++i) {
        const std::uint32_t s1 = seq.load(std::memory_order_acquire);
        if (s1 & 1u) continue;
        out->hostUs = host.load(std::memory_order_acquire);
        out->framesStart = start.load(std::memory_order_acquire);
        out->framesReal = real.load(std::memory_order_acquire);
        out->readIdx = readIdx.load(std::memory_order_acquire);
        if (seq.load(std::memory_order_relaxed) == s1) return true;
    }
    return false;
}

std::int64_t QXAudioOutput::clockFrames() const {
    ClockSnapshot s{};
    if (!readSnapshot(clkSeq_, clkHostUs_, clkFramesStart_, clkFramesReal_, clkReadIdx_, &s) || s.hostUs <= 0)
        return playedFrames_.load(std::memory_order_acquire);
    const std::int64_t elapsed = (platform::clock::uptimeMicros() - s.hostUs) * kSampleRate / 1000000;
    return s.framesStart + std::clamp<std::int64_t>(elapsed, 0, s.framesReal);
}

void QXAudioOutput::snapshotReadIdx(std::int64_t* readIdx, std::int64_t* played) const {
    ClockSnapshot s{};
    const bool ok = readSnapshot(clkSeq_, clkHostUs_, clkFramesStart_, clkFramesReal_, clkReadIdx_, &s);
    if (readIdx) *readIdx = ok ? s.readIdx : readIdx_.load(std::memory_order_acquire);
    if (played) *played = ok ? s.framesStart + s.framesReal : playedFrames_.load(std::memory_order_acquire);
}

std::int64_t QXAudioOutput::bufferedFrames() const {
    const std::int64_t w = writeIdx_.load(std::memory_order_acquire);
    const std::int64_t r = std::max(readIdx_.load(std::memory_order_acquire), discardUpTo_.load(std::memory_order_acquire));
    return std::max<std::int64_t>(0, w - r);
}

#include "core/threads/DecodeThread.hpp"

#include "platform/Log.hpp"

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

#include <algorithm>
#include <chrono>

namespace qx {
namespace {

// The loop's sleep re-checks its conditions this often even without a
// notification, so a wake-up lost between a producer's store and its notify
// costs a short delay instead of a stuck session.
constexpr auto kWaitRecheck = std::chrono::milliseconds(100);
// Single decode failures are logged this many times per session; the streak keeps counting.
constexpr int kLoggedFailures = 3;
// Pictures of one drain logged with their time.
constexpr int kLoggedDrainFrames = 12;

std::int64_t toMicros(std::int64_t ts, AVRational tb) {
    if (ts == AV_NOPTS_VALUE || tb.num <= 0 || tb.den <= 0) return -1;
    return av_rescale_q(ts, tb, AVRational{1, 1000000});
}

// Loop-local state kept across iterations (decode thread only).
struct LoopState {
    std::int64_t lastDecodeTs = -1;
    std::int64_t lastPosition = -1;
    std::int64_t discardBelow = -1;
    std::int64_t holdMark = -1;
    bool boosted = false;
    int loggedFailures = 0;
    int drainFrames = 0;
};

bool generationWanted(const DecodeLoopEnv& env, std::int64_t gen) {
    return gen == env.generation.load() ||
           (env.signals.seekPending.load() && gen >= env.signals.seekBurstBaseGen.load());
}

void flushDecoder(DecodeLoopEnv& env, LoopState& s) {
    if (env.decoder) env.decoder->flush();
    s.lastDecodeTs = -1;
    s.holdMark = -1;
    s.discardBelow = -1;
}

void noteFailure(DecodeLoopEnv& env, LoopState& s, const char* what, std::int64_t ptsUs) {
    const std::int32_t streak = env.signals.decErrStreak.fetch_add(1) + 1;
    if (s.loggedFailures < kLoggedFailures) {
        ++s.loggedFailures;
        platform::log::debugCore(env.logId, "[Core] %s failed (err=%d, pts=%lld us, streak=%d)", what,
                                 env.decoder ? env.decoder->lastError() : 0, static_cast<long long>(ptsUs),
                                 static_cast<int>(streak));
    }
}

// The end-of-stream drain: one picture per call; when none comes back the
// generation counts as drained.
void drainOnce(DecodeLoopEnv& env, LoopState& s) {
    const std::int64_t gen = env.generation.load();
    if (!env.decoder) {
        env.signals.eofDrainedGen.store(gen);
        return;
    }
    env.decoder->setCatchUpTargetUs(-1);
    DecodedVideoOutput out = env.decoder->decodePacket(nullptr);
    if (out.buffer) {
        if (s.drainFrames++ < kLoggedDrainFrames)
            platform::log::debugCore(env.logId, "[Drain] frame %d at %.3f s", s.drainFrames,
                                     static_cast<double>(out.ptsUs) / 1e6);
        if (gen == env.generation.load() && env.route) env.route(std::move(out), gen);
        return;  // the next iteration drains again
    }
    if (env.decoder->lastError() != 0) noteFailure(env, s, "drain", -1);
    platform::log::debugCore(env.logId, "[Drain] done: %d frames", s.drainFrames);
    s.drainFrames = 0;
    env.signals.eofDrainedGen.store(gen);
}

void updateSeekPriority(DecodeLoopEnv& env, LoopState& s) {
    if (env.signals.seekBoostDecode.exchange(false)) {
        if (env.applyQos) env.applyQos(platform::Qos::userInteractive);
        s.boosted = true;
    }
    if (s.boosted && env.signals.catchUpTargetUs.load() < 0 && !env.signals.seekPending.load()) {
        if (env.applyQos) env.applyQos(env.baseQos);
        s.boosted = false;
    }
}

enum class Next { work, drain, again, leave };

// Waits until there is something to do; the decode mutex guards the sleep only.
Next waitForWork(DecodeLoopEnv& env) {
    platform::UniqueMutexLock lock(env.mtx);
    const auto eofUndrained = [&] {
        return env.demuxAtEof.load() && env.signals.eofDrainedGen.load() != env.generation.load();
    };
    const auto ready = [&] {
        return !env.running.load() || env.signals.flushPending.load() || env.packets.size() > 0 ||
               env.packets.isClosed() || eofUndrained() ||
               env.signals.seekDemuxDoneGen.load() != env.generation.load();
    };
    if (!ready()) env.cv.waitFor(lock, kWaitRecheck, ready);
    if (!env.running.load()) return Next::leave;
    if (env.signals.flushPending.load() || env.signals.seekDemuxDoneGen.load() != env.generation.load())
        return Next::again;
    const bool empty = env.packets.size() == 0;
    if (empty && env.packets.isClosed()) return Next::leave;
    if (empty && eofUndrained()) return Next::drain;
    return empty ? Next::again : Next::work;
}

void decodeOne(DecodeLoopEnv& env, LoopState& s, TaggedPacket& record) {
    AVPacket* pkt = record.pkt.get();
    const std::int64_t gen = record.gen;
    // Stale packets are freed before anything reads them.
    if (!generationWanted(env, gen)) return;

    const std::int64_t decodeTs = toMicros(pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts, env.timeBase);
    const bool decodeOnly = record.discard;
    if (decodeOnly) s.holdMark = std::max(s.holdMark, s.lastDecodeTs);
    if (s.holdMark >= 0 && decodeTs > s.holdMark) s.holdMark = -1;
    const bool behindMark = s.holdMark >= 0 && decodeTs >= 0 && decodeTs <= s.holdMark;
    if (!decodeOnly && !behindMark && decodeTs >= 0) s.lastDecodeTs = decodeTs;
    if (!decodeOnly && !behindMark && pkt->pos >= 0) s.lastPosition = pkt->pos;
    const std::int64_t packetPtsUs = toMicros(pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts, env.timeBase);
    if (decodeOnly) s.discardBelow = std::max(s.discardBelow, packetPtsUs);

    // The decoder may skip pictures before the target only once no preview picture is wanted.
    const std::int64_t target = env.signals.catchUpTargetUs.load();
    if (!env.decoder) return;
    env.decoder->setCatchUpTargetUs(target >= 0 && env.signals.seekFlashDone.load() ? target : -1);
    DecodedVideoOutput out = env.decoder->decodePacket(pkt);
    record.pkt.reset();
    if (!out.buffer) {
        // A damaged packet in the middle of a GOP: count it and go on with the next one.
        if (env.decoder->lastError() != 0) noteFailure(env, s, "decode", packetPtsUs);
        return;
    }
    env.signals.decErrStreak.store(0);

    // Output filter.
    const std::int64_t targetNow = env.signals.catchUpTargetUs.load();
    if (targetNow >= 0 && out.ptsUs < targetNow &&
        (env.signals.seekFlashDone.load() || env.signals.firstFramePending.load()))
        return;
    if (!generationWanted(env, gen)) return;
    if (targetNow >= 0 && out.ptsUs >= targetNow && !env.signals.firstFramePending.load())
        env.signals.seekFramePending.store(true);
    if (s.discardBelow >= 0 && out.ptsUs <= s.discardBelow) return;
    if (env.route) env.route(std::move(out), gen);
}

}  // namespace

void DecodeSignals::resetForSession(std::int64_t generation) {
    seekPending.store(false);
    seekBurstBaseGen.store(generation);
    seekDemuxDoneGen.store(generation);
    flushPending.store(false);
    seekBoostDecode.store(false);
    catchUpTargetUs.store(-1);
    seekFlashDone.store(true);
    seekFramePending.store(false);
    eofDrainedGen.store(-1);
    decErrStreak.store(0);
    firstFramePending.store(true);
}

platform::Qos decodeQosFromSetting(const std::optional<std::string>& value) {
    if (!value) return platform::Qos::userInitiated;
    if (*value == "user_interactive") return platform::Qos::userInteractive;
    if (*value == "utility") return platform::Qos::utility;
    if (*value == "background") return platform::Qos::background;
    return platform::Qos::userInitiated;
}

void runDecodeLoop(DecodeLoopEnv& env) {
    LoopState s;
    if (env.applyQos) env.applyQos(env.baseQos);
    while (env.running.load()) {
        updateSeekPriority(env, s);

        // Seek handshake: nothing starts for a generation the demux thread is still seeking for.
        if (env.signals.seekDemuxDoneGen.load() != env.generation.load()) {
            platform::UniqueMutexLock lock(env.mtx);
            const auto done = [&] {
                return !env.running.load() || env.signals.seekDemuxDoneGen.load() == env.generation.load();
            };
            while (!done()) env.cv.waitFor(lock, kWaitRecheck, done);
            if (!env.running.load()) break;
        }
        if (env.signals.flushPending.exchange(false)) flushDecoder(env, s);

        const Next next = waitForWork(env);
        if (next == Next::leave) break;
        if (next == Next::again) continue;
        if (next == Next::drain) {
            drainOnce(env, s);
            continue;
        }

        TaggedPacket record;
        if (!env.packets.popFor(record, 0)) continue;
        if (!record.pkt) continue;  // control and end-of-stream records
        if (env.signals.flushPending.exchange(false)) flushDecoder(env, s);
        decodeOne(env, s, record);
    }
    if (s.boosted && env.applyQos) env.applyQos(env.baseQos);
}

}  // namespace qx

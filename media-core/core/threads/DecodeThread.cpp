// The video pipeline's decode loop (DecodeThread.hpp): it reads the
// pipeline's packet queue, decoder and sleep and the shared signals directly,
// and routes its pictures into the pipeline's frame queue.
#include "core/threads/DecodeThread.hpp"
#include "core/threads/VideoPipeline.hpp"

#include "platform/Log.hpp"
#include "platform/NamedThread.hpp"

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
constexpr std::uint8_t kHardwareBackend = 1;

// A packet time in µs; -1 for none, and for one beyond the timeline's range
// (epoch::usableTimeUs), which is no time either.
std::int64_t toMicros(std::int64_t ts, AVRational tb) {
    if (ts == AV_NOPTS_VALUE || tb.num <= 0 || tb.den <= 0) return -1;
    const std::int64_t us = av_rescale_q(ts, tb, AVRational{1, 1000000});
    return epoch::usableTimeUs(us) ? us : -1;
}

}  // namespace

bool VideoPipeline::generationWanted(std::int64_t gen) const {
    return gen == signals_.seekGeneration.load() ||
           (signals_.decode.seekPending.load() && gen >= signals_.decode.seekBurstBaseGen.load());
}

void VideoPipeline::flushDecoder(DecodeRun& s) {
    if (decoder_) decoder_->flush();
    lane_.resetForFlush();
    discardReadbackState();
    readback_.key = PacketIdentity{};
    readback_.keyEpochValid = false;
    readback_.attemptedInGop = false;
    s.lastDecodeTs = -1;
    s.holdMark = -1;
    s.discardBelow = -1;
    s.epochOffsetUs = 0;
    noteVideoEpochOffset(0);
    s.epochHasLast = false;
    s.epochLastPos = -1;
    s.restampNextPtsUs = -1;
}

void VideoPipeline::restamp(DecodeRun& s, DecodedVideoOutput& out) {
    if (s.restampIntervalUs <= 0) return;
    if (s.restampNextPtsUs >= 0) out.ptsUs = s.restampNextPtsUs;
    s.restampNextPtsUs = out.ptsUs + s.restampIntervalUs;
}

void VideoPipeline::noteDecodeFailure(DecodeRun& s, const char* what, int error, std::int64_t ptsUs) {
    const std::int32_t streak = signals_.decode.decErrStreak.fetch_add(1) + 1;
    if (s.loggedFailures < kLoggedFailures) {
        ++s.loggedFailures;
        platform::log::debugCore(logId_, "[Core] %s failed (err=%d, pts=%lld us, streak=%d)", what, error,
                                 static_cast<long long>(ptsUs), static_cast<int>(streak));
    }
}

// The end-of-stream drain: one picture per call; when none comes back the
// generation counts as drained.
void VideoPipeline::drainOnce(DecodeRun& s) {
    const std::int64_t gen = signals_.seekGeneration.load();
    if (!decoder_) {
        signals_.decode.eofDrainedGen.store(gen);
        return;
    }
    decoder_->setCatchUpTargetUs(-1);
    DecodedVideoOutput out = decoder_->decodePacket(nullptr);
    if (out.buffer) {
        const std::int64_t decodedUs = out.ptsUs;
        restamp(s, out);
        if (s.drainFrames++ < kLoggedDrainFrames)
            platform::log::debugCore(logId_, "[Drain] frame %d at %.3f s", s.drainFrames,
                                     static_cast<double>(out.ptsUs) / 1e6);
        if (gen == signals_.seekGeneration.load()) {
            lane_.lastQueuedPtsUs = std::max(lane_.lastQueuedPtsUs, decodedUs);
            routeDecodedFrame(s.routing, std::move(out), gen);
        }
        return;  // the next iteration drains again
    }
    if (decoder_->lastError() != 0) noteDecodeFailure(s, "drain", decoder_->lastError(), -1);
    platform::log::debugCore(logId_, "[Drain] done: %d frames", s.drainFrames);
    s.drainFrames = 0;
    // The last picture has no successor: the generator's look-ahead stops
    // waiting for one, and what it handed back is routed again.
    if (s.interpolationStreamEnded && gen == signals_.seekGeneration.load()) s.interpolationStreamEnded();
    signals_.decode.eofDrainedGen.store(gen);
}

void VideoPipeline::updateSeekPriority(DecodeRun& s) {
    if (signals_.decode.seekBoostDecode.exchange(false)) {
        applyQos(platform::Qos::userInteractive);
        s.boosted = true;
    }
    if (s.boosted && signals_.decode.catchUpTargetUs.load() < 0 && !signals_.decode.seekPending.load()) {
        applyQos(baseQos_);
        s.boosted = false;
    }
}

// Waits until there is something to do; the decode mutex guards the sleep only.
VideoPipeline::DecodeNext VideoPipeline::waitForWork(DecodeRun& s) {
    platform::UniqueMutexLock lock(mtx_);
    const auto eofUndrained = [&] {
        return s.demuxAtEof->load() && signals_.decode.eofDrainedGen.load() != signals_.seekGeneration.load();
    };
    const auto resetPending = [&] { return s.interpolationResetPending && s.interpolationResetPending(); };
    const auto ready = [&] {
        return !signals_.running.load() || signals_.decode.flushPending.load() || resetPending() ||
               packets_.size() > 0 ||
               packets_.isClosed() || eofUndrained() ||
               signals_.decode.seekDemuxDoneGen.load() != signals_.seekGeneration.load();
    };
    if (!ready()) cv_.waitFor(lock, kWaitRecheck, ready);
    if (!signals_.running.load()) return DecodeNext::leave;
    if (resetPending()) return DecodeNext::again;  // applied at the top of the loop
    if (signals_.decode.flushPending.load() || signals_.decode.seekDemuxDoneGen.load() != signals_.seekGeneration.load())
        return DecodeNext::again;
    const bool empty = packets_.size() == 0;
    if (empty && packets_.isClosed()) return DecodeNext::leave;
    if (empty && eofUndrained()) return DecodeNext::drain;
    return empty ? DecodeNext::again : DecodeNext::work;
}

void VideoPipeline::decodeOne(DecodeRun& s, TaggedPacket& record) {
    owner_.check("VideoPipeline::decodeOne");
    AVPacket* pkt = record.pkt.get();
    const std::int64_t gen = record.gen;
    // Stale packets are freed before anything reads them.
    if (!generationWanted(gen)) return;

    const std::int64_t decodeTs = toMicros(pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts, s.timeBase);
    const bool decodeOnly = record.discard;
    if (decodeOnly) s.holdMark = std::max(s.holdMark, s.lastDecodeTs);
    if (s.holdMark >= 0 && decodeTs > s.holdMark) s.holdMark = -1;
    const bool behindMark = s.holdMark >= 0 && decodeTs >= 0 && decodeTs <= s.holdMark;
    if (!decodeOnly && !behindMark && decodeTs >= 0) s.lastDecodeTs = decodeTs;
    if (!decodeOnly && !behindMark && pkt->pos >= 0) s.lastPosition = pkt->pos;
    const bool key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
    // The readback finds the packet in the file by the times the file holds,
    // so its identity is taken before the timeline mapping moves them.
    const PacketIdentity raw = readbackIdentityOf(*pkt);
    mapTimelineEpoch(s, *pkt, gen, decodeOnly, behindMark);
    const std::int64_t packetPtsUs = toMicros(pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts, s.timeBase);
    if (decodeOnly) s.discardBelow = std::max(s.discardBelow, packetPtsUs);

    noteReadbackPacket(raw, key);
    const PacketScreening screening = screenPacket(s, *pkt, packetPtsUs, key, record.allZero, gen);
    if (!screening.decode) return;
    // The fallback lane keeps the GOP from its key frame once damage was seen.
    // A key packet begins its GOP before any recovery: a cut key frame is
    // where its own GOP starts, never a part of the one before.
    if (key) lane_.beginGop(packetPtsUs);
    if (lane_.armed) lane_.retain(*pkt);
    // The hardware path cannot conceal what a cut took away: the kept GOP,
    // this packet its last, is replayed in software, which takes over (the
    // packet is then decoded); else a readback of the GOP may start.
    if (screening.recover && recoverOnLane(s, *pkt, gen)) return;

    // The decoder may skip pictures before the target only once no preview picture is wanted.
    const std::int64_t target = signals_.decode.catchUpTargetUs.load();
    if (!decoder_) return;
    decoder_->setCatchUpTargetUs(target >= 0 && signals_.decode.seekFlashDone.load() ? target : -1);
    DecodedVideoOutput out;
    // On software, an intact key frame is where decoding may go back to the
    // hardware path: a cut one would only spend one of the few returns.
    const bool returned = key && screening.intact && lane_.onSoftware && !lane_.dryRun() &&
                          attemptReturnToHardware(s, *pkt, out, gen);
    if (!returned) {
        out = decoder_->decodePacket(pkt);
        if (key && decoder_->lastError() == 0 && decoder_->decodingBackend() == kHardwareBackend)
            lane_.keyDecodedOnHardware = true;
        if (!out.buffer && decoder_->lastError() != 0) handleDecodeFailure(s, *pkt, gen, packetPtsUs, out);
        else if (out.buffer) noteDecodeSuccess();
        // A decoder that moved to another backend by itself is reported as a replacement is.
        if (decoder_ && decoder_->consumeDecoderChange()) announceDecoderChange();
    }
    record.pkt.reset();
    if (out.buffer) filterAndRoute(s, std::move(out), gen);
}

VideoPipeline::PacketScreening VideoPipeline::screenPacket(DecodeRun& s, AVPacket& pkt, std::int64_t ptsUs, bool key,
                                                           std::int8_t allZero, std::int64_t gen) {
    const std::int32_t size = pkt.size;
    const PacketRepairOutcome checked = repair_.process(pkt, ptsUs, key, allZero);
    const bool dryRun = lane_.dryRun();
    if (!checked.dropped && !checked.structure.damaged())
        return {dryRun || bridgeGap(s, pkt, key, gen), true, false};
    // Damage arms the fallback lane; armed before a key packet's GOP begins, the lane keeps that GOP.
    const bool arms = !lane_.armed;
    lane_.armed = true;
    if (reports_)
        reports_->noteDamagedVideoPacket(
            {ptsUs, checked.structure.structure, key, size, checked.structure.deliverable, arms});
    if (dryRun) return {true, false, false};
    if (checked.dropped || !checked.structure.deliverable) {
        freeDamagedPacket(s, ptsUs, key);
        return {false, false, false};
    }
    cutPacketToVerdict(pkt, checked.structure);
    return {true, false, decoder_ && decoder_->decodingBackend() == kHardwareBackend && !lane_.onSoftware};
}

void VideoPipeline::freeDamagedPacket(DecodeRun& s, std::int64_t ptsUs, bool key) {
    // What the decoder would have failed on counts as its failure: a track
    // whose every packet is freed still asks for another video track and
    // falls back on its audio, and the rebuild sees the same streak.
    noteDecodeFailure(s, "damaged packet (freed)", AVERROR_INVALIDDATA, ptsUs);
    if (readback_.pending) abortReadback("damaged_packet");
    lane_.openGap(ptsUs, key);
}

bool VideoPipeline::bridgeGap(DecodeRun& s, const AVPacket& pkt, bool key, std::int64_t gen) {
    if (!lane_.gapPending || readback_.pending) return true;
    if (key) {
        lane_.gapPending = false;
        return true;
    }
    // The hardware path cannot conceal the missing picture, software can: the
    // GOP kept from a key frame the hardware path decoded is replayed there,
    // this packet with it. Otherwise the packet waits out the gap undecoded.
    if (decoder_ && decoder_->decodingBackend() == kHardwareBackend && !lane_.onSoftware) {
        lane_.retain(pkt);
        if (lane_.keyDecodedOnHardware) recoverOnLane(s, pkt, gen);
    }
    return false;
}

bool VideoPipeline::filterAndRoute(DecodeRun& s, DecodedVideoOutput out, std::int64_t gen) {
    const std::int64_t decodedUs = out.ptsUs;
    restamp(s, out);
    const std::int64_t targetNow = signals_.decode.catchUpTargetUs.load();
    if (targetNow >= 0 && out.ptsUs < targetNow &&
        (signals_.decode.seekFlashDone.load() || signals_.decode.firstFramePending.load()))
        return false;
    if (!generationWanted(gen)) return false;
    if (targetNow >= 0 && out.ptsUs >= targetNow && !signals_.decode.firstFramePending.load())
        signals_.decode.seekFramePending.store(true);
    if (s.discardBelow >= 0 && out.ptsUs <= s.discardBelow) return false;
    lane_.lastQueuedPtsUs = std::max(lane_.lastQueuedPtsUs, decodedUs);
    routeDecodedFrame(s.routing, std::move(out), gen);
    return true;
}

bool VideoPipeline::routePastFrontier(DecodeRun& s, DecodedVideoOutput out, std::int64_t gen) {
    if (out.ptsUs <= lane_.lastQueuedPtsUs) return false;
    lane_.lastQueuedPtsUs = out.ptsUs;
    restamp(s, out);
    routeDecodedFrame(s.routing, std::move(out), gen);
    return true;
}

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

void VideoPipeline::runDecodeLoop(DecodeRun& s) {
    owner_.check("VideoPipeline::runDecodeLoop");
    applyQos(baseQos_);
    while (signals_.running.load()) {
        updateSeekPriority(s);
        // A frame interpolation mode change is put into effect before the next picture.
        if (s.interpolationResetPending && s.interpolationResetPending()) {
            s.applyInterpolationReset();
            continue;
        }

        // Seek handshake: nothing starts for a generation the demux thread is still seeking for.
        if (signals_.decode.seekDemuxDoneGen.load() != signals_.seekGeneration.load()) {
            platform::UniqueMutexLock lock(mtx_);
            const auto done = [&] {
                return !signals_.running.load() || signals_.decode.seekDemuxDoneGen.load() == signals_.seekGeneration.load();
            };
            while (!done()) cv_.waitFor(lock, kWaitRecheck, done);
            if (!signals_.running.load()) break;
        }
        if (signals_.decode.flushPending.exchange(false)) flushDecoder(s);
        // A GOP read back from the file takes over here, or its packets come back first.
        serviceReadback(s);
        TaggedPacket record;
        if (takeReturnedPacket(record)) {
            decodeOne(s, record);
            continue;
        }

        const DecodeNext next = waitForWork(s);
        if (next == DecodeNext::leave) break;
        if (next == DecodeNext::again) continue;
        if (next == DecodeNext::drain) {
            drainOnce(s);
            continue;
        }

        if (!packets_.popFor(record, 0)) continue;
        if (signals_.decode.flushPending.exchange(false)) flushDecoder(s);
        if (offerToReadback(record)) continue;
        if (!record.pkt) continue;  // control and end-of-stream records
        decodeOne(s, record);
    }
    if (s.boosted) applyQos(baseQos_);
    discardReadbackState();
    lane_.releaseGop();
}

void VideoPipeline::applyQos(platform::Qos qos) {
    if (qosHookForTesting_) qosHookForTesting_(qos);
    else platform::thread::applyQos(qos);
}

}  // namespace qx

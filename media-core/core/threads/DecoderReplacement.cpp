// The decode thread's reaction to packets its decoder fails on, and every
// decoder replacement of a session: the failure count and the Dolby Vision
// metadata report, the fallback lane (replay of the kept GOP into a software
// decoder after repeated hardware-path failures, the return to the hardware
// path at a later intact key frame), the rebuild from new parameter sets at
// key packets, and the request for another video track when nothing decodes
// the selected one. See DecoderFallbackLane.hpp, DecoderRebuild.hpp and, for
// a GOP that was not kept, the readback (DecoderReplacementReadback.cpp).
//
// Decode thread only: it is the only user of the decoder while the session
// runs; a seek, flush or stop (atomics of other threads) makes a replacement
// give up and keeps the old decoder.
#include "core/policies/EngineErrors.hpp"
#include "core/threads/VideoPipeline.hpp"

#include "platform/Clock.hpp"
#include "platform/Env.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace qx {
namespace {

constexpr std::uint8_t kHardwareBackend = 1;
// A replaced decoder gives at most this many pictures back.
constexpr int kMaxDrainPictures = 64;

// Copies parameter sets into codec parameters' extradata (with FFmpeg's
// padding); false when the allocation fails (the extradata is then empty).
bool setExtradata(AVCodecParameters& par, const std::vector<std::uint8_t>& bytes) {
    av_freep(&par.extradata);
    par.extradata_size = 0;
    auto* data = static_cast<std::uint8_t*>(av_mallocz(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!data) return false;
    std::memcpy(data, bytes.data(), bytes.size());
    par.extradata = data;
    par.extradata_size = static_cast<int>(bytes.size());
    return true;
}

double seconds(std::int64_t us) { return static_cast<double>(us) / 1e6; }

}  // namespace

void VideoPipeline::laneLog(const char* fmt, ...) {
    if (!reports_) return;
    char line[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    reports_->resilienceLog(line);
}

bool VideoPipeline::replacementStillWanted(std::int64_t generation) const {
    return signals_.running.load() && signals_.seekGeneration.load() == generation &&
           !signals_.decode.flushPending.load();
}

bool VideoPipeline::requestAlternateTrack(const std::string& reason) {
    bool pending = false;
    return reports_ && reports_->requestAlternateVideoTrack(reason, &pending);
}

void VideoPipeline::noteDecodeSuccess() {
    signals_.decode.decErrStreak.store(0);
    if (decoder_->decodingBackend() == kHardwareBackend) lane_.returnPendingVerify = false;
}

void VideoPipeline::handleDecodeFailure(DecodeRun& s, const AVPacket& pkt, std::int64_t gen, std::int64_t ptsUs,
                                        DecodedVideoOutput& out) {
    if (decoder_->lastError() == kPrepDoviUnsupported) {
        // Reported once per generation; the main thread fails the session if it is still this one.
        if (doviReportedGen_ == gen) return;
        doviReportedGen_ = gen;
        const std::int64_t open = signals_.openGeneration.load();
        platform::postToMain([weak = eventsWeak_, open, gen] {
            if (auto client = weak.lock()) client->doviMetadataUnsupported(open, gen);
        });
        return;
    }
    noteDecodeFailure(s, "decode", decoder_->lastError(), ptsUs);
    if (lane_.onSoftware) lane_.softwareSawError = true;
    const bool key = (pkt.flags & AV_PKT_FLAG_KEY) != 0;
    const bool hardware = decoder_->decodingBackend() == kHardwareBackend;

    if (!key && hardware && ++lane_.intactFailuresSinceKey == DecoderFallbackLane::kFailuresToSwitch &&
        lane_.keyDecodedOnHardware) {
        if (lane_.dryRun()) {
            laneLog("[Lane] dry run: %d hardware failures after the key frame at %.3f s; nothing switches",
                    lane_.intactFailuresSinceKey, seconds(lane_.gopKeyPtsUs()));
        } else if (!recoverOnLane(s, pkt, gen)) {
            // Never armed again once failed replays disarmed the lane: the
            // software decoder decoded nothing of two kept GOPs of this track
            // (or could not be made), so keeping GOPs again would only cost
            // memory and a full software pass per GOP for the same result,
            // and another video track has already been asked for.
            if (!lane_.armed && lane_.replayFailures < DecoderFallbackLane::kReplayFailuresToDisarm) {
                lane_.armed = true;
                laneLog("[Lane] %d hardware failures in a row after the key frame at %.3f s; GOP packets are kept "
                        "from the next key frame on",
                        lane_.intactFailuresSinceKey, seconds(lane_.gopKeyPtsUs()));
            }
        }
        return;
    }
    if (key && codecPar_) tryRebuild(s, pkt, gen, out);
}

void VideoPipeline::tryRebuild(DecodeRun& s, const AVPacket& key, std::int64_t gen, DecodedVideoOutput& out) {
    const RebuildParameterSets sets = rebuildParameterSets(key, codecPar_->codec_id);
    const bool hardware = decoder_->decodingBackend() == kHardwareBackend;
    if (sets.empty() && !(hardware && signals_.decode.decErrStreak.load() >= kRebuildStreakWithoutParameterSets))
        return;
    const std::int64_t now = platform::clock::uptimeMicros();
    if (rebuildMemory_.coolingDown(sets.fingerprint, now)) return;

    CodecParPtr copy(avcodec_parameters_alloc());
    const bool copied = copy && avcodec_parameters_copy(copy.get(), codecPar_.get()) >= 0;
    std::unique_ptr<CoreVideoDecoder> accepted;
    if (copied && !sets.empty()) {
        if (!setExtradata(*copy, sets.bytes)) {
            rebuildMemory_.noteFailure(sets.fingerprint, now);
            return;
        }
        // The geometry comes from the new parameter sets.
        copy->width = 0;
        copy->height = 0;
        if (auto candidate = makeHardwareCandidate(copy.get(), key)) {
            DecodedVideoOutput first = candidate->decodePacket(&key);
            if (first.buffer) {
                out = std::move(first);
                accepted = std::move(candidate);
            } else {
                candidate->shutdown();
            }
        }
    }
    if (!accepted && copied) {
        copy->width = codecPar_->width;
        copy->height = codecPar_->height;
        if (auto candidate = makeSoftwareCandidate(copy.get())) {
            DecodedVideoOutput first = candidate->decodePacket(&key);
            if (!first.buffer && candidate->lastError() != 0) {
                candidate->shutdown();
            } else {
                out = std::move(first);
                accepted = std::move(candidate);
            }
        }
    }
    if (!accepted) {
        rebuildMemory_.noteFailure(sets.fingerprint, now);
        if (sets.empty() && copied) {
            lane_.softwareCandidateRejected = true;
            candidateRejected_.store(true);
            requestAlternateTrack("硬件路径持续失败, 软解候选也无法解这个关键帧");
        }
        platform::log::debugCore(logId_, "[Core] decoder rebuild at %.3f s failed; the old decoder stays",
                                 seconds(lane_.gopKeyPtsUs()));
        return;
    }

    platform::log::debugCore(logId_, "[Core] decoder rebuilt at a key packet: %s (key frame %s)",
                             accepted->decoderName().c_str(), out.buffer ? "decoded" : "fed");
    const bool wasHardware = hardware;
    const bool nowHardware = accepted->decodingBackend() == kHardwareBackend;
    drainReplaced(s, *decoder_, gen);
    if (wasHardware) {
        if (nowHardware) {
            lane_.onSoftware = false;
        } else if (!lane_.dryRun()) {
            lane_.onSoftware = true;
            if (lane_.returnPendingVerify) {
                ++lane_.returnFailures;
                laneLog("[Lane] the return to the hardware path was never confirmed (%d failed)", lane_.returnFailures);
            }
        }
    } else {
        lane_.onSoftware = false;
    }
    lane_.returnPendingVerify = false;
    lane_.softwareSawError = false;
    replaceDecoder(std::move(accepted));
    signals_.decode.decErrStreak.store(0);
    rebuildMemory_.clear();
    if (!sets.empty()) ++readback_.configRevision;
    if (!sets.empty() && !setExtradata(*codecPar_, sets.bytes))
        platform::log::debugCore(logId_, "[Core] the new parameter sets could not be kept for later decoders");
    rebuilds_.fetch_add(1);
}

std::unique_ptr<CoreVideoDecoder> VideoPipeline::makeSoftwareCandidate(const AVCodecParameters* par) {
    static const bool planarOutput = !platform::env::present("QX_NO_PLANAR");
    if (!components_ || !par) return nullptr;
    auto decoder = components_->makeSoftwareVideoDecoder();
    if (!decoder) return nullptr;
    decoder->setQxLogId(logId_);
    decoder->setPreviewMode(previewMode_);
    decoder->setPlanarOutputEnabled(planarOutput);
    decoder->setRgbSourceMatrix(rgbMatrix_);
    if (decoder->setup(par, timeBase_.num, timeBase_.den) != 0) {
        decoder->shutdown();
        return nullptr;
    }
    return decoder;
}

std::unique_ptr<CoreVideoDecoder> VideoPipeline::makeHardwareCandidate(const AVCodecParameters* par,
                                                                      const AVPacket& key) {
    if (!components_ || !par) return nullptr;
    auto decoder = components_->makeHardwareVideoDecoder();
    if (!decoder) return nullptr;
    decoder->setQxLogId(logId_);
    // HEVC parameter sets may come in band only: the key packet helps the set-up find them.
    if (par->codec_id == AV_CODEC_ID_HEVC && key.data && key.size >= 0)
        decoder->setFirstPacketHint(std::vector<std::uint8_t>(key.data, key.data + key.size));
    const int r = decoder->setup(par, timeBase_.num, timeBase_.den);
    decoder->setFirstPacketHint(std::nullopt);
    if (r != 0) {
        decoder->shutdown();
        laneLog("[Lane] the hardware-path decoder does not set up (%d)", r);
        return nullptr;
    }
    // A replacement starts without the evidence the session's decoder
    // gathered: told what is known, it deinterlaces a coded interlaced
    // stream from its first picture, and with interpolation on its pictures
    // carry a scan verdict as the first decoder's did (never an unknown one).
    const ReplacementScan scan = replacementScan_ ? replacementScan_() : ReplacementScan{};
    if (scan.codedInterlacedSeen) decoder->requestFrameLocalDeinterlacingForKnownCodedContent();
    if (scan.interpolationOn) decoder->setInterpolationScanEnabled(!scan.codedInterlacedSeen, par);
    return decoder;
}

void VideoPipeline::replaceDecoder(std::unique_ptr<CoreVideoDecoder> candidate) {
    if (decoder_) decoder_->shutdown();
    decoder_ = std::move(candidate);
    announceDecoderChange();
}

void VideoPipeline::drainReplaced(DecodeRun& s, CoreVideoDecoder& old, std::int64_t gen) {
    old.setCatchUpTargetUs(-1);
    for (int i = 0; i < kMaxDrainPictures && replacementStillWanted(gen); ++i) {
        DecodedVideoOutput out = old.decodePacket(nullptr);
        if (!out.buffer) break;
        routePastFrontier(s, std::move(out), gen);
    }
}

bool VideoPipeline::switchToSoftwareWithReplay(DecodeRun& s, std::int64_t gen) {
    const std::int64_t t0 = platform::clock::uptimeMicros();
    auto candidate = makeSoftwareCandidate(codecPar_.get());
    if (!candidate) {
        ++lane_.replayFailures;
        laneLog("[Lane] no software decoder for the replay (%d failed)", lane_.replayFailures);
        return false;
    }
    // Pictures up to what was already shown may be skipped.
    candidate->setCatchUpTargetUs(lane_.lastQueuedPtsUs >= 1 ? lane_.lastQueuedPtsUs : -1);
    int decoded = 0, queued = 0;
    for (const PacketPtr& packet : lane_.gop()) {
        if (!replacementStillWanted(gen)) {
            candidate->shutdown();
            return false;
        }
        DecodedVideoOutput out = candidate->decodePacket(packet.get());
        if (!out.buffer) continue;
        ++decoded;
        if (routePastFrontier(s, std::move(out), gen)) ++queued;
    }
    candidate->setCatchUpTargetUs(-1);
    if (decoded == 0 && candidate->lastError() != 0) {
        const int error = candidate->lastError();
        candidate->shutdown();
        ++lane_.replayFailures;
        lane_.softwareCandidateRejected = true;
        candidateRejected_.store(true);
        requestAlternateTrack("区间软解候选重放无输出");
        if (lane_.replayFailures >= DecoderFallbackLane::kReplayFailuresToDisarm) lane_.armed = false;
        laneLog("[Lane] the software replay of %zu packets decoded nothing (error %d)", lane_.gop().size(), error);
        return false;
    }
    drainReplaced(s, *decoder_, gen);
    if (!replacementStillWanted(gen)) {
        candidate->shutdown();
        return false;
    }
    replaceDecoder(std::move(candidate));
    signals_.decode.decErrStreak.store(0);
    lane_.onSoftware = true;
    if (lane_.returnPendingVerify) {
        ++lane_.returnFailures;
        lane_.returnPendingVerify = false;
    }
    lane_.softwareSawError = false;
    lane_.intactFailuresSinceKey = 0;
    const std::int64_t keyUs = lane_.gopKeyPtsUs();
    if (keyUs >= 0 && keyUs < lane_.lastQueuedPtsUs && reports_)
        reports_->noteVideoDamage(keyUs, lane_.lastQueuedPtsUs);
    laneSwitches_.fetch_add(1);
    laneLog("[Lane] GOP at %.3f s replayed in software: %zu packets (%.2f MiB), %d pictures decoded, %d queued, "
            "frontier %.3f s, %.1f ms",
            seconds(keyUs), lane_.gop().size(), static_cast<double>(lane_.gopBytes()) / (1024.0 * 1024.0), decoded,
            queued, seconds(lane_.lastQueuedPtsUs),
            static_cast<double>(platform::clock::uptimeMicros() - t0) / 1000.0);
    return true;
}

bool VideoPipeline::recoverOnLane(DecodeRun& s, const AVPacket& pkt, std::int64_t gen) {
    // A readback under way, or the packets it gave back, come first.
    if (readback_.pending || readback_.holdsReturnedPackets()) return false;
    if (lane_.canReplay()) {
        if (!switchToSoftwareWithReplay(s, gen)) return false;
        lane_.gapPending = false;
        return true;
    }
    // Not kept from its key frame: the GOP may be read again from the file.
    startReadback(pkt, gen);
    return false;
}

bool VideoPipeline::attemptReturnToHardware(DecodeRun& s, const AVPacket& key, DecodedVideoOutput& out,
                                            std::int64_t gen) {
    if (lane_.softwareSawError) {
        // The software decoder failed in this GOP: stay on it for the next one.
        lane_.softwareSawError = false;
        return false;
    }
    if (lane_.returnFailures > DecoderFallbackLane::kMaxReturnFailures || !codecPar_) return false;
    const std::int64_t t0 = platform::clock::uptimeMicros();
    const std::int64_t keyUs = lane_.gopKeyPtsUs();
    auto candidate = makeHardwareCandidate(codecPar_.get(), key);
    if (!candidate) {
        ++lane_.returnFailures;
        return false;
    }
    DecodedVideoOutput first = candidate->decodePacket(&key);
    const bool verified = first.buffer != nullptr;
    if (!verified && candidate->lastError() != 0) {
        const int error = candidate->lastError();
        candidate->shutdown();
        ++lane_.returnFailures;
        laneLog("[Lane] return to the hardware path at %.3f s failed (error %d, %d failed)", seconds(keyUs), error,
                lane_.returnFailures);
        return false;
    }
    drainReplaced(s, *decoder_, gen);
    if (!replacementStillWanted(gen)) {
        candidate->shutdown();
        return false;
    }
    replaceDecoder(std::move(candidate));
    lane_.onSoftware = false;
    lane_.keyDecodedOnHardware = true;
    lane_.returnPendingVerify = !verified;
    signals_.decode.decErrStreak.store(0);
    out = std::move(first);
    laneReturns_.fetch_add(1);
    laneLog("[Lane] back on the hardware path at %.3f s (%s), %.1f ms", seconds(keyUs),
            verified ? "verified" : "accepted, picture pending",
            static_cast<double>(platform::clock::uptimeMicros() - t0) / 1000.0);
    return true;
}

}  // namespace qx

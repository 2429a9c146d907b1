// The audio loop's services: the track material and decoders, the gap plan
// (which may wait for the demux thread's video coverage, never holding a lock
// while it waits) and the clock's queued jumps over stretches with no
// content, damage notes and epoch offsets with their notices to the main
// thread, the AC-3 single-byte repair, and the audio recovery's three
// hooks: the proven STREAMINFO applied at a flush, the FLAC MD5 check at the
// end of the stream and the request for a recovery.
#include "core/threads/AudioLoopServices.hpp"

#include "core/threads/AudioGapPlanner.hpp"
#include "core/threads/AudioPipeline.hpp"
#include "core/threads/DemuxPump.hpp"
#include "io/FlacStreamInfo.hpp"
#include "repair/Ac3SyncframeCheck.hpp"

#include "platform/Clock.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavcodec/codec_par.h>
#include <libavcodec/packet.h>
#include <libavutil/rational.h>
}

#include <algorithm>
#include <chrono>
#include <thread>

namespace qx {

namespace {
const char* gapReasonText(AudioGapReason reason) {
    switch (reason) {
    case AudioGapReason::tooShort: return "短于最小跳跃";
    case AudioGapReason::noVideo: return "无视频";
    case AudioGapReason::videoCoverage: return "视频覆盖";
    case AudioGapReason::videoEnded: return "解复用到达文件尾";
    case AudioGapReason::audioStarving: return "音频即将耗尽";
    case AudioGapReason::abandoned: return "放弃";
    case AudioGapReason::undecided: return "等待 3 秒仍未决";
    }
    return "?";
}
}  // namespace

void AudioLoopServices::notify(void (AudioLoopNotices::*notice)(std::int64_t)) {
    if (notices_.expired()) return;
    const std::int64_t open = parts_.signals->openGeneration.load(std::memory_order_acquire);
    platform::postToMain([notices = notices_, notice, open] {
        if (auto n = notices.lock()) ((*n).*notice)(open);
    });
}

bool AudioLoopServices::audioTrackMaterial(int stream, const AVCodecParameters** par, AVRational* timeBase) const {
    const PerTrackMaps& maps = *parts_.trackMaps;
    const auto p = maps.audioParCopies.find(stream);
    const auto tb = maps.audioTrackTimeBases.find(stream);
    if (p == maps.audioParCopies.end() || !p->second || tb == maps.audioTrackTimeBases.end()) return false;
    *par = p->second.get();
    *timeBase = tb->second;
    return true;
}

std::unique_ptr<CoreAudioDecoder> AudioLoopServices::makeAudioDecoder() {
    return parts_.components ? parts_.components->makeAudioDecoder() : nullptr;
}

AudioGapPlan AudioLoopServices::gapPlan(std::int64_t fromUs, std::int64_t toUs, std::int64_t gen) {
    DamageEvidence& damage = *parts_.damage;
    const SharedSignals& signals = *parts_.signals;
    AudioGapEnvironment env;
    env.hasVideo = damage.sessionHasVideo();
    env.frameIntervalUs = damage.frameIntervalUs();
    env.coverage = [&damage, gen] { return damage.coverageFor(gen); };
    env.outputBufferedFrames = [this]() -> std::int64_t {
        const std::shared_ptr<CoreAudioOutput> output = parts_.audio->output();
        return output ? output->bufferedFrames() : -1;
    };
    env.demuxAtEof = [this] { return parts_.demux->atEof(); };
    env.abandoned = [&signals, gen] { return !signals.running.load() || signals.seekGeneration.load() != gen; };
    env.paused = [&signals] { return signals.paused.load(); };
    env.nowUs = nowUs_ ? nowUs_ : std::function<std::int64_t()>(&platform::clock::uptimeMicros);
    env.sleepUs = sleepUs_ ? sleepUs_ : std::function<void(std::int64_t)>([](std::int64_t us) {
        std::this_thread::sleep_for(std::chrono::microseconds(us));
    });
    const AudioGapDecision d = planAudioGap(fromUs, toUs, env);
    if (d.plan.jump != 1 && d.reason != AudioGapReason::abandoned && platform::log::debugEnabled())
        platform::log::debugCore(parts_.logId, "[Hole] 音频缺口 %.3f–%.3fs 不跳（%s；视频到 %.3fs，等待 %lldms）",
                                 static_cast<double>(fromUs) / 1e6, static_cast<double>(toUs) / 1e6,
                                 gapReasonText(d.reason), static_cast<double>(d.videoReachedUs) / 1e6,
                                 static_cast<long long>(d.waitedUs / 1000));
    return d.plan;
}

void AudioLoopServices::queueHoleJump(std::int64_t fromUs, std::int64_t toUs, std::int64_t gen, bool head) {
    const std::shared_ptr<CoreAudioOutput> output = parts_.audio->output();
    if (!output) return;
    // Due when the output has played what it holds now: the gap is heard there.
    parts_.holeJumps->push({output->clockFrames() + output->bufferedFrames(), fromUs, toUs, gen, head});
}

void AudioLoopServices::noteTrack(int track, int cls, int confidence, std::int64_t fromUs, std::int64_t untilUs) {
    if (!parts_.damage->note(static_cast<std::uint8_t>(track), static_cast<std::uint8_t>(cls),
                             static_cast<std::uint8_t>(confidence), fromUs, untilUs))
        return;
    if (damageNoticeQueued_.exchange(true)) return;  // the one on its way covers this one
    if (notices_.expired()) {
        damageNoticeQueued_.store(false);
        return;
    }
    const std::int64_t open = parts_.signals->openGeneration.load(std::memory_order_acquire);
    platform::postToMain([this, notices = notices_, open] {
        // The services live as long as the core that holds the notices.
        auto n = notices.lock();
        if (!n) return;
        damageNoticeQueued_.store(false);
        n->damageRecorded(open);
    });
}

void AudioLoopServices::noteEpochOffset(std::int64_t offsetUs, bool video) {
    parts_.damage->setEpochOffsetUs(offsetUs, video);
    notify(&AudioLoopNotices::epochOffsetChanged);
}

void AudioLoopServices::resilientLog(const std::string& line) { parts_.damage->writeLog(parts_.logId, line); }

// One damaged byte in an AC-3 / E-AC-3 syncframe whose stored CRC names the
// only correction: patch the packet's own copy and decode it repaired.
bool AudioLoopServices::repairAc3(AVPacket* pkt, int logOrdinal, AVRational timeBase) {
    CoreAudioDecoder* decoder = parts_.audio->decoder();  // this thread's while the session runs
    if (!pkt || !pkt->data || pkt->size < 8 || !decoder) return false;
    Ac3Repair repair;
    if (!checkAc3Syncframe(pkt->data, static_cast<std::size_t>(pkt->size), true, true,
                           decoder->inputSampleRate(), &repair, nullptr))
        return false;
    if (repair.offset >= static_cast<std::size_t>(pkt->size) || av_packet_make_writable(pkt) < 0) return false;
    const std::uint8_t before = pkt->data[repair.offset];
    pkt->data[repair.offset] = repair.byte;
    if (logOrdinal > 0 && platform::log::debugEnabled()) {
        // The packet's own time base: the demuxer's context is the demux
        // thread's alone (a reopen in place there frees it).
        const double ptsSec =
            pkt->pts != AV_NOPTS_VALUE && timeBase.den > 0 ? static_cast<double>(pkt->pts) * av_q2d(timeBase) : 0.0;
        const char* codec = decoder->codecIdValue() == AV_CODEC_ID_EAC3 ? "E-AC-3" : "AC-3";
        resilientLog(platform::log::format("%s 帧 pts=%.3fs 帧头几何与包长矛盾、原存 CRC 支持唯一候选：字节 %zu 0x%02x→0x%02x（第 %d 次）",
                                           codec, ptsSec, repair.offset, before, repair.byte, logOrdinal));
    }
    return true;
}

}  // namespace qx

namespace qx {

void AudioLoopServices::applyPendingParFix() {
    if (!parts_.recovery || !parts_.trackMaps) return;
    std::optional<AudioRecovery::ParFix> fix = parts_.recovery->takeParFix();
    if (!fix || fix->bytes.empty() || fix->openGeneration != parts_.signals->openGeneration.load()) return;
    const auto copy = parts_.trackMaps->audioParCopies.find(fix->track);
    if (copy == parts_.trackMaps->audioParCopies.end() || !copy->second) return;
    if (!replaceCodecPrivateData(copy->second.get(), fix->bytes))
        platform::log::printf("[c%u][Resilient] 音轨 流#%d 参数修正内存不足：参数副本保留原参数", parts_.logId, fix->track);
}

void AudioLoopServices::flacDurationCheckAfterEof(std::int64_t generation) {
    CoreAudioDecoder* decoder = parts_.audio ? parts_.audio->decoder() : nullptr;
    if (!decoder || !decoder->nativeMd5Enabled() || !parts_.trackMaps) return;
    std::uint8_t digest[16];
    std::uint64_t decoded = 0;
    if (!decoder->nativeMd5Digest(digest, &decoded) || decoded == 0) return;
    const auto copy = parts_.trackMaps->audioParCopies.find(selectedAudioTrack());
    if (copy == parts_.trackMaps->audioParCopies.end() || !copy->second || !copy->second->extradata) return;
    const auto info = parseFlacStreamInfo(copy->second->extradata,
                                          static_cast<std::size_t>(std::max(copy->second->extradata_size, 0)));
    if (!info || !info->hasMd5()) return;
    if (!std::equal(info->md5.begin(), info->md5.end(), digest)) {
        // The decoded audio is not what the encoder wrote: the file ends early.
        if (parts_.demux) parts_.demux->noteEndTruncationEvidence();
        return;
    }
    if (info->totalSamples == 0 || decoded == info->totalSamples || info->sampleRate == 0) return;
    const double seconds = static_cast<double>(decoded) / static_cast<double>(info->sampleRate);
    const std::int64_t open = parts_.signals->openGeneration.load();
    const std::uint64_t declared = info->totalSamples;
    platform::postToMain([notices = notices_, open, generation, seconds, declared, decoded] {
        if (auto n = notices.lock()) n->flacDurationProven(open, generation, seconds, declared, decoded);
    });
}

void AudioLoopServices::requestRecovery(std::int64_t firstUs, std::int64_t openGeneration) {
    platform::postToMain([notices = notices_, openGeneration, firstUs] {
        if (auto n = notices.lock()) n->audioRecoveryWanted(openGeneration, firstUs);
    });
}

}  // namespace qx

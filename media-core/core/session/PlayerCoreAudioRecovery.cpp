// Audio recovery during playback: the audio thread asks once per session
// when the decoder fails six packets in a row; the main thread sends a job to
// the trial executor (a FLAC candidate for a FLAC track, trials of the other
// tracks for a track that never sounded) and applies its result only when
// nothing changed meanwhile (session, track, seek, file): a proven STREAMINFO
// goes to the audio thread as a parameter fix, an alternate track is switched
// to, both replaying from the failure. The FLAC end check's duration proof
// arrives here too.
#include "core/session/PlayerCoreInner.hpp"

#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>

namespace qx {
namespace {

// Delay between two looks at an open that is still going on.
constexpr std::chrono::milliseconds kRecoveryWaitForCompletion{50};

}  // namespace

// Builds the snapshot that applyAudioRecoveryResult later compares with the state of that moment:
// session, seek generation, track and file identity. firstUs is the failure's timestamp in
// microseconds on the stream's own timeline; a negative value means there is none.
void PlayerCoreInner::audioRecoveryWanted(std::int64_t openGeneration, std::int64_t firstUs) {
    platform::checkOnMainThread(__func__);
    // The audio thread starts with the session, so it may give up on its
    // track before the open's completion made the session's facts this
    // thread's; it asks only once, so the request waits for the completion
    // (the open either completes, fails or is overtaken).
    if (facts_.state() == QXPlayerState::QXPlayerStateOpening && generationCurrent(openGeneration)) {
        // Calls this method again with the same arguments until the state leaves Opening or the
        // generation moves on. The weak reference keeps a waiting request from prolonging the
        // core's life.
        platform::postToMainAfter(kRecoveryWaitForCompletion, [weak = weak_from_this(), openGeneration, firstUs] {
            if (auto self = weak.lock()) self->audioRecoveryWanted(openGeneration, firstUs);
        });
        return;
    }
    // Tested after the wait too, because a stop, a newer open or a file without active audio may
    // have come in between.
    if (!generationCurrent(openGeneration) || !signals_.running.load() || !facts_.media().hasAudio ||
        !demux_.sessionAudioActive())
        return;
    if (facts_.state() == QXPlayerState::QXPlayerStateIdle || facts_.state() == QXPlayerState::QXPlayerStateOpening ||
        facts_.state() == QXPlayerState::QXPlayerStateFailed)
        return;
    // The audio thread does not say which track failed, so the request names the one selected when
    // this runs on the main thread.
    const int track = audioServices_.selectedAudioTrack();
    const PerTrackMaps& maps = prepared().trackMaps;
    const auto par = maps.audioParCopies.find(track);
    // The map can hold an entry whose copy is null, so both cases are tested before codec_id is
    // read.
    if (par == maps.audioParCopies.end() || !par->second || !facts_.currentPath()) return;

    auto request = std::make_shared<AudioRecoveryRequest>();
    request->path = *facts_.currentPath();
    request->stream = track;
    request->codecId = par->second->codec_id;
    request->openGeneration = openGeneration;
    request->seekGeneration = signals_.seekGeneration.load();
    request->failureUs = firstUs;
    // Turns the stream timestamp into a playback position by taking off the timeline origin:
    // 12,500,000 with an origin of 500,000 gives 12.0 s. A missing timestamp, or one before the
    // origin, replays from 0.
    request->failurePositionSec =
        firstUs < 0 ? 0.0 : std::max(0.0, static_cast<double>(firstUs - facts_.media().timelineOriginUs) / 1e6);
    request->neverSounded = audio_.shared().audioSessionPcmFrames.load() == 0;
    // An alternate needs a parameter copy, a decoder in this FFmpeg build and a known time base. A
    // stream lacking one of them is left out, so the executor is not handed a track that could not
    // be played.
    for (const auto& [stream, copy] : maps.audioParCopies) {
        if (stream == track || !copy || !avcodec_find_decoder(copy->codec_id) || !maps.audioTrackTimeBases.count(stream))
            continue;
        request->alternates.push_back(stream);
    }
    const bool flac = request->codecId == AV_CODEC_ID_FLAC;
    // A FLAC track goes on even without alternates, since its parameters may be repairable.
    // Another codec needs both total silence so far and an alternate: an AAC track that has
    // already sounded stops here, however many other tracks there are.
    if (!flac && !(request->neverSounded && !request->alternates.empty())) {
        platform::log::printf("[c%u][Resilient] 音轨 流#%d 持续解码失败：既无配置候选也无可解码的备选音轨，音频保持静音", qxLogId_,
                              track);
        return;
    }
    request->identityKnown =
        demux_.services().openSourceIdentity(request->device, request->inode, request->size, request->modifiedNs);
    std::weak_ptr<PlayerCoreInner> weak = weak_from_this();
    const bool accepted = audioRecovery_.submit(
        request, [weak](std::shared_ptr<const AudioRecoveryResult> result,
                        std::shared_ptr<const AudioRecoveryRequest> req, bool cancelled) {
            // The result has to be applied on the main thread, hence the hop. The moved pointers
            // keep result and request alive until then; both are dereferenced even when the job
            // was cancelled, so neither may be null.
            platform::postToMain([weak, result = std::move(result), req = std::move(req), cancelled] {
                if (auto self = weak.lock()) self->applyAudioRecoveryResult(*result, *req, cancelled);
            });
        });
    if (accepted)
        platform::log::printf("[c%u][Resilient] 音轨 流#%d 的恢复请求已交给试解执行器（FLAC 候选 %s，备选 %zu 条，从未出声 %s）",
                              qxLogId_, track, flac ? "是" : "否", request->alternates.size(),
                              request->neverSounded ? "是" : "否");
    else
        platform::log::printf("[c%u][Resilient] 试解执行器队列已满：本次不尝试音轨恢复", qxLogId_);
}

// Logs what the trials found, even for a result that is then dropped, gathers the present state
// and leaves the decision to judgeAudioRecoveryResult. This method just carries out the verdict,
// and two verdicts change playback: the FLAC fix and the switch.
void PlayerCoreInner::applyAudioRecoveryResult(const AudioRecoveryResult& result, const AudioRecoveryRequest& request,
                                               bool cancelled) {
    platform::checkOnMainThread(__func__);
    for (const std::string& line : audioRecoveryResultLines(result, request))
        platform::log::printf("[c%u][Resilient] %s", qxLogId_, line.c_str());
    // The atomics are read once into this copy, so the verdict and the log lines below speak of
    // the same values even if another thread changes them meanwhile.
    AudioRecoveryNow now;
    now.cancelled = cancelled;
    now.openGeneration = openGeneration();
    now.seekGeneration = signals_.seekGeneration.load();
    now.running = signals_.running.load();
    now.hasAudio = facts_.media().hasAudio;
    now.audioActive = demux_.sessionAudioActive();
    now.idleOpeningOrFailed = facts_.state() == QXPlayerState::QXPlayerStateIdle ||
                              facts_.state() == QXPlayerState::QXPlayerStateOpening ||
                              facts_.state() == QXPlayerState::QXPlayerStateFailed;
    now.currentTrack = audioServices_.selectedAudioTrack();
    now.sessionPcmFrames = audio_.shared().audioSessionPcmFrames.load();
    const double replayAt = request.failurePositionSec;
    switch (judgeAudioRecoveryResult(result, request, now)) {
    case AudioRecoveryVerdict::stale:
        platform::log::printf("[c%u][Resilient] 音轨恢复结果已过期（已取消或属另一会话），丢弃", qxLogId_);
        return;
    case AudioRecoveryVerdict::notPlaying: return;
    case AudioRecoveryVerdict::trackChanged:
        platform::log::printf("[c%u][Resilient] 音轨恢复结果作废：选轨已变（请求 流#%d，当前 流#%d）", qxLogId_, request.stream,
                              now.currentTrack);
        return;
    case AudioRecoveryVerdict::seekHappened:
        platform::log::printf("[c%u][Resilient] 音轨恢复结果作废：试解期间发生了 seek；新的连续失败会再次请求", qxLogId_);
        // Lowering the flag lets the audio thread ask again within this session. The other
        // verdicts leave it as it is.
        audio_.shared().audioRecoveryRequested.store(false);
        return;
    case AudioRecoveryVerdict::sourceChanged:
        platform::log::printf("[c%u][Resilient] 音轨恢复结果作废：%s", qxLogId_, result.message);
        return;
    case AudioRecoveryVerdict::applyFlacFix: {
        // The order matters: the corrected parameters are posted before the rebuild is asked for,
        // so whoever sees the rebuild request can already find them. The precise seek comes last
        // and brings the failed stretch round again.
        audioRecovery_.postParFix(AudioRecovery::ParFix{request.stream, request.openGeneration, result.candidate});
        audio_.shared().audioRebuildTrack.store(request.stream);
        if (platform::log::debugEnabled())
            timeline_.log(platform::log::format("流#%d 的 STREAMINFO 与帧头矛盾（%s）：参数副本已修正，从 %.3fs 重放",
                                                request.stream, result.reason.c_str(), replayAt));
        transport_.seekTo(replayAt, true, false);
        return;
    }
    case AudioRecoveryVerdict::staysSilent:
        platform::log::printf("[c%u][Resilient] 音轨 流#%d 持续解码失败：既无配置候选也无可解码的备选音轨，音频保持静音", qxLogId_,
                              request.stream);
        return;
    case AudioRecoveryVerdict::soundedMeanwhile:
        platform::log::printf("[c%u][Resilient] 备选音轨结果作废：当前音轨在试解期间已出声", qxLogId_);
        return;
    case AudioRecoveryVerdict::switchToAlternate:
        if (platform::log::debugEnabled())
            timeline_.log(platform::log::format("所选音轨的解码器能建立却解不出声音：切换到 流#%d，从 %.3fs 重放",
                                                result.chosenAlternate, replayAt));
        // The track is requested before the seek, so that the replay from the failure is read for
        // the new track and not for the silent one.
        demux_.requestAudioTrack(result.chosenAlternate);
        transport_.seekTo(replayAt, true, false);
        return;
    }
}

// Takes over a duration measured by decoding. The proof counts for one session and one seek
// generation; if either has moved on since, it is dropped without a log line.
void PlayerCoreInner::flacDurationProven(std::int64_t openGen, std::int64_t seekGeneration, double durationSec,
                                         std::uint64_t declared, std::uint64_t decoded) {
    platform::checkOnMainThread(__func__);
    if (!generationCurrent(openGen) || signals_.seekGeneration.load() != seekGeneration) return;
    // Differences up to 0.5 s are ignored: 180.0 against 180.4 changes nothing, 180.0 against
    // 175.0 does. The negated form also returns when the difference is NaN, which a plain "<= 0.5"
    // would let through.
    if (!(std::fabs(durationSec - facts_.duration()) > 0.5)) return;
    if (platform::log::debugEnabled())
        timeline_.log(platform::log::format("FLAC 声明总样本 %llu，实际解码 %llu（整流 MD5 吻合）：时长 %.3fs → %.3fs",
                                            static_cast<unsigned long long>(declared),
                                            static_cast<unsigned long long>(decoded), facts_.duration(), durationSec));
    // Set after the log line, which still prints the old duration, and before the notice and the
    // timeline's invalidation, so that both work from the new value.
    facts_.setDuration(durationSec);
    notifyPosition();
    timeline_.invalidate();
}

}  // namespace qx

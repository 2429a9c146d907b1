/*
 * Reads a source file again by its path to find either corrected FLAC private data or another
 * audio track that decodes, and judges whether the finding still fits the session. A submitted
 * request runs as a job on the executor and ends in the deliver callback; judgeAudioRecoveryResult
 * then weighs the result against the session's present state. A fix for the audio thread passes
 * through a single slot, filled by postParFix and emptied by takeParFix, and
 * replaceCodecPrivateData writes such bytes into codec parameters. The in-place repair does the
 * same candidate read and trial on the calling thread, without the executor or the slot.
 */
#include "core/threads/AudioRecovery.hpp"

#include "platform/Clock.hpp"
#include "repair/AudioTrialDecode.hpp"
#include "repair/FlacStreamInfoCandidate.hpp"

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavcodec/codec_par.h>
#include <libavcodec/defs.h>
#include <libavutil/mem.h>
}

#include <cstdio>
#include <cstring>

namespace qx {

namespace {

constexpr const char* kIdentityUnreadable = "无法读取源文件身份";
constexpr const char* kNotThisSessionsFile = "路径已不再指向本会话打开的文件";
constexpr const char* kFileReplaced = "同一路径上的文件已被替换";

// The candidate read's and the trial's deadlines.
constexpr std::int64_t kCandidateReadUs = 1'500'000;
constexpr std::int64_t kCandidateTrialUs = 2'000'000;
constexpr std::int64_t kAlternateTrialUs = 1'500'000;

// The deadline is an absolute time counted from this call, so a context is built right before each
// step and gives that step its full allowance: 1.5 s for a candidate read, then a fresh 2 s for
// its trial. The flag is kept as a pointer and must outlive the step.
qxtrial::InterruptCtx interruptWithin(std::int64_t micros, const std::atomic<bool>* flag,
                                      std::function<bool()> query = nullptr) {
    qxtrial::InterruptCtx ctx;
    ctx.cancelFlag = flag;
    ctx.cancelQuery = std::move(query);
    ctx.deadlineUs = platform::clock::uptimeMicros() + micros;
    return ctx;
}

}  // namespace

// Copies bytes into par, which owns the copy afterwards. On false (no par, no bytes, no memory)
// par keeps its old private data.
bool replaceCodecPrivateData(AVCodecParameters* par, const std::vector<std::uint8_t>& bytes) {
    if (!par || bytes.empty()) return false;
    // FFmpeg wants zeroed padding behind extradata, since its bit readers may read past the end;
    // av_mallocz provides it, and the padding is not counted in extradata_size.
    auto* copy = static_cast<std::uint8_t*>(av_mallocz(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!copy) return false;
    std::memcpy(copy, bytes.data(), bytes.size());
    // Freed only now that the new buffer exists, so a failed allocation cannot leave par without
    // private data.
    av_freep(&par->extradata);
    par->extradata = copy;
    par->extradata_size = static_cast<int>(bytes.size());
    return true;
}

// Blocks the caller for the read and the trial, so overtaken is polled to give up early. par
// changes only in the last step; every earlier return leaves it as it was. logLine stays empty
// unless a candidate was found.
bool repairFlacStreamInfoInPlace(const std::string& path, AVCodecParameters* par, int stream,
                                 const std::function<bool()>& overtaken, std::string& logLine, std::string& reason) {
    logLine.clear();
    reason.clear();
    // A FLAC STREAMINFO body is 34 bytes, so private data of 33 bytes or less cannot hold one to
    // correct.
    if (!par || path.empty() || !par->extradata || par->extradata_size <= 33) return false;
    const std::int64_t startUs = platform::clock::uptimeMicros();
    std::vector<std::uint8_t> candidate;
    qxtrial::Stats read;
    if (!qxtrial::flacConfigCandidateForStream(path, stream, candidate, reason,
                                               interruptWithin(kCandidateReadUs, nullptr, overtaken), read))
        return false;
    const qxtrial::Stats trial =
        qxtrial::audioTrialDecode(path, stream, candidate.data(), static_cast<int>(candidate.size()),
                                  qxtrial::kFlacCandidateTrialBudget,
                                  interruptWithin(kCandidateTrialUs, nullptr, overtaken));
    char line[768];
    std::snprintf(line, sizeof line, "FLAC 流 #%d 解码器无法建立：STREAMINFO 与完好帧链矛盾（%s），用时 %.1f ms，试解 %s", stream,
                  reason.empty() ? "?" : reason.c_str(),
                  static_cast<double>(platform::clock::uptimeMicros() - startUs) / 1000.0,
                  qxtrial::describeTrialStats(trial).c_str());
    // Set before the verdict, so a rejected trial is reported to the caller too.
    logLine = line;
    // overtaken is asked once more because the caller's state may have changed after the trial's
    // last poll.
    if (!qxtrial::audioTrialAccepted(trial) || (overtaken && overtaken())) return false;
    return replaceCodecPrivateData(par, candidate);
}

// Tries the FLAC candidate first and the alternates only if that settled nothing. It touches no
// session state: everything it learns goes into the result, including the trials that failed.
AudioRecoveryResult runAudioRecoveryJob(const AudioRecoveryRequest& request, const std::atomic<bool>& cancelled) {
    AudioRecoveryResult result;
    const auto finish = [&result] { return result; };
    if (!readSourceIdentity(request.path, result.identity)) {
        result.message = kIdentityUnreadable;
        return finish();
    }
    // Refers to the identity read before any trial; the check at the end compares the file with
    // it.
    const SourceIdentity& first = result.identity;
    // The path may lead to another file by now, so device, inode, size and modification time must
    // all match what the session opened. Without a known identity this check is skipped.
    if (request.identityKnown && (first.device != request.device || first.inode != request.inode ||
                                  first.size != request.size || first.modifiedNs != request.modifiedNs)) {
        result.message = kNotThisSessionsFile;
        return finish();
    }
    bool decided = false;
    if (request.codecId == AV_CODEC_ID_FLAC) {
        result.flacTried = true;
        const bool made = qxtrial::flacConfigCandidateForStream(request.path, request.stream, result.candidate,
                                                                result.reason,
                                                                interruptWithin(kCandidateReadUs, &cancelled),
                                                                result.candidateStats);
        if (made) {
            result.trialStats = qxtrial::audioTrialDecode(
                request.path, request.stream, result.candidate.data(), static_cast<int>(result.candidate.size()),
                qxtrial::kFlacCandidateTrialBudget, interruptWithin(kCandidateTrialUs, &cancelled));
            if (qxtrial::audioTrialAccepted(result.trialStats)) {
                result.flacAccepted = true;
                decided = true;
            }
        }
        // A rejected candidate is dropped, so bytes left in the result have passed their trial.
        if (!result.flacAccepted) result.candidate.clear();
        // The step that ended the FLAC attempt: the trial if a candidate was made, otherwise the
        // read. A cancel there also skips the alternates, while any other failure lets them be
        // tried.
        const qxtrial::Stats& deciding = made ? result.trialStats : result.candidateStats;
        if (!decided && deciding.is(qxtrial::Verdict::cancelled)) {
            result.cancelled = true;
            decided = true;
        }
    }
    // Alternates are for a track that never gave sound; one that has played is not given up for
    // another.
    if (!decided && request.neverSounded) {
        for (const std::int32_t stream : request.alternates) {
            if (cancelled.load(std::memory_order_acquire)) {
                result.cancelled = true;
                break;
            }
            const qxtrial::Stats stats =
                qxtrial::audioTrialDecode(request.path, stream, nullptr, 0, qxtrial::kAlternateTrackTrialBudget,
                                          interruptWithin(kAlternateTrialUs, &cancelled));
            result.alternateTrials.emplace_back(stream, stats);
            if (stats.is(qxtrial::Verdict::cancelled)) {
                result.cancelled = true;
                break;
            }
            // The first track to pass wins, so the order of alternates is the order of preference.
            // One clean sample is enough, but a single send error rules a track out: 5000 clean
            // samples with one error fail.
            if (stats.cleanSamples >= 1 && stats.sendErrors == 0) {
                result.chosenAlternate = stream;
                break;
            }
        }
    }
    // The trials opened the file by path, so their findings count only if the same file is still
    // there. An identity that can no longer be read counts as replaced. A cancelled job skips
    // this, as its result is judged stale anyway.
    if (!cancelled.load(std::memory_order_acquire) && !result.cancelled) {
        SourceIdentity again;
        result.sourceStillSame = readSourceIdentity(request.path, again) && first.sameAs(again);
        if (!result.sourceStillSame) result.message = kFileReplaced;
    }
    return finish();
}

std::vector<std::string> audioRecoveryResultLines(const AudioRecoveryResult& result,
                                                  const AudioRecoveryRequest& request) {
    std::vector<std::string> lines;
    char line[1024];
    if (result.flacTried) {
        // Packets in the trial mean a candidate had been made, so the contradiction is reported
        // even when the trial then failed.
        const bool contradiction =
            result.candidateStats.is(qxtrial::Verdict::insufficient) || result.trialStats.streamPackets > 0;
        std::snprintf(line, sizeof line, "FLAC 流 #%d：%s（%s）；候选读取 %s；试解 %s", request.stream,
                      contradiction ? "STREAMINFO 与完好帧链矛盾" : "帧链检查未完成",
                      result.reason.empty() ? "?" : result.reason.c_str(),
                      qxtrial::describeTrialStats(result.candidateStats).c_str(),
                      qxtrial::describeTrialStats(result.trialStats).c_str());
        lines.emplace_back(line);
    }
    for (const auto& [stream, stats] : result.alternateTrials) {
        std::snprintf(line, sizeof line, "备选音轨 流#%d 试解：%s", stream, qxtrial::describeTrialStats(stats).c_str());
        lines.emplace_back(line);
    }
    return lines;
}

// The first matching test decides, so the order matters: an accepted FLAC fix is still refused as
// seekHappened if the user sought during the trial. Tests on the session come before those on the
// findings.
AudioRecoveryVerdict judgeAudioRecoveryResult(const AudioRecoveryResult& result, const AudioRecoveryRequest& request,
                                              const AudioRecoveryNow& now) {
    if (now.cancelled || result.cancelled || now.openGeneration != request.openGeneration || !now.running ||
        !now.hasAudio || !now.audioActive)
        return AudioRecoveryVerdict::stale;
    if (now.idleOpeningOrFailed) return AudioRecoveryVerdict::notPlaying;
    if (now.currentTrack != request.stream) return AudioRecoveryVerdict::trackChanged;
    if (now.seekGeneration != request.seekGeneration) return AudioRecoveryVerdict::seekHappened;
    if (!result.sourceStillSame) return AudioRecoveryVerdict::sourceChanged;
    if (result.flacAccepted && !result.candidate.empty()) return AudioRecoveryVerdict::applyFlacFix;
    if (result.chosenAlternate < 0) return AudioRecoveryVerdict::staysSilent;
    // Sound that arrived during the job blocks a switch of track, but not the FLAC fix above,
    // which keeps the current one.
    if (now.sessionPcmFrames >= 1) return AudioRecoveryVerdict::soundedMeanwhile;
    return AudioRecoveryVerdict::switchToAlternate;
}

// Returns false for a missing argument or when the executor does not take the job. The executor is
// made on first use without a lock, so calls to submit and cancelAll must not overlap.
bool AudioRecovery::submit(std::shared_ptr<const AudioRecoveryRequest> request, Delivery deliver) {
    if (!request || !deliver) return false;
    if (!executor_) executor_ = std::make_unique<qxtrial::Executor>(kExecutorCapacity);
    return executor_->submit([request = std::move(request), deliver = std::move(deliver)](
                                 const std::atomic<bool>& cancelled) {
               auto result = std::make_shared<const AudioRecoveryResult>(runAudioRecoveryJob(*request, cancelled));
               // deliver runs inside the job, also after a cancel. The flag is read again here to
               // catch a cancel that came after the job's last look at it.
               deliver(std::move(result), request, cancelled.load(std::memory_order_acquire));
           }) != nullptr;
}

void AudioRecovery::cancelAll() {
    if (executor_) executor_->cancelAll();
    // A fix already posted is dropped too, or the audio thread could still take it after the
    // cancel.
    clearParFix();
}

// There is one slot: a newer fix replaces one not yet taken.
void AudioRecovery::postParFix(ParFix fix) {
    platform::MutexLock lock(fixMtx_);
    fix_ = std::move(fix);
    fixPending_.store(true, std::memory_order_release);
}

std::optional<AudioRecovery::ParFix> AudioRecovery::takeParFix() {
    // With nothing posted, a call costs one atomic load and no lock.
    if (!fixPending_.load(std::memory_order_acquire)) return std::nullopt;
    platform::MutexLock lock(fixMtx_);
    // Asked again under the lock, since clearParFix may have emptied the slot after the first
    // look; the exchange also hands each fix out only once.
    if (!fixPending_.exchange(false)) return std::nullopt;
    ParFix taken = std::move(fix_);
    fix_ = ParFix{};
    return taken;
}

void AudioRecovery::clearParFix() {
    platform::MutexLock lock(fixMtx_);
    fix_ = ParFix{};
    fixPending_.store(false, std::memory_order_release);
}

}  // namespace qx

// The coordinator's side of audio gaps: the gap plan the audio thread asks
// for, the clock's queued jumps over stretches with no content at all, their
// folding into the audio clock when the output gets there, and the notice to
// the delegate about every skipped stretch.
//
// Threads: the plan and the queueing run on the audio thread (the plan may
// wait for the demux thread's video coverage, never holding a lock while it
// waits); folding runs on the main thread before the clock is read; notices
// reach the delegate on the main thread, for the open they belong to.
#include "core/session/PlayerCoreInner.hpp"

#include "platform/Clock.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"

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

void PlayerCoreInner::setGapPlannerClockForTesting(std::function<std::int64_t()> nowUs,
                                                   std::function<void(std::int64_t)> sleepUs) {
    gapPlannerNowUs_ = std::move(nowUs);
    gapPlannerSleepUs_ = std::move(sleepUs);
}

AudioGapPlan PlayerCoreInner::gapPlan(std::int64_t fromUs, std::int64_t toUs, std::int64_t gen) {
    AudioGapEnvironment env;
    env.hasVideo = damage_.sessionHasVideo();
    env.frameIntervalUs = damage_.frameIntervalUs();
    env.coverage = [this, gen] { return damage_.coverageFor(gen); };
    env.outputBufferedFrames = [this]() -> std::int64_t {
        const std::shared_ptr<CoreAudioOutput> output = existingAudioOutput();
        return output ? output->bufferedFrames() : -1;
    };
    env.demuxAtEof = [this] { return demux_.atEof(); };
    env.abandoned = [this, gen] { return !signals_.running.load() || signals_.seekGeneration.load() != gen; };
    env.paused = [this] { return signals_.paused.load(); };
    env.nowUs = gapPlannerNowUs_ ? gapPlannerNowUs_ : std::function<std::int64_t()>(&platform::clock::uptimeMicros);
    env.sleepUs = gapPlannerSleepUs_ ? gapPlannerSleepUs_ : std::function<void(std::int64_t)>([](std::int64_t us) {
        std::this_thread::sleep_for(std::chrono::microseconds(us));
    });
    const AudioGapDecision d = planAudioGap(fromUs, toUs, env);
    if (d.plan.jump != 1 && d.reason != AudioGapReason::abandoned && platform::log::debugEnabled())
        platform::log::debugCore(qxLogId_, "[Hole] 音频缺口 %.3f–%.3fs 不跳（%s；视频到 %.3fs，等待 %lldms）",
                                 static_cast<double>(fromUs) / 1e6, static_cast<double>(toUs) / 1e6,
                                 gapReasonText(d.reason), static_cast<double>(d.videoReachedUs) / 1e6,
                                 static_cast<long long>(d.waitedUs / 1000));
    return d.plan;
}

void PlayerCoreInner::queueHoleJump(std::int64_t fromUs, std::int64_t toUs, std::int64_t gen, bool head) {
    const std::shared_ptr<CoreAudioOutput> output = existingAudioOutput();
    if (!output) return;
    // Due when the output has played what it holds now: the gap is heard there.
    holeJumps_.push({output->clockFrames() + output->bufferedFrames(), fromUs, toUs, gen, head});
}

void PlayerCoreInner::foldDueHoleJumps() {
    platform::checkOnMainThread(__func__);
    if (holeJumps_.count() == 0) return;
    // The clock reads toUs at the frame the gap is reached and advances from there.
    const std::vector<QXHoleJump> due = mediaClock_.foldDueHoleJumps(holeJumps_, signals_.seekGeneration.load());
    for (const QXHoleJump& j : due) {
        pacing_.restartClockTracking();
        if (platform::log::debugEnabled())
            platform::log::debugCore(qxLogId_, "[Hole] 时钟越过 %.3f–%.3fs%s", static_cast<double>(j.fromUs) / 1e6,
                                     static_cast<double>(j.toUs) / 1e6, j.head ? "（段首）" : "");
        if (j.head && j.gen == seekHoleNotifiedGen_) continue;  // the seek landing reported it
        notifySkippedMissingFrom(j.fromUs, j.toUs, j.head && j.gen > 0);
    }
}

void PlayerCoreInner::noteSeekLandingBeyondHole(std::int64_t targetUs, std::int64_t landingUs) {
    platform::checkOnMainThread(__func__);
    if (targetUs < 0 || landingUs - targetUs <= 2 * std::max<std::int64_t>(frameIntervalUs_, 500'000)) return;
    const std::int64_t gen = signals_.seekGeneration.load();
    if (!seekLandingExplainedByHole(damage_.coverageFor(gen), targetUs, landingUs, frameIntervalUs_)) return;
    // The picture is past the hole: the clocks continue from it, unless the
    // audio's own leap over the same hole is queued for this seek.
    if (holeJumps_.headGen() != gen) mediaClock_.reanchorClockToPts(landingUs, gen, signals_.paused.load());
    if (seekHoleNotifiedGen_ == gen) return;
    seekHoleNotifiedGen_ = gen;
    notifySkippedMissingFrom(targetUs, landingUs, true);
}

void PlayerCoreInner::notifySkippedMissingFrom(std::int64_t fromUs, std::int64_t toUs, bool afterSeek) {
    platform::postToMain([weak = weak_from_this(), open = openGeneration(), fromUs, toUs, afterSeek] {
        auto self = weak.lock();
        if (!self || !self->generationCurrent(open)) return;
        const double from = static_cast<double>(fromUs) / 1e6, to = static_cast<double>(toUs) / 1e6;
        self->tellDelegate([from, to, afterSeek](QXPlayerCoreDelegate& d, QXPlayerCore& core) {
            d.playerCoreDidSkipMissingContentFrom(core, from, to, afterSeek);
        });
    });
}

}  // namespace qx

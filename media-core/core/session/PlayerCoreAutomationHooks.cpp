// Scripted runs drive the core themselves: after every successful open the
// environment's hooks (AutomationSchedule.hpp) run on the main queue at their
// times, counted from the install. Each scheduled action holds the core until
// it has run; the track script holds it weakly and does nothing once the core
// is gone. A later open installs its own set and cancels nothing, except the
// stepped seek driver, whose one timer each install replaces.
#include "core/policies/AutomationSchedule.hpp"
#include "core/policies/FeatureTier.hpp"
#include "core/session/PlayerCoreInner.hpp"

#include "BrimloPlayerZovudArod/QXPlayerCore.hpp"
#include "BrimloPlayerZovudArod/QXScreenshotFile.hpp"

#include "platform/Clock.hpp"
#include "platform/DispatchTimer.hpp"
#include "platform/Log.hpp"

#include <algorithm>
#include <chrono>
#include <string>

namespace qx {

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using Kind = AutomationActionKind;

constexpr milliseconds kUiSeekFirstFire{2000};
// Least time between two steps, and also the longest pause between two firings of the driver once
// it runs.
constexpr std::int64_t kUiSeekMinGapUs = 40'000;
// A step stops waiting for the previous seek to settle after this long, so a slow seek delays the
// burst but cannot hold it up for good.
constexpr std::int64_t kUiSeekSettleWaitUs = 300'000;
// How often a seek that has not settled is looked at again.
constexpr std::int64_t kUiSeekPollUs = 10'000;
constexpr int kUiSeekSteps = 8;
constexpr double kUiSeekStepSeconds = 5.0;
constexpr microseconds kTimerLeeway{1000};

// Gives text such as [0 "English", 1 "Commentary"], or [] for no tracks. A length above 1 means an
// entry already follows the bracket, so a comma is due.
std::string trackListText(const std::vector<QXTrackEntry>& tracks) {
    std::string out = "[";
    for (const QXTrackEntry& t : tracks) {
        if (out.size() > 1) out += ", ";
        out += std::to_string(t.index) + " \"" + t.title + "\"";
    }
    return out + "]";
}

// Joins the pairs as "a=1; b=2", in the map's key order, so two runs over the same facts log the
// same line.
std::string mediaInfoText(const std::map<std::string, std::string>& info) {
    std::string out;
    for (const auto& [title, value] : info) {
        if (!out.empty()) out += "; ";
        out += title + "=" + value;
    }
    return out;
}

}  // namespace

// The hooks' bodies, with the core's main-thread state at hand.
struct AutomationHookRunner {
    // The stepped seek driver's state, owned by its timer's handler.
    struct UiSeekDriver {
        // Seeks issued so far; zero makes the first firing due at once.
        int steps = 0;
        bool stepInFlight = false;
        // Uptime at which the last step began, taken before its seek was issued.
        std::int64_t lastStepUs = 0;
        // Negative until the first step has set a target.
        double lastTarget = -1.0;
        // Remembers that the driver itself paused playback, so a film the user had paused is not
        // started at the end.
        bool resumeAfter = false;
    };
    static void run(PlayerCoreInner& core, const AutomationAction& a);
    static void trackScriptStep(PlayerCoreInner& core, int step);
    static void timerTick(PlayerCoreInner& core, const AutomationTimer& timer, int tick);
    static void startUiSeekDriver(PlayerCoreInner& core);
    static void uiSeekFire(PlayerCoreInner& core, const std::shared_ptr<platform::DispatchTimer>& timer,
                           UiSeekDriver& d);
    static void screenshot(PlayerCoreInner& core, const std::string& path, const char* what);
};

// The completion holds copies of the log number, label and nothing of the core, so it may run
// after the core is gone. A missing handle reports failure through the same completion, which
// keeps the log line alike in both cases.
void AutomationHookRunner::screenshot(PlayerCoreInner& core, const std::string& path, const char* what) {
    const std::uint32_t id = core.qxLogId_;
    const std::string label = what;
    auto done = [id, label](bool ok, const std::string& written) {
        platform::log::debugCore(id, "[Test] %s 截图 path=%s ok=%d", label.c_str(), written.c_str(), ok ? 1 : 0);
    };
    // The picture comes from the handle; a core whose handle is gone has none to give.
    if (!core.handle_) {
        done(false, path);
        return;
    }
    QXCaptureScreenshotToPath(*core.handle_, path, false, std::move(done));
}

// Carries out one action on the main thread. Actions named as reports just log the position at
// their own time, so the effect of an earlier seek is seen later and not straight after the call.
void AutomationHookRunner::run(PlayerCoreInner& core, const AutomationAction& a) {
    const std::uint32_t id = core.qxLogId_;
    switch (a.kind) {
    case Kind::XdrEnabled: core.picture_.setXdrEnabled(a.flag); break;
    case Kind::CropAspect: core.picture_.setCropAspect(a.value); break;
    case Kind::ForcedAspect: core.picture_.setForcedAspect(a.value); break;
    case Kind::PictureTest:
        core.picture_.setAspectMode(4);
        core.picture_.setRotation(90);
        core.picture_.setMirror(1);
        core.picture_.setBrightness(0.1);
        core.picture_.setSaturation(1.2);
        break;
    case Kind::PictureTestShot:
        platform::log::debugCore(id, "[Test] PICTEST 媒体信息: %s", mediaInfoText(core.status_.mediaInfo()).c_str());
        screenshot(core, a.path, "PICTEST");
        break;
    case Kind::SubtitleFile: {
        // The completion may outlive the action, so it captures its own copy of the path. A failed
        // load is not logged here.
        const std::string path = a.path;
        core.tracks_.loadSubtitleFile(path, false, [id, path](bool ok) {
            if (ok) platform::log::debugCore(id, "[Core] 外挂字幕已加载 path=%s", path.c_str());
        });
        break;
    }
    // Reached for an immediate track script; a delayed one is posted by runAutomationSchedule with
    // a weak reference instead.
    case Kind::TrackScript: trackScriptStep(core, a.step); break;
    case Kind::SeekDragSeek: core.transport_.seekTo(a.value); break;
    case Kind::SeekDragReport:
        platform::log::debugCore(id, "[Test] SEEKDRAG 结束 pos=%.3f", core.facts_.position());
        break;
    case Kind::SeekEnd:
        platform::log::debugCore(id, "[Test] SEEKEND target=%.3f", a.value);
        core.transport_.seekTo(a.value);
        break;
    case Kind::AutoSeek:
        platform::log::printf("[c%u][Test] AUTOSEEK before=%.3f target=%.3f", id, core.facts_.position(), a.value);
        core.transport_.seekTo(a.value);
        break;
    case Kind::AutoSeekReport:
        platform::log::printf("[c%u][Test] AUTOSEEK after=%.3f", id, core.facts_.position());
        break;
    case Kind::BenchSeek:
        // value2 is the time printed as t, value the seek target; the position is the one before
        // the seek.
        platform::log::printf("[c%u][Bench] BENCHSEEK t=%.3f target=%.3f pos=%.3f", id, a.value2, a.value,
                              core.facts_.position());
        core.transport_.seekTo(a.value);
        break;
    case Kind::HoverHint:
        platform::log::printf("[c%u][Test] HOVERSIM target=%.3f", id, a.value);
        core.transport_.prefetchScrubHintAt(a.value);
        break;
    case Kind::AutoShot: screenshot(core, a.path, "AUTOSHOT"); break;
    case Kind::RenderShot:
        // A core built without components has no renderer.
        if (core.renderer_) core.renderer_->requestRenderDumpToPath(a.path);
        break;
    case Kind::LoopAB:
        core.transport_.setLoopPointA(2.0);
        core.transport_.setLoopPointB(5.0);
        // The points are read back from the transport, so the line shows what it kept and not what
        // was asked for.
        platform::log::debugCore(id, "[Test] LOOPAB A=%.3f B=%.3f", core.transport_.loopPointA(),
                                 core.transport_.loopPointB());
        break;
    case Kind::SequentialSeeks:
        // Ten seeks to 3, 6, up to 30 s are issued back to back without waiting, so each request
        // may meet the one before it still under way.
        for (int i = 1; i <= 10; ++i) core.transport_.seekTo(3.0 * i);
        platform::log::debugCore(id, "[Test] SEQSEEK 连续 10 次 seek 3→30 s");
        break;
    case Kind::SequentialSeeksReport:
        platform::log::debugCore(id, "[Test] SEQSEEK pos=%.3f", core.facts_.position());
        break;
    case Kind::Seek2First:
    case Kind::Seek2Second: core.transport_.seekTo(a.value, true); break;
    // Relative to the position when the action runs, not to the one at install time.
    case Kind::BurstSeek: core.transport_.seekTo(core.facts_.position() + 2.0); break;
    case Kind::StepSimPause:
        if (core.facts_.state() == QXPlayerState::QXPlayerStatePlaying) core.transport_.pause();
        break;
    case Kind::StepSimStep: {
        const double before = core.facts_.position();
        // The clock is read right around stepFrame, so the logged time covers the call on the main
        // thread and no work it may leave to other threads.
        const std::int64_t t0 = platform::clock::uptimeMicros();
        core.transport_.stepFrame(a.direction);
        const double tookMs = static_cast<double>(platform::clock::uptimeMicros() - t0) / 1000.0;
        platform::log::printf("[c%u][StepSim] k=%d dir=%d before=%.3f after=%.3f ms=%.3f", id, a.step, a.direction,
                              before, core.facts_.position(), tookMs);
        break;
    }
    case Kind::AutoRate:
        // The flag decides only about the log line; the rate is set in either case.
        if (a.flag) platform::log::printf("[c%u][Test] AUTORATE → %.2fx", id, a.value);
        core.transport_.setPlaybackRate(a.value);
        break;
    case Kind::SequentialOpen: core.openFileAtPath(a.path, nullptr); break;
    case Kind::SequentialOpen2:
        platform::log::debugCore(id, "[Test] SEQOPEN2 path=%s", a.path.c_str());
        core.openFileAtPath(a.path, nullptr);
        break;
    case Kind::AutoPause:
        platform::log::debugCore(id, "[Test] AUTOPAUSE pos=%.3f", core.facts_.position());
        core.transport_.pause();
        break;
    case Kind::AutoPlay:
        platform::log::debugCore(id, "[Test] AUTOPLAY pos=%.3f", core.facts_.position());
        core.transport_.play();
        break;
    }
}

// One step of the track script. The steps share no state of their own: the lists are fetched
// afresh, so a step acts on the tracks the core has at that moment, and a step that needs tracks
// the file lacks skips that selection.
void AutomationHookRunner::trackScriptStep(PlayerCoreInner& core, int step) {
    const std::uint32_t id = core.qxLogId_;
    const std::vector<QXTrackEntry> audio = core.tracks_.audioTrackList();
    const std::vector<QXTrackEntry> subs = core.tracks_.subtitleTrackList();
    switch (step) {
    case 1: {
        platform::log::printf("[c%u][TrackTest] audioTracks=%s", id, trackListText(audio).c_str());
        const auto hdr = core.status_.hdrDescription();
        platform::log::printf("[c%u][TrackTest] subtitleTracks=%s hdr=%s", id, trackListText(subs).c_str(),
                              hdr ? hdr->c_str() : "-");
        const auto detail = core.status_.hdrDetailDescription();
        platform::log::printf("[c%u][TrackTest] hdrDetail=%s", id, detail ? detail->c_str() : "-");
        break;
    }
    case 2:
        if (audio.size() >= 2) {
            // Selection takes the entry's own index, which need not equal its place in the list.
            core.tracks_.selectAudioTrackAtIndex(audio[1].index);
            platform::log::printf("[c%u][TrackTest] 切换音轨 index=%d", id, audio[1].index);
        }
        break;
    case 3:
        if (!subs.empty()) {
            core.tracks_.selectSubtitleTrackAtIndex(subs.back().index);
            // The current index is read back after the selection, so the log shows whether the
            // core took it.
            platform::log::printf("[c%u][TrackTest] 选择字幕 index=%d current=%lld", id, subs.back().index,
                                  static_cast<long long>(core.tracks_.currentSubtitleTrackIndex()));
        }
        break;
    case 4:
        // Minus one stands for no subtitle track.
        core.tracks_.selectSubtitleTrackAtIndex(-1);
        platform::log::printf("[c%u][TrackTest] 关闭字幕 current=%lld", id,
                              static_cast<long long>(core.tracks_.currentSubtitleTrackIndex()));
        break;
    case 5:
        if (!subs.empty()) core.tracks_.selectSubtitleTrackAtIndex(subs.front().index);
        // Applied even when the file has no subtitles and nothing was selected above.
        core.tracks_.setSubtitleScale(1.6);
        platform::log::printf("[c%u][TrackTest] 字幕 current=%lld scale=%.2f", id,
                              static_cast<long long>(core.tracks_.currentSubtitleTrackIndex()),
                              core.tracks_.subtitleScale());
        break;
    case 6:
        if (audio.size() >= 2) {
            // Alternates between the first two entries without waiting for a switch to finish; the
            // tenth round has i = 9 and so asks for the second entry last.
            for (int i = 0; i < 10; ++i) core.tracks_.selectAudioTrackAtIndex(audio[i % 2].index);
            platform::log::printf("[c%u][TrackTest] 交替切换音轨 10 次 current=%d", id,
                                  core.tracks_.currentAudioTrackIndex());
        }
        // Values the core refuses (no such track) or clamps (the scale).
        core.tracks_.selectAudioTrackAtIndex(99);
        core.tracks_.selectSubtitleTrackAtIndex(99);
        core.tracks_.setSubtitleScale(100.0);
        break;
    default:
        // Any step number outside 1 to 6 ends up here and reports the final state.
        platform::log::printf(
            "[c%u][TrackTest] 最终 audio=%d subtitle=%lld scale=%.2f pos=%.3f state=%lld", id,
            core.tracks_.currentAudioTrackIndex(), static_cast<long long>(core.tracks_.currentSubtitleTrackIndex()),
            core.tracks_.subtitleScale(), core.facts_.position(), static_cast<long long>(core.facts_.state()));
        break;
    }
}

// The target follows from the tick number and is not summed up: start 10, step 0.5 and tick 4 give
// 12. A scrub timer seeks there imprecisely; any other kind asks for a timeline preview.
void AutomationHookRunner::timerTick(PlayerCoreInner& core, const AutomationTimer& timer, int tick) {
    const double target = timer.start + timer.step * tick;
    if (timer.kind == AutomationTimerKind::Scrub) {
        core.transport_.seekTo(target, false, timer.forward);
        return;
    }
    // With every = 5, ticks 4, 9 and 14 cancel the preview and the rest request one. Zero means no
    // cancelling, and testing it first keeps the modulo from dividing by zero.
    if (timer.every > 0 && tick % timer.every == timer.every - 1) core.previews_.cancelTimelinePreview();
    else core.previews_.requestTimelinePreviewAt(target);
}

void AutomationHookRunner::startUiSeekDriver(PlayerCoreInner& core) {
    // The former driver is stopped before its place is taken; a firing of it that still gets
    // through is caught by the identity test in uiSeekFire.
    if (core.uiSeekTimer_) core.uiSeekTimer_->cancel();
    auto timer = platform::DispatchTimer::create(platform::mainQueue());
    core.uiSeekTimer_ = timer;
    // The timer owns its handler, so a strong reference in the handler would keep the timer alive
    // through itself.
    std::weak_ptr<platform::DispatchTimer> weakTimer = timer;
    auto driver = std::make_shared<UiSeekDriver>();
    // The handler holds the core until the driver ends; the core holds the
    // timer while it is the current one.
    timer->setEventHandler([self = core.shared_from_this(), weakTimer, driver] {
        // Holds the timer for the whole call, because uiSeekFire may drop the core's own reference
        // to it.
        auto current = weakTimer.lock();
        if (!current) return;
        uiSeekFire(*self, current, *driver);
    });
    // Armed without a period: uiSeekFire sets the next firing itself, since the pause depends on
    // how the last seek is doing.
    timer->schedule(kUiSeekFirstFire, {}, kTimerLeeway);
    timer->resume();
}

// One firing: issues the next seek if it is due, or ends the burst, then works out when to look
// again. A firing that ends the burst returns early and does not arm the timer again.
void AutomationHookRunner::uiSeekFire(PlayerCoreInner& core, const std::shared_ptr<platform::DispatchTimer>& timer,
                                      UiSeekDriver& d) {
    if (core.uiSeekTimer_ != timer) {
        timer->cancel();
        return;
    }
    const std::uint32_t id = core.qxLogId_;
    std::int64_t now = platform::clock::uptimeMicros();
    // After the first step both conditions must hold: 40 ms have passed, and the seek has settled
    // or 300 ms are over. At 60 ms a settled seek allows the next step and an unsettled one does
    // not; at 310 ms the step comes anyway.
    const bool due = d.steps == 0 || (now - d.lastStepUs >= kUiSeekMinGapUs &&
                                      (now - d.lastStepUs >= kUiSeekSettleWaitUs || core.seekSettled()));
    if (due) {
        // Tested only when a step is due, so the eighth seek gets the same time to settle as the
        // others before the closing line is logged.
        if (d.steps >= kUiSeekSteps) {
            // As the interface does it: the burst ends without a precise follow-up seek.
            platform::log::printf("[c%u][UISeek] 结束 steps=%d precise=0 resume=%d settled=%d", id, d.steps,
                                  d.resumeAfter ? 1 : 0, core.seekSettled() ? 1 : 0);
            if (d.resumeAfter) core.transport_.play();
            timer->cancel();
            core.uiSeekTimer_.reset();
            return;
        }
        ++d.steps;
        // Playback is paused with the second step and not the first, so a single step would leave
        // it running.
        if (d.steps == 2 && core.facts_.state() == QXPlayerState::QXPlayerStatePlaying) {
            d.resumeAfter = true;
            core.transport_.pause();
        }
        // Builds on the last target while the reported position lags behind it: from 10 s the
        // first target is 15, and if the position still reads 10 the next is 20, not 15 again.
        // Once the position has passed the target, it is the base.
        const double base =
            d.lastTarget >= 0 && d.lastTarget > core.facts_.position() ? d.lastTarget : core.facts_.position();
        const double target = base + kUiSeekStepSeconds;
        const long long sinceMs = d.steps == 1 ? 0 : static_cast<long long>((now - d.lastStepUs) / 1000);
        platform::log::printf("[c%u][UISeek] step=%d target=%.3f settled=%d sinceLastMs=%lld", id, d.steps, target,
                              core.seekSettled() ? 1 : 0, sinceMs);
        d.lastTarget = target;
        // Uses the time read before the seek, so the time spent inside seekTo counts towards the
        // gap.
        d.lastStepUs = now;
        d.stepInFlight = true;
        core.transport_.seekTo(target, false, true);
        // Read again because seekTo may have taken a while, and the pause below is reckoned from
        // the present.
        now = platform::clock::uptimeMicros();
    }
    std::int64_t nextUs = kUiSeekMinGapUs;
    // Examples: 15 ms after a step the next look comes in 25 ms; at 100 ms with the seek
    // unsettled, in 10 ms; at 295 ms, in the 5 ms left of the settling wait. A settled seek gets
    // the plain 40 ms.
    if (d.stepInFlight) {
        const std::int64_t since = now - d.lastStepUs;
        if (since < kUiSeekMinGapUs) nextUs = kUiSeekMinGapUs - since;
        else if (since >= kUiSeekSettleWaitUs || core.seekSettled()) nextUs = kUiSeekMinGapUs;
        else nextUs = std::min(kUiSeekSettleWaitUs - since, kUiSeekPollUs);
    }
    timer->schedule(microseconds(nextUs), {}, kTimerLeeway);
}

void PlayerCoreInner::installAutomationHooksForOpenedPath(const std::string& path) {
    platform::checkOnMainThread(__func__);
    if (!qxAutomationEnabled()) return;
    // The schedule is reckoned from the opened path and its duration, so the facts must already
    // describe the new file when this is called.
    runAutomationSchedule(buildAutomationSchedule(true, processEnvironmentLookup(), path, facts_.duration()));
}

// Immediate actions run inside the loop, before the later entries are even posted; delayed ones go
// to the main queue, and the repeating timers and the seek driver follow once the list is through.
void PlayerCoreInner::runAutomationSchedule(const AutomationSchedule& schedule) {
    platform::checkOnMainThread(__func__);
    for (const AutomationAction& action : schedule.actions) {
        if (action.immediate) {
            AutomationHookRunner::run(*this, action);
        } else if (action.kind == Kind::TrackScript) {
            std::weak_ptr<PlayerCoreInner> weak = weak_from_this();
            platform::postToMainAfter(action.at, [weak, step = action.step] {
                if (auto self = weak.lock()) AutomationHookRunner::trackScriptStep(*self, step);
            });
        } else {
            // The action is captured by copy, since the schedule may be a temporary that is gone
            // before the time comes.
            platform::postToMainAfter(action.at, [self = shared_from_this(), action] {
                AutomationHookRunner::run(*self, action);
            });
        }
    }
    for (const AutomationTimer& plan : schedule.timers) {
        auto timer = platform::DispatchTimer::create(platform::mainQueue());
        // Shared because the handler is not a mutable lambda and could not count in a captured
        // int.
        auto nextTick = std::make_shared<int>(0);
        // The handler holds its timer and the core; cancelling after the last
        // tick drops the handler and with it both.
        timer->setEventHandler([self = shared_from_this(), timer, plan, nextTick] {
            // Covers a plan with no ticks, whose first firing does nothing but cancel.
            if (*nextTick >= plan.ticks) {
                timer->cancel();
                return;
            }
            // Ticks count from zero: a plan of 5 runs 0 to 4.
            const int tick = (*nextTick)++;
            AutomationHookRunner::timerTick(*self, plan, tick);
            // Cancels with the last tick instead of one period later, so the core is not held
            // longer than the plan needs.
            if (tick >= plan.ticks - 1) timer->cancel();
        });
        timer->schedule(plan.firstAt, plan.period, kTimerLeeway);
        timer->resume();
    }
    if (schedule.uiSeekDriver) AutomationHookRunner::startUiSeekDriver(*this);
}

}  // namespace qx

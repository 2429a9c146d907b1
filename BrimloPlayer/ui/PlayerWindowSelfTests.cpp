/*
 * Plays scripted pointer input into the control bar and logs what comes back.
 * requestsFromEnvironment reads which scripts are wanted, and start turns each into delayed steps
 * through after, or into a repeating timer that runs simulationTick. The steps call the same
 * closures the bar's own actions hold, and do nothing without a bar or a known duration. Pending
 * steps hold this object weakly, so they lapse when it is destroyed.
 */
#include "ui/PlayerWindowSelfTests.hpp"

#include "controls/QXChromeView.hpp"

#include "platform/Env.hpp"
#include "platform/Log.hpp"

#include <chrono>
#include <cmath>

namespace {

// Seconds counted from start. The query comes 3 s after the request, which leaves time for a
// preview to be made.
constexpr double kHoverRequestAt = 3.0;
constexpr double kHoverQueryAt = 6.0;
constexpr double kSeekClickAt = 2.0;
constexpr double kSeekClickHold = 0.12;
// The click is released at 2.0 + 0.12 = 2.12 s, well before the drag begins, so the two gestures
// never overlap.
constexpr double kSeekDragAt = 4.5;
constexpr int kSeekDragSteps = 6;
constexpr double kSeekDragStepSpacing = 0.06;
// Counted from the drag's start, and must stay above kSeekDragSteps * kSeekDragStepSpacing, 6 *
// 0.06 = 0.36 s, or the release would come before the last move.
constexpr double kSeekDragHold = 0.45;
constexpr double kSimulationStart = 1.0;

std::chrono::microseconds micros(double seconds) {
    return std::chrono::microseconds(static_cast<std::int64_t>(std::llround(seconds * 1e6)));
}

}  // namespace

PlayerWindowSelfTests::Requests PlayerWindowSelfTests::requestsFromEnvironment() {
    Requests requests;
    // Like every automation hook, none of them acts outside automation mode.
    if (!platform::log::automationEnabled()) return requests;
    requests.hover = platform::env::present("QX_UI_HOVERTEST");
    requests.seek = platform::env::present("QX_UI_SEEKTEST");
    requests.timeline = timelineSimulationFrom(true, platform::env::value("QX_UI_TLSIM"));
    return requests;
}

std::shared_ptr<PlayerWindowSelfTests> PlayerWindowSelfTests::create(Environment environment) {
    return std::shared_ptr<PlayerWindowSelfTests>(new PlayerWindowSelfTests(std::move(environment)));
}

PlayerWindowSelfTests::~PlayerWindowSelfTests() {
    if (simulationTimer_) simulationTimer_->park();
}

void PlayerWindowSelfTests::after(double seconds, std::function<void(PlayerWindowSelfTests&)> step) {
    // Without an executor the step is dropped silently. The step is handed the live object, so the
    // lambdas passed in need not capture it.
    if (!env_.executor) return;
    std::weak_ptr<PlayerWindowSelfTests> weak = weak_from_this();
    env_.executor->postAfter(micros(seconds), [weak, step = std::move(step)] {
        if (auto self = weak.lock()) step(*self);
    });
}

void PlayerWindowSelfTests::start(const Requests& requests) {
    if (requests.hover) {
        after(kHoverRequestAt, [](PlayerWindowSelfTests& self) { self.hoverRequestStep(); });
        after(kHoverQueryAt, [](PlayerWindowSelfTests& self) { self.hoverQueryStep(); });
    }
    if (requests.seek) {
        after(kSeekClickAt, [](PlayerWindowSelfTests& self) { self.seekClickStep(); });
        after(kSeekDragAt, [](PlayerWindowSelfTests& self) { self.seekDragStep(); });
    }
    if (requests.timeline && env_.executor) {
        simulation_.emplace(*requests.timeline);
        std::weak_ptr<PlayerWindowSelfTests> weak = weak_from_this();
        // A second start replaces the simulation and begins it afresh; the earlier timer is parked
        // before it is replaced.
        if (simulationTimer_) simulationTimer_->park();
        simulationTimer_ = env_.executor->createTimer([weak] {
            if (auto self = weak.lock()) self->simulationTick();
        });
        // Rounded to whole milliseconds: 16.6 becomes 17.
        const auto interval = std::chrono::milliseconds(std::llround(requests.timeline->intervalMilliseconds));
        simulationTimer_->arm(micros(kSimulationStart), interval, std::chrono::milliseconds(1));
    }
}

// ---- Hover script ----------------------------------------------------------------

void PlayerWindowSelfTests::hoverRequestStep() {
    const double d = duration();
    // Written as a negation so that NaN is refused along with 0 and negative durations.
    if (!(d > 0)) return;
    platform::log::printf("[UITest] 模拟悬停预览请求 60%% (%.2fs)", 0.6 * d);
    QXChromeView* chrome = bar();
    if (chrome && chrome->actions.onHoverPreviewRequest) chrome->actions.onHoverPreviewRequest(0.6 * d);
}

void PlayerWindowSelfTests::hoverQueryStep() {
    const double d = duration();
    if (!(d > 0)) return;
    // 0.6 is the position hoverRequestStep asked for; this script requested none of the others, so
    // they show what the provider answers unasked.
    for (const double r : {0.1, 0.35, 0.6, 0.9}) {
        QXChromeView* chrome = bar();
        std::optional<std::pair<std::shared_ptr<const PresentedImage>, bool>> found;
        if (chrome && chrome->actions.previewImageProvider) found = chrome->actions.previewImageProvider(r * d);
        if (found && found->first) {
            platform::log::printf("[UITest] 预览查询 %.0f%%: %dx%d exact=%s", r * 100, found->first->width,
                                  found->first->height, found->second ? "true" : "false");
        } else {
            // No bar, no provider, no answer and an empty image all log the same nil.
            platform::log::printf("[UITest] 预览查询 %.0f%%: nil", r * 100);
        }
    }
}

// ---- Seek script ----------------------------------------------------------------

void PlayerWindowSelfTests::seekClickStep() {
    const double d = duration();
    QXChromeView* chrome = bar();
    if (!(d > 0) || !chrome) return;
    platform::log::printf("[UITest] 模拟点击进度条 60%%");
    if (chrome->actions.onScrubBegan) chrome->actions.onScrubBegan(0.6 * d);
    after(kSeekClickHold, [](PlayerWindowSelfTests& self) {
        QXChromeView* c = self.bar();
        // Bar and duration are read again at the release, unlike in the drag: a bar installed
        // during the hold receives the end, and the target follows the duration of that moment.
        if (c && c->actions.onScrubEnded) c->actions.onScrubEnded(0.6 * self.duration(), false);
    });
}

void PlayerWindowSelfTests::seekDragStep() {
    const double d = duration();
    QXChromeView* chrome = bar();
    if (!(d > 0) || !chrome) return;
    platform::log::printf("[UITest] 模拟拖动进度条 30%% → 70%%");
    if (chrome->actions.onScrubBegan) chrome->actions.onScrubBegan(0.3 * d);
    // The bar of the step's start, held weakly: a bar gone meanwhile gets nothing.
    std::weak_ptr<QXChromeView> weakBar = std::static_pointer_cast<QXChromeView>(chrome->shared_from_this());
    for (int i = 1; i <= kSeekDragSteps; ++i) {
        // Step 1 lands at about 0.367 and step 6 at 0.7, the point where the release ends the
        // drag. The duration is captured once, so all points share one scale.
        const double r = 0.3 + i * 0.4 / kSeekDragSteps;
        after(i * kSeekDragStepSpacing, [weakBar, r, d](PlayerWindowSelfTests&) {
            auto c = weakBar.lock();
            if (c && c->actions.onScrubCoarse) c->actions.onScrubCoarse(r * d);
        });
    }
    after(kSeekDragHold, [weakBar, d](PlayerWindowSelfTests&) {
        auto c = weakBar.lock();
        if (c && c->actions.onScrubEnded) c->actions.onScrubEnded(0.7 * d, true);
    });
}

// ---- Timeline simulation -----------------------------------------------------------

bool PlayerWindowSelfTests::simulationTick() {
    QXChromeView* chrome = bar();
    // Checked before nextTick, so the simulation does not advance while there is no bar and goes
    // on from the same step later.
    if (!simulation_ || !chrome) return false;
    // One tick may yield several steps; they are delivered in order.
    for (const TimelineSimulation::Step& step : simulation_->nextTick())
        chrome->simulatePointer(static_cast<int>(step.pointer), step.ratio);
    return true;
}

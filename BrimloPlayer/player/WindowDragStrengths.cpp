/*
 * Turns the motion of a dragged window into two eased strengths and hands them to a callback. A
 * press accepted by begin() records where the window stands and starts the display link, whose
 * ticks compare the current origin with that record, poll the button and move both strengths
 * towards one shared target of 0 or 1. Output passes through one function that drops repeats and
 * remembers the last non-zero value, so that stop() or the end of a fade can clear it. The parser
 * of the test setting at the end shares none of this state.
 */
#include "player/WindowDragStrengths.hpp"

#include "platform/Env.hpp"
#include "platform/Log.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace {

// A full rise of either strength takes 0.05 s; a full fall of the blur 0.25 s,
// of the colour 0.2 s.
constexpr double kRiseSeconds = 0.05;
constexpr double kBlurFallPerSecond = 4.0;
constexpr double kColorFallSeconds = 0.2;
// A tick's step is measured from the previous tick, within these bounds: a
// hitch moves the strengths by one 0.05 s step at most.
constexpr double kMinStepSeconds = 1.0 / 240.0;
constexpr double kMaxStepSeconds = 0.05;
constexpr double kFirstStepSeconds = 1.0 / 60.0;

// Flat at both ends, so the effect starts and settles softly: 0.25 gives 0.15625, 0.5 gives 0.5.
double smoothstep(double s) { return s * s * (3 - 2 * s); }

// Clamping at the target lets a strength land on exactly 0 or 1, which the end-of-fade test in
// tick() relies on.
double approach(double value, double target, double up, double down) {
    if (value < target) return std::min(target, value + up);
    if (value > target) return std::max(target, value - down);
    return value;
}

}  // namespace

// Ownership must be shared from the start, because startLink() takes a weak pointer to the object.
std::shared_ptr<WindowDragStrengths> WindowDragStrengths::create(Environment environment) {
    return std::shared_ptr<WindowDragStrengths>(new WindowDragStrengths(std::move(environment)));
}

WindowDragStrengths::~WindowDragStrengths() {
    if (link_) link_->invalidate();
}

bool WindowDragStrengths::enabledFrom(const std::optional<std::string>& value) { return !(value && *value == "0"); }

bool WindowDragStrengths::enabled() {
    static const bool value = enabledFrom(platform::env::value("QX_DRAGFX"));
    return value;
}

bool WindowDragStrengths::begin(int clickCount, DragEffectPoint pressPoint) {
    if (!enabled()) return false;
    const std::optional<DragEffectPoint> origin = env_.windowOrigin ? env_.windowOrigin() : std::nullopt;
    if (!origin) return false;
    if (clickCount > 1 || (env_.fullScreen && env_.fullScreen())) {
        tracking_ = false;
        target_ = 0;
        return false;
    }
    anchorPt_ = pressPoint;
    downOrigin_ = *origin;
    tracking_ = true;
    moved_ = false;
    // A press during a fade keeps the current strengths, which go on falling until the window
    // moves.
    target_ = 0;
    startLink();
    return true;
}

void WindowDragStrengths::startLink() {
    if (link_ || !env_.makeLink) return;
    lastTick_ = 0;
    // A strong pointer in the callback could form a cycle through the link this object owns.
    std::weak_ptr<WindowDragStrengths> weak = weak_from_this();
    link_ = env_.makeLink([weak](const platform::DisplayLinkTick& t) {
        if (auto self = weak.lock()) self->tick(t.timestampSeconds());
    });
    if (link_) link_->setPaused(false);
}

void WindowDragStrengths::tick(double now) {
    const std::optional<DragEffectPoint> origin = env_.windowOrigin ? env_.windowOrigin() : std::nullopt;
    if (!origin) {
        stop();
        return;
    }
    const double dt = lastTick_ > 0 ? std::clamp(now - lastTick_, kMinStepSeconds, kMaxStepSeconds) : kFirstStepSeconds;
    lastTick_ = now;
    const double scale = env_.scale ? env_.scale() : 1.0;
    const DragEffectPoint anchor{anchorPt_.x * scale, anchorPt_.y * scale};

    if (tracking_) {
        const bool fullScreen = env_.fullScreen && env_.fullScreen();
        if (fullScreen) {
            tracking_ = false;
            target_ = 0;
        } else {
            if (!moved_ && *origin != downOrigin_) {
                moved_ = true;
                target_ = 1;
                if (platform::log::debugEnabled())
                    platform::log::debug("[DragFx] 拖动开始 锚点=(%.0f,%.0f)px", anchor.x, anchor.y);
            }
            // A missing callback counts as a released button, so the effect cannot stay on without
            // one.
            if (!(env_.leftButtonHeld && env_.leftButtonHeld())) {
                tracking_ = false;
                target_ = 0;
                if (moved_ && platform::log::debugEnabled()) platform::log::debug("[DragFx] 松开");
            }
        }
    }

    // With ticks 1/60 s apart the rise adds 1/3 and takes three ticks, while the blur falls by
    // 1/15 and the colour by 1/12 a tick.
    const double rise = dt / kRiseSeconds;
    strength_ = approach(strength_, target_, rise, kBlurFallPerSecond * dt);
    colorStrength_ = approach(colorStrength_, target_, rise, dt / kColorFallSeconds);

    if (target_ == 0 && strength_ <= 0 && colorStrength_ <= 0) {
        if (lastApplied_) output(0, 0, anchor);
        // A press without movement keeps the link, since the window may still start to move.
        if (!tracking_) stop();
        return;
    }
    const auto blur = static_cast<float>(smoothstep(strength_));
    const auto color = static_cast<float>(smoothstep(colorStrength_));
    if (blur <= 0 && color <= 0 && !lastApplied_) return;
    output(blur, color, anchor);
}

void WindowDragStrengths::output(float blur, float color, DragEffectPoint anchor) {
    const Applied triple{blur, color, anchor};
    if (lastApplied_ && *lastApplied_ == triple) return;
    if (apply) apply(blur, color, anchor);
    if (blur > 0 || color > 0) lastApplied_ = triple;
    else lastApplied_.reset();
}

void WindowDragStrengths::stop() {
    if (link_) {
        link_->invalidate();
        link_.reset();
    }
    tracking_ = false;
    moved_ = false;
    target_ = 0;
    strength_ = 0;
    colorStrength_ = 0;
    // The other state is already reset when apply runs. The zero goes to the last anchor, and a
    // second stop() sends nothing.
    if (lastApplied_) output(0, 0, lastApplied_->anchor);
}

std::optional<DragEffectTestSetting> dragEffectTestSettingFrom(const std::optional<std::string>& value) {
    if (!value || value->empty()) return std::nullopt;
    std::vector<double> numbers;
    std::size_t start = 0;
    while (start <= value->size()) {
        std::size_t end = value->find(',', start);
        if (end == std::string::npos) end = value->size();
        const char* first = value->data() + start;
        const char* last = value->data() + end;
        double number = 0;
        const auto [ptr, ec] = std::from_chars(first, last, number);
        // A field counts only when it is read to its end, so a leading space or a stray letter
        // drops it: "0.2,x,0.3" leaves two numbers and sets the anchor.
        if (first != last && ec == std::errc() && ptr == last && std::isfinite(number)) numbers.push_back(number);
        start = end + 1;
    }
    DragEffectTestSetting setting;
    if (numbers.size() == 2 || numbers.size() == 4) setting.anchorFraction = {numbers[0], numbers[1]};
    if (numbers.size() == 4) {
        setting.blur = static_cast<float>(numbers[2]);
        setting.color = static_cast<float>(numbers[3]);
    }
    return setting;
}

/*
 * Turns the chip's state into lamp frames. The control bar enters through apply, which starts the
 * colour fade and updates the model; the chip's hover handlers change the model themselves. Both
 * then call refresh, which draws once and lets the display link run only if something still moves
 * and the lamp can be seen. From there each tick draws a frame, until model and fade are finished
 * and it pauses the link. rest ends all motion at once for a chip that is hidden or has left its
 * host.
 */
#include "controls/QXChipLampDriver.hpp"

#include "controls/ControlBarDrawing.hpp"
#include "platform/ui/InterfaceSettings.hpp"
#include "platform/ui/ViewHost.hpp"

#include <cmath>

using namespace platform::ui;

std::vector<double> mixComponents(const std::vector<double>& from, const std::vector<double>& to, double fraction) {
    if (from.size() != to.size()) return to;
    std::vector<double> out(to.size());
    for (std::size_t i = 0; i < to.size(); ++i) out[i] = from[i] + fraction * (to[i] - from[i]);
    return out;
}

namespace {
// The display link's target: reaches the driver weakly, so a link never keeps
// a driver alive; a step for a driver that is gone invalidates the link.
struct QXChipLampLinkProxy {
    std::weak_ptr<QXChipLampDriver> driver;
    std::weak_ptr<platform::DisplayLink> link;
    void tick() const {
        // The locked pointer also keeps the driver alive until its step is over.
        if (auto d = driver.lock()) {
            d->tick();
        } else if (auto l = link.lock()) {
            l->invalidate();
        }
    }
};

// Takes exactly four finite components. For anything else the result is empty and draw leaves the
// layer's colour as it was.
std::optional<Color> colourFrom(const std::vector<double>& c) {
    if (c.size() != 4) return std::nullopt;
    for (double v : c)
        if (!std::isfinite(v)) return std::nullopt;
    return Color::rgb(c[0], c[1], c[2], c[3]).clamped();
}
}  // namespace

std::shared_ptr<QXChipLampDriver> QXChipLampDriver::make(QXChipLampModel::Kind kind, View& host) {
    return std::shared_ptr<QXChipLampDriver>(new QXChipLampDriver(kind, host));
}

QXChipLampDriver::QXChipLampDriver(QXChipLampModel::Kind kind, View& host)
    : layer_(QXChipLampLayer::make()), model_(kind), host_(host.weak_from_this()) {
    layer_->kind = kind;
    layer_->setBounds({0, 0, 34, 34});
    layer_->setContentsScale(host.backingScaleFactor());
    model_.reduceMotion = InterfaceSettings::reduceMotion();
    // draw and not refresh: the link's proxy needs weak_from_this, which is still empty inside the
    // constructor.
    draw(currentMediaTime());
}

QXChipLampDriver::~QXChipLampDriver() {
    if (link_) link_->invalidate();
}

std::vector<double> QXChipLampDriver::colorAt(double t) const { return mixComponents(colorFrom_, colorTo_, colorMix_.value(t)); }

bool QXChipLampDriver::crossFadeRunning(double t) const { return colorMix_.duration > 0 && t - colorMix_.start < colorMix_.duration; }

void QXChipLampDriver::apply(bool on, bool enabled, const OptionalColor& colour, bool visible, bool animated) {
    const double now = currentMediaTime();
    model_.reduceMotion = InterfaceSettings::reduceMotion();
    {
        TransactionScope quiet(true);
        layer_->setHidden(!visible);
    }
    layer_->enabledLook = enabled || model_.kind == QXChipLampModel::Kind::orbit;
    // Without a colour the lamp is white at 0.32 opacity.
    std::vector<double> target{1, 1, 1, 0.32};
    if (auto c = rgbaComponents(colour)) target.assign(c->begin(), c->end());
    // Compared with the fade's target, not the colour on screen, so repeated calls with the same
    // colour let a running fade go on.
    if (target != colorTo_) {
        // The blend on screen must be read before target and tween are replaced, since colorAt
        // uses both. An opacity fade from 0.32 to 1 interrupted halfway goes on from 0.66.
        colorFrom_ = colorAt(now);
        colorTo_ = target;
        colorMix_ = {0, 1, now, animated && !model_.reduceMotion ? kColorFadeSeconds : 0, QXLampTween::Curve::easeInOut};
    }
    const bool live = visible && animated;
    if (on && !model_.isOn) {
        model_.isOn = true;
        model_.isEnabled = enabled;
        // A lamp turned on while disabled, hidden or not animated gets no pulse, so none is left
        // over to play later.
        if (!(enabled && live)) {
            model_.pulseUntil = QXChipLampModel::kNoPulse;
        } else if (!model_.isHovered && !model_.reduceMotion && model_.kind == QXChipLampModel::Kind::orbit) {
            // Turning on swells and spins the orbit for a moment before it settles.
            model_.pulseUntil = now + kPulseSeconds;
        }
        model_.update(false, model_.hasPulse(), now);
    } else if (!on && model_.isOn) {
        model_.isOn = false;
        model_.isEnabled = enabled;
        model_.pulseUntil = QXChipLampModel::kNoPulse;
        model_.update(false, false, now);
    } else {
        const bool enabledChanged = model_.isEnabled != enabled;
        model_.isOn = on;
        model_.isEnabled = enabled;
        // A pulse under way outlasts repeated calls as long as the lamp stays on, enabled, visible
        // and animated.
        if (!(model_.isOn && live && enabled)) model_.pulseUntil = QXChipLampModel::kNoPulse;
        // This runs on every render, so the model is updated only if the enabled state really
        // changed.
        if (enabledChanged) model_.update(false, false, now);
    }
    if (!live) model_.settle(now);
    refresh(now);
}

void QXChipLampDriver::draw(double t) {
    const QXChipLampModel::Frame frame = model_.frame(t);
    const std::vector<double> colour = colorAt(t);
    // Frame and colour must both match to skip: during a colour fade the frame can stand still
    // while the colour changes.
    if (lastDrawn_ && *lastDrawn_ == frame && lastDrawnColor_ == colour) return;
    lastDrawn_ = frame;
    lastDrawnColor_ = colour;
    layer_->state = frame;
    if (auto ball = colourFrom(colour)) layer_->ballColor = *ball;
    // The trail takes the fade's target at once; only the ball shows the blend.
    if (auto trail = colourFrom(colorTo_)) layer_->trailColor = *trail;
    layer_->setNeedsDisplay();
}

void QXChipLampDriver::refresh(double t) {
    draw(t);
    const bool animating = !model_.isIdle(t) || crossFadeRunning(t);
    auto host = host_.lock();
    if (animating && !layer_->isHidden() && host && host->isInHost()) {
        // The link is made on first need, because it comes from the host and the chip may not have
        // had one earlier.
        if (!link_) {
            auto proxy = std::make_shared<QXChipLampLinkProxy>();
            proxy->driver = weak_from_this();
            link_ = host->host()->makeDisplayLink([proxy](const platform::DisplayLinkTick&) { proxy->tick(); });
            // Can only be set once the link exists. It is weak because the link's callback holds
            // the proxy, and a strong pointer back would keep both alive for good.
            proxy->link = link_;
        }
        if (link_) link_->setPaused(false);
        return;
    }
    if (link_) link_->setPaused(true);
}

void QXChipLampDriver::tick() {
    const double now = currentMediaTime();
    auto host = host_.lock();
    // refresh checks only the layer's own hidden flag and the host; a hidden ancestor is noticed
    // here, and the link stops with this step.
    if (!host || host->isHiddenOrHasHiddenAncestor() || !host->isInHost()) {
        rest();
        return;
    }
    if (model_.isHovered && !host->host()->isApplicationActive()) {
        // The pointer's leave is not reported while another application is
        // active: drop the hover at once, without a transition.
        model_.isHovered = false;
        model_.pulseUntil = QXChipLampModel::kNoPulse;
        model_.update(false, false, now);
        model_.settle(now);
    }
    draw(now);
    // Checked after drawing, so the final frame is on screen before the link pauses.
    if (model_.isIdle(now) && !crossFadeRunning(now) && link_) link_->setPaused(true);
}

void QXChipLampDriver::rest() {
    const double now = currentMediaTime();
    model_.isHovered = false;
    model_.pulseUntil = QXChipLampModel::kNoPulse;
    model_.update(false, false, now);
    model_.settle(now);
    // With equal ends and no duration the fade counts as finished and colorAt gives the target
    // colour.
    colorMix_.from = colorMix_.to;
    colorMix_.duration = 0;
    if (link_) link_->setPaused(true);
    draw(now);
}

/*
 * Draws a seekable timeline and turns pointer input into hover and scrub callbacks. The mouse
 * handlers reduce each event to an x position and pass it to the pointer methods, which update the
 * hover, drag and bulge state, redraw, and then report. Drawing takes one of two routes: the
 * view's own shape layers, or a dust host that replaces them while dust_ is set. redraw is where
 * the routes part, so state changes go through it whichever is in use. The bulge centre must be
 * set before a redraw that should show it.
 */
#include "controls/QXProgressView.hpp"

#include "controls/ControlBarPalette.hpp"
#include "controls/QXDustRenderer.hpp"
#include "player/TimelineStyle.hpp"
#include "platform/ui/InterfaceSettings.hpp"
#include "platform/ui/Transaction.hpp"
#include "platform/ui/ViewHost.hpp"

#include <algorithm>
#include <cmath>

using namespace platform::ui;

namespace {
// The track is 4 points thick at rest and 7 under the pointer.
constexpr double kThinHalf = 2;
constexpr double kThickHalf = 3.5;
// The bulge: a Gaussian bump of this width and height, cut off at three widths.
constexpr double kBulgeWidth = 15;
constexpr double kBulgeHeight = 5;
constexpr double kKnobSide = 15;
// The pointer must travel this far from the press before a drag counts.
constexpr double kDragDeadZone = 3;
constexpr std::size_t kSamples = 128;
constexpr TimingFunction kKnobCurve{0.2, 0.9, 0.25, 1.0};
// Tracking-area options: entered and exited, moved, always active, in the visible rect.
constexpr unsigned kTrackOptions = tracking::mouseEnteredAndExited | tracking::mouseMoved | tracking::activeAlways |
                                   tracking::inVisibleRect;
static_assert(kTrackOptions == 0x283);

std::shared_ptr<Layer> quietLayer(LayerKind kind) {
    auto l = Layer::make(kind);
    // With these actions off, a property change shows at once and only the animations added
    // explicitly below are seen.
    l->disableActions({"bounds", "position", "transform", "hidden", "backgroundColor", "path"});
    return l;
}

// NaN and both infinities give 0, so even positive infinity does not become 1.
double clamp01(double v) { return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0; }
}  // namespace

// Turns the snapshot's microsecond spans into bands in seconds, for example 2,500,000 to 2.5. From
// the main records only kinds 2 and 3 are taken; pending records are taken whatever their kind. A
// null snapshot gives no bands.
std::vector<QXDamageBand> damageBandsFromSnapshot(const QXDamageSnapshot* snapshot) {
    std::vector<QXDamageBand> bands;
    if (!snapshot) return bands;
    auto seconds = [](std::int64_t us) { return static_cast<double>(us) / 1'000'000.0; };
    const auto& main = snapshot->main();
    for (std::size_t i = 0; i < QXDamageSnapshot::recordCount(main); ++i) {
        const QXDamageSpanRecord r = QXDamageSnapshot::record(main, i);
        if (r.kind == 2) bands.push_back({QXDamageBand::kPartial, seconds(r.startUs), seconds(r.endUs)});
        else if (r.kind == 3) bands.push_back({QXDamageBand::kNone, seconds(r.startUs), seconds(r.endUs)});
    }
    const auto& pending = snapshot->pending();
    for (std::size_t i = 0; i < QXDamageSnapshot::recordCount(pending); ++i) {
        const QXDamageSpanRecord r = QXDamageSnapshot::record(pending, i);
        bands.push_back({QXDamageBand::kPending, seconds(r.startUs), seconds(r.endUs)});
    }
    return bands;
}

QXProgressView::QXProgressView()
    : remainLayer_(quietLayer(LayerKind::shape)), fillLayer_(quietLayer(LayerKind::shape)),
      knobLayer_(quietLayer(LayerKind::plain)), damagePartialLayer_(quietLayer(LayerKind::shape)),
      damageNoneLayer_(quietLayer(LayerKind::shape)), damagePendingLayer_(quietLayer(LayerKind::shape)) {
    identifier = "progress";
    remainLayer_->name = "remain";
    fillLayer_->name = "fill";
    knobLayer_->name = "knob";
    damagePartialLayer_->name = "damagePartial";
    damageNoneLayer_->name = "damageNone";
    damagePendingLayer_->name = "damagePending";
    remainLayer_->setFillColor(ControlBarPalette::trackRemain());
    fillLayer_->setFillColor(Color::white());
    damagePartialLayer_->setFillColor(ControlBarPalette::damagePartial());
    damageNoneLayer_->setFillColor(ControlBarPalette::damageNone());
    damagePendingLayer_->setFillColor(ControlBarPalette::damagePending());
    knobLayer_->setBackgroundColor(Color::white());
    knobLayer_->setBounds({0, 0, kKnobSide, kKnobSide});
    knobLayer_->setCornerRadius(kKnobSide / 2);
    // At this scale the 15-point knob is 0.015 points wide and so invisible; animateKnob uses the
    // same value for rest.
    knobLayer_->setTransform(Transform::makeScale(0.001));
    // Later layers lie on top: the damage bands cover the track, with pending lowest and none
    // highest, and the knob covers them all.
    for (const auto& l : {remainLayer_, fillLayer_, damagePendingLayer_, damagePartialLayer_, damageNoneLayer_, knobLayer_})
        layer().addSublayer(l);

    bulgeEnabled_ = timelineStyleSetting() == QXTimelineStyle::tide;
    setParticlesEnabled(particleTimelineEnabled());
    // With particles off, the call above finds no dust host to remove and draws nothing, so the
    // first drawing is asked for here.
    if (!dust_) redraw(false, 0);
}

void QXProgressView::setDamageBands(std::vector<QXDamageBand> bands, double durationSeconds) {
    // Unchanged bands and duration cause no redraw, so callers may pass the same data repeatedly.
    if (bands == damageBands_ && durationSeconds == damageDuration_) return;
    damageBands_ = std::move(bands);
    damageDuration_ = durationSeconds;
    if (dust_) {
        dust_->setDamageBands(damageBands_, damageDuration_);
        return;
    }
    redraw(false, 0);
}

void QXProgressView::setBulgeEnabled(bool enabled) {
    bulgeEnabled_ = enabled;
    redraw(false, 0);
}

// Switches between the two drawing routes; asking for the current one does nothing.
void QXProgressView::setParticlesEnabled(bool enabled) {
    const std::shared_ptr<Layer> own[] = {remainLayer_, fillLayer_, damagePendingLayer_, damagePartialLayer_,
                                          damageNoneLayer_, knobLayer_};
    if (enabled && !dust_) {
        dust_ = QXDustHost::make();
        // The view is owned by a shared pointer from creation on only when
        // made through make_shared; before that the host learns it at the
        // first move into a host.
        if (auto self = weak_from_this().lock()) dust_->setView(self);
        {
            TransactionScope scope(true);
            layer().addSublayer(dust_->layer());
            for (const auto& l : own) l->setHidden(true);
        }
        // The new host starts empty, so it gets the bands stored so far.
        dust_->setDamageBands(damageBands_, damageDuration_);
        dustRenderer_ = QXDustRenderer::attach(dust_);
        // A view without a width skips this; layout sends the bounds and the split once it has a
        // size.
        if (width() > 0) {
            dust_->setBounds(bounds(), backingScaleFactor());
            pushSplit();
        }
    } else if (!enabled && dust_) {
        dust_->setVisible(false);
        dust_->detach();
        {
            TransactionScope scope(true);
            dust_->layer()->removeFromSuperlayer();
            for (const auto& l : own) l->setHidden(false);
        }
        // The host must be gone before redraw, which would otherwise only push the split. That
        // redraw also brings the view's own paths up to date, since they were not maintained while
        // dust was shown.
        dust_.reset();
        dustRenderer_.reset();
        redraw(false, 0);
    }
}

// Needs dust_ to be set; the callers check it.
void QXProgressView::pushSplit() {
    const float split = static_cast<float>(width() * value);
    dust_->setPlayhead(split);
}

// Builds the closed outline of the track between x0 and x1, with half thickness c. It samples 129
// half heights into pathPoints_, then walks one edge forward and the other back. That buffer is
// shared scratch space, overwritten by each call.
Path QXProgressView::trackPath(double x0, double x1, double c) {
    const double W = std::max(width(), 1.0);
    const double midY = bounds().size.height / 2;
    for (std::size_t i = 0; i <= kSamples; ++i) {
        const double h = x0 + (x1 - x0) * static_cast<double>(i) / kSamples;
        double l = c;
        if (bulgeEnabled_ && bulgeCenter_) {
            const double m = (h - *bulgeCenter_) / kBulgeWidth;
            // With c = 3.5 and full amplitude the half height is 8.5 at the centre and about 6.53
            // at 15 points away. At the cut-off of 45 points the bump is down to about 0.06, so
            // the step there is hardly visible.
            if (std::fabs(m) < 3) l = c + std::exp(-m * m / 2) * ampScale_ * kBulgeHeight;
        }
        double d = -1;
        // The round caps belong to the ends of the view, not to x0 and x1, so fill and remainder
        // meet at the split with straight edges.
        if (h < c) d = c - h;
        else if (h > W - c) d = h - (W - c);
        // Scales the height along a circle. With c = 2, a sample 1 point from the end has d = 1
        // and keeps √0.75 ≈ 0.87 of its height; at the very end it is 0.
        if (d >= 0 && c > 0) l *= std::sqrt(std::max(0.0, 1 - (d / c) * (d / c)));
        pathPoints_[i] = {h, l};
    }
    Path path;
    for (std::size_t i = 0; i <= kSamples; ++i) {
        const Point p{pathPoints_[i].x, midY + pathPoints_[i].y};
        if (i == 0) path.moveTo(p);
        else path.lineTo(p);
    }
    for (std::size_t i = kSamples + 1; i-- > 0;) path.lineTo({pathPoints_[i].x, midY - pathPoints_[i].y});
    path.close();
    return path;
}

void QXProgressView::buildDamagePaths(double c) {
    // This array and the next are paired by index, so their order must stay the same.
    const std::shared_ptr<Layer> layers[] = {damagePartialLayer_, damageNoneLayer_, damagePendingLayer_};
    const std::int32_t classes[] = {QXDamageBand::kPartial, QXDamageBand::kNone, QXDamageBand::kPending};
    const double midY = bounds().size.height / 2;
    for (int k = 0; k < 3; ++k) {
        Path path;
        if (!damageBands_.empty() && damageDuration_ > 0) {
            const double W = std::max(width(), 1.0);
            for (const QXDamageBand& band : damageBands_) {
                if (band.cls != classes[k]) continue;
                // On a 400-point track and a duration of 100 s, a band from 10 to 12.5 s runs from
                // 40 to 50.
                const double left = std::clamp(W * band.from / damageDuration_, 0.0, W);
                const double right = std::min(W * band.until / damageDuration_, W);
                // Drops bands that lie wholly outside the track or are empty. Written as a
                // negation, the test also drops a band whose end is NaN.
                if (!(right >= 0 && left < right)) continue;
                // Very short bands are widened to 1 point so that they remain visible.
                path.addRect({left, midY - c, std::max(right - left, 1.0), 2 * c});
            }
        }
        // Setting no path clears whatever an earlier call had drawn for this class.
        if (path.isEmpty()) layers[k]->setPath(std::nullopt);
        else layers[k]->setPath(path);
    }
}

// A positive duration glides the outlines to their new form. With zero, removeLiquid decides
// whether a running glide is cut off or left to finish. Nothing is drawn without a width, and with
// dust only the split is passed on.
void QXProgressView::redraw(bool removeLiquid, double duration) {
    if (!(width() > 0)) return;
    if (dust_) {
        pushSplit();
        return;
    }
    const double c = hovering_ || dragging_ ? kThickHalf : kThinHalf;
    const double split = width() * value;
    const Path remain = trackPath(split, width(), c);
    const Path fill = trackPath(0, split, c);
    std::optional<Path> remainStart, fillStart;
    if (duration > 0) {
        // Read before the new paths are set, so that a glide started during another one begins at
        // the outline on screen.
        remainStart = remainLayer_->presentation().path;
        fillStart = fillLayer_->presentation().path;
    }
    {
        TransactionScope scope(true);
        remainLayer_->setPath(remain);
        fillLayer_->setPath(fill);
        knobLayer_->setPosition({split, bounds().size.height / 2});
        buildDamagePaths(c);
    }
    if (duration > 0) {
        auto glide = [&](Layer& layer, const std::optional<Path>& from, const Path& to) {
            if (!from) return;
            // Every outline has the same number of points, whatever its length, so the two paths
            // can be blended point by point.
            BasicAnimation a("path");
            a.fromValue = Value{*from};
            a.toValue = Value{to};
            a.duration = duration;
            a.timingFunction = TimingFunction::easeOut();
            layer.addAnimation(a, "liquid");
        };
        glide(*remainLayer_, remainStart, remain);
        glide(*fillLayer_, fillStart, fill);
    } else if (removeLiquid) {
        remainLayer_->removeAnimation("liquid");
        fillLayer_->removeAnimation("liquid");
    }
}

void QXProgressView::animateKnob(double pathDuration) {
    // The knob is 15 points wide while dragged, 12 while hovered and hidden otherwise. Dragging
    // comes first, so it stays full size when the pointer leaves the view.
    const double s = dragging_ ? 1 : hovering_ ? 0.8 : 0.001;
    {
        TransactionScope scope(true);
        knobLayer_->setTransform(Transform::makeScale(s));
    }
    BasicAnimation a("transform");
    a.duration = 0.12;
    a.timingFunction = kKnobCurve;
    knobLayer_->addAnimation(a, "scale");
    redraw(false, pathDuration);
}

// Lets a pressed bulge spring back and tells whether it did. ampScale_ is 1 afterwards in either
// case, so later redraws show the full bulge.
bool QXProgressView::playReleaseWobble() {
    const bool plays = !dust_ && bulgeEnabled_ && ampScale_ != 1 && hovering_ && bulgeCenter_ && width() > 0 &&
                       !InterfaceSettings::reduceMotion();
    if (!plays) {
        ampScale_ = 1;
        return false;
    }
    // The wobble needs hovering_, for which redraw uses the same thickness.
    const double c = kThickHalf;
    const double split = width() * value;
    auto outlines = [&](double amp) {
        // trackPath reads the amplitude from the field, so it is changed for each outline and put
        // back to 1 below.
        ampScale_ = amp;
        return std::pair{trackPath(split, width(), c), trackPath(0, split, c)};
    };
    const auto sunk = outlines(0.5);
    // At the bulge's centre the half heights are 6 sunk, 8.8 overshot and 8.5 at rest.
    const auto over = outlines(1.06);
    const auto rest = outlines(1.0);
    ampScale_ = 1;
    auto wobble = [&](Layer& layer, const Path& sunkPath, const Path& overPath, const Path& restPath) {
        const std::optional<Path> presented = layer.presentation().path;
        // The sunk outline is only a substitute for when the layer presents no path.
        const Path start = presented ? *presented : sunkPath;
        {
            TransactionScope scope(true);
            layer.setPath(restPath);
        }
        KeyframeAnimation a("path");
        a.values = {Value{start}, Value{overPath}, Value{restPath}};
        a.keyTimes = {0, 0.55, 1};
        a.duration = 0.2;
        a.timingFunction = TimingFunction::easeOut();
        layer.addAnimation(a, "liquid");
    };
    wobble(*remainLayer_, sunk.first, over.first, rest.first);
    wobble(*fillLayer_, sunk.second, over.second, rest.second);
    return true;
}

// The lower limit of 1 avoids dividing by zero. On a 400-point view x = 100 gives 0.25, and
// positions beyond the ends give 0 or 1.
double QXProgressView::fractionAt(double x) const { return clamp01(x / std::max(width(), 1.0)); }

bool QXProgressView::pointerInside(double x, double y) const {
    const Rect b = bounds();
    return x >= b.origin.x && x <= b.origin.x + b.size.width && y >= b.origin.y && y <= b.origin.y + b.size.height;
}

void QXProgressView::dustHoverOpen() {
    // bulgeCenter_ is read unchecked, so callers must set it first, as both do.
    if (dust_) dust_->pointerMoved(static_cast<float>(*bulgeCenter_));
}

// ---- Pointer ---------------------------------------------------------------

void QXProgressView::mouseEntered(const MouseEvent& e) {
    const Point p = e.locationIn(*this);
    // The pointer methods receive x only; the height is kept for pointerUp, which must know
    // whether the release was inside the view.
    lastPointerY_ = p.y;
    pointerEntered(p.x);
}
void QXProgressView::mouseExited(const MouseEvent& e) { pointerExited(e.locationIn(*this).x); }
void QXProgressView::mouseMoved(const MouseEvent& e) {
    const Point p = e.locationIn(*this);
    lastPointerY_ = p.y;
    pointerMoved(p.x);
}
void QXProgressView::mouseDown(const MouseEvent& e) {
    const Point p = e.locationIn(*this);
    lastPointerY_ = p.y;
    pointerDown(p.x);
}
void QXProgressView::mouseDragged(const MouseEvent& e) {
    const Point p = e.locationIn(*this);
    lastPointerY_ = p.y;
    pointerDragged(p.x);
}
void QXProgressView::mouseUp(const MouseEvent& e) {
    const Point p = e.locationIn(*this);
    lastPointerY_ = p.y;
    pointerUp(p.x);
}

void QXProgressView::pointerEntered(double x) {
    hovering_ = true;
    bulgeCenter_ = x;
    if (dust_) dust_->hoverStart(static_cast<float>(x));
    animateKnob(0.15);
}

void QXProgressView::pointerMoved(double x) {
    bulgeCenter_ = x;
    dustHoverOpen();
    redraw(false, 0.12);
    if (onHover) onHover(x, fractionAt(x), HoverIntent::moved);
}

void QXProgressView::pointerDown(double x) {
    // As dragging_ is not set, the drags and the release that follow a locked press are ignored
    // too.
    if (interactionLocked) return;
    dragging_ = true;
    moved_ = false;
    downX_ = x;
    value = fractionAt(x);
    bulgeCenter_ = x;
    if (dust_) dust_->press(static_cast<float>(x));
    // Sinks the bulge to half its height while pressed; the release wobble runs only if this was
    // done.
    if (!InterfaceSettings::reduceMotion()) ampScale_ = 0.5;
    animateKnob(0.15);
    if (onBegan) onBegan(value);
    if (onHover) onHover(x, value, HoverIntent::movedNoRequest);
}

void QXProgressView::pointerDragged(double rawX) {
    if (!dragging_) return;
    const double x = std::clamp(rawX, 0.0, std::max(width(), 0.0));
    if (!moved_) {
        // After a press at 100, x = 102 is ignored and 103 starts the drag. From then on moved_
        // skips this test, so coming back to the press point still scrubs.
        if (std::fabs(x - downX_) < kDragDeadZone) return;
        moved_ = true;
    }
    value = fractionAt(x);
    bulgeCenter_ = x;
    dustHoverOpen();
    // Cuts off the glide started by the press, so the track follows the pointer without delay.
    redraw(true, 0);
    if (onScrub) onScrub(value);
    if (onHover) onHover(x, value, HoverIntent::movedNoRequest);
}

void QXProgressView::pointerUp(double rawX) {
    if (!dragging_) return;
    // Cleared before animateKnob, which then picks the hover or rest size.
    dragging_ = false;
    const bool inside = pointerInside(rawX, lastPointerY_) && hovering_;
    // Must come before playReleaseWobble, which needs a bulge centre and so does not play after a
    // release outside.
    if (!inside) bulgeCenter_.reset();
    if (dust_) dust_->endPress(inside);
    // After a wobble the duration must be 0: a glide would use the same animation key and replace
    // it.
    animateKnob(playReleaseWobble() ? 0 : 0.15);
    const double x = std::clamp(rawX, 0.0, std::max(width(), 0.0));
    if (!inside && onHover) onHover(std::nullopt, 0, HoverIntent::moved);
    // moved_ tells the receiver a drag from a plain click. The end of hovering is reported before
    // this call, a commit after it.
    if (onEnded) onEnded(value, moved_);
    if (inside && onHover) onHover(x, fractionAt(x), HoverIntent::commit);
}

void QXProgressView::pointerExited(double) {
    hovering_ = false;
    bulgeCenter_.reset();
    if (dust_) dust_->hoverEnd();
    // During a drag the end of hovering is held back; pointerUp reports it, because hovering_ is
    // then false.
    if (!dragging_ && onHover) onHover(std::nullopt, 0, HoverIntent::moved);
    animateKnob(0.15);
}

// Ends a drag without calling onEnded and leaves value where the drag put it. Outside a drag it
// does nothing.
void QXProgressView::cancelScrub() {
    if (!dragging_) return;
    dragging_ = false;
    moved_ = false;
    // No wobble runs on this route, so the sunk bulge is reset here.
    ampScale_ = 1;
    if (!hovering_) bulgeCenter_.reset();
    if (dust_) dust_->endPress(hovering_);
    animateKnob(0.15);
    if (!hovering_ && onHover) onHover(std::nullopt, 0, HoverIntent::moved);
}

// ---- Geometry and lifecycle -------------------------------------------------

void QXProgressView::updateTrackingAreas() {
    if (trackArea_) removeTrackingArea(trackArea_.get());
    trackArea_ = std::make_shared<TrackingArea>(Rect{}, kTrackOptions, this);
    addTrackingArea(trackArea_);
}

void QXProgressView::setFrame(const Rect& frame) {
    // Compared before the base class stores the new frame; a move without a change of size needs
    // no layout.
    const bool resized = frame.size != this->frame().size;
    View::setFrame(frame);
    if (resized) layout();
}

void QXProgressView::layout() {
    {
        TransactionScope scope(true);
        // The knob is left out because redraw places it by its centre and its size is fixed.
        for (const auto& l : {remainLayer_, fillLayer_, damagePendingLayer_, damagePartialLayer_, damageNoneLayer_})
            l->setFrame(bounds());
    }
    if (dust_) dust_->setBounds(bounds(), backingScaleFactor());
    redraw(false, 0);
}

void QXProgressView::viewDidHide() {
    if (dust_) dust_->setVisible(false);
}

void QXProgressView::viewDidUnhide() {
    if (dust_) {
        dust_->setVisible(true);
        dust_->requestFrame();
    }
}

void QXProgressView::viewDidChangeBackingProperties() {
    const double scale = backingScaleFactor();
    for (const auto& l : {remainLayer_, fillLayer_, damagePendingLayer_, damagePartialLayer_, damageNoneLayer_})
        l->setContentsScale(scale);
    if (dust_) dust_->setBounds(bounds(), scale);
}

void QXProgressView::viewDidMoveToHost() {
    if (dust_) {
        // A view under construction has no owner to lock yet, so a dust host made by the
        // constructor gets its view here.
        if (auto self = weak_from_this().lock()) dust_->setView(self);
        dust_->requestFrame();
    }
}

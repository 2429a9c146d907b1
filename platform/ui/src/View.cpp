/*
 * Implements the view tree: geometry, subviews, hiding, hit testing, tracking areas and layout. A
 * view owns its children and keeps raw back pointers to its superview and host, which are cleared
 * when it is detached or when the superview goes away. Each view also drives one layer, so changes
 * to frame, visibility or order are made on both sides. Entering or leaving a host passes through
 * setHostRecursive, which updates the whole subtree and calls its hooks.
 */
#include "platform/ui/View.hpp"

#include "platform/ui/ViewHost.hpp"

#include <algorithm>

namespace platform::ui {

// A null view stands for the host's own space in the conversion methods.
Point MouseEvent::locationIn(const View& view) const { return view.convertPointFromView(locationInHost, nullptr); }

View::View() : layer_(Layer::make()) {
    // A view's layer follows the view: no implicit animations, anchored at its origin.
    layer_->setImplicitAnimationsEnabled(false);
    // With the anchor at the origin, the layer's position equals the frame's origin, which
    // applyFrameToLayer and toSuperview rely on.
    layer_->setAnchorPoint({0, 0});
}

View::~View() {
    // Children can be held by others and outlive this view, so their back pointers must not be
    // left dangling.
    for (auto& child : subviews_) {
        child->superview_ = nullptr;
        child->setHostRecursive(nullptr);
    }
}

void View::applyFrameToLayer() {
    layer_->setPosition(frame_.origin);
    layer_->setBounds({boundsOrigin_, frame_.size});
}

void View::setFrame(const Rect& frame) {
    if (frame == frame_) return;
    const bool resized = frame.size != frame_.size;
    frame_ = frame;
    applyFrameToLayer();
    // Moving a view without resizing it leaves its own layout valid, but its tracking areas are
    // updated either way.
    if (resized) setNeedsLayout();
    if (host_) updateTrackingAreas();
}

void View::setBoundsOrigin(Point origin) {
    if (origin == boundsOrigin_) return;
    boundsOrigin_ = origin;
    applyFrameToLayer();
}

// Read from right to left: take off the bounds origin, apply the layer's transform, then move to
// the frame's origin. With frame origin (100, 50), bounds origin (0, 20) and no transform, (10,
// 30) becomes (110, 60).
Affine View::toSuperview() const {
    return Affine::translation(frame_.origin.x, frame_.origin.y) * layer_->transform().matrix() *
           Affine::translation(-boundsOrigin_.x, -boundsOrigin_.y);
}

namespace {
// Bounds space of the view to the host's space.
Affine toHost(const View* v) {
    Affine m;
    // Parents multiply from the left, because their mapping is applied after the child's. In a
    // tree without a host, the walk ends in the space around the topmost view.
    for (; v; v = v->superview()) m = v->toSuperview() * m;
    return m;
}
}  // namespace

Point View::convertPointToView(Point p, const View* view) const {
    const Point inHost = toHost(this).map(p);
    return view ? toHost(view).inverted().map(inHost) : inHost;
}

Point View::convertPointFromView(Point p, const View* view) const {
    const Point inHost = view ? toHost(view).map(p) : p;
    return toHost(this).inverted().map(inHost);
}

Rect View::convertRectToView(const Rect& r, const View* view) const {
    const Affine m = (view ? toHost(view).inverted() : Affine{}) * toHost(this);
    return m.mapRect(r);
}

void View::setHidden(bool hidden) {
    if (hidden_ == hidden) return;
    hidden_ = hidden;
    layer_->setHidden(hidden);
    // The grab is dropped before the hooks run, so a view hidden in the middle of a press gets no
    // further drag or release.
    if (hidden && host_ && host_->mouseGrab() && (host_->mouseGrab() == this || host_->mouseGrab()->isDescendantOf(this))) host_->cancelMouseGrab();
    notifyHiddenChange(hidden);
    if (host_) host_->viewsChanged();
}

// Children hidden by their own flag are skipped with their subtrees, because their visibility does
// not change with the ancestor's.
void View::notifyHiddenChange(bool hidden) {
    if (hidden) viewDidHide(); else viewDidUnhide();
    for (auto& child : subviews_)
        if (!child->hidden_) child->notifyHiddenChange(hidden);
}

bool View::isHiddenOrHasHiddenAncestor() const {
    for (const View* v = this; v; v = v->superview_)
        if (v->hidden_) return true;
    return false;
}

void View::animateAlphaValue(double alpha, double duration, std::function<void()> completion, std::optional<TimingFunction> curve) {
    // The value on screen is read before the opacity is set, so a fade that interrupts another
    // starts from where that one had got to.
    const double from = numberOf(layer_->presentationValue("opacity"));
    Transaction::begin();
    // This keeps the opacity change below from starting an implicit animation next to the explicit
    // fade.
    Transaction::setDisableActions(true);
    if (completion) Transaction::setCompletionBlock(std::move(completion));
    layer_->setOpacity(alpha);
    if (duration > 0 && from != alpha) {
        BasicAnimation fade("opacity");
        fade.fromValue = from;
        fade.toValue = alpha;
        fade.duration = duration;
        fade.timingFunction = curve.value_or(TimingFunction::defaultCurve());
        layer_->addAnimation(fade, "alphaValue");
    } else {
        // Nothing is left to animate, so a fade still running is dropped. The completion block is
        // not called here; it goes through the transaction's queue like that of a real fade.
        layer_->removeAnimation("alphaValue");
    }
    Transaction::commit();
}

void View::addSubview(std::shared_ptr<View> view) { insertSubview(std::move(view), subviews_.size()); }

// If the sibling is not a subview here, the view goes on top; addSubviewBelow puts it at the
// bottom instead.
void View::addSubviewAbove(std::shared_ptr<View> view, const View* sibling) {
    const auto it = std::find_if(subviews_.begin(), subviews_.end(), [&](const auto& v) { return v.get() == sibling; });
    insertSubview(std::move(view), it == subviews_.end() ? subviews_.size() : static_cast<std::size_t>(it - subviews_.begin()) + 1);
}

void View::addSubviewBelow(std::shared_ptr<View> view, const View* sibling) {
    const auto it = std::find_if(subviews_.begin(), subviews_.end(), [&](const auto& v) { return v.get() == sibling; });
    insertSubview(std::move(view), it == subviews_.end() ? 0 : static_cast<std::size_t>(it - subviews_.begin()));
}

void View::insertSubview(std::shared_ptr<View> view, std::size_t index) {
    // Inserting a view into itself or into one of its descendants would make a cycle, and the
    // walks up and down the tree would not end.
    if (!view || view.get() == this || isDescendantOf(view.get())) return;
    view->removeFromSuperview();
    // Clamping comes after the removal because the view may already have been in this list.
    // Calling addSubview for one of three children asks for index 3 when two are left, and gets 2,
    // the top.
    index = std::min(index, subviews_.size());
    // The layer goes just above the layer of the subview below it (other
    // sublayers the view added itself keep their places).
    const Layer* below = index > 0 ? &subviews_[index - 1]->layer() : nullptr;
    subviews_.insert(subviews_.begin() + static_cast<std::ptrdiff_t>(index), view);
    view->superview_ = this;
    if (below) layer_->insertSublayerAbove(view->layer_, below);
    else if (index + 1 < subviews_.size()) layer_->insertSublayerBelow(view->layer_, &subviews_[index + 1]->layer());
    else layer_->addSublayer(view->layer_);
    view->setHostRecursive(host_);
    if (host_) host_->viewsChanged();
}

void View::removeFromSuperview() {
    if (!superview_) return;
    // The erase below may drop the last owner; this reference keeps the view alive to the end of
    // the method.
    const auto self = shared_from_this();
    // Saved because setHostRecursive clears host_ before the final notification needs it.
    ViewHost* host = host_;
    if (host && host->mouseGrab() && (host->mouseGrab() == this || host->mouseGrab()->isDescendantOf(this))) host->cancelMouseGrab();
    auto& siblings = superview_->subviews_;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), self), siblings.end());
    superview_ = nullptr;
    layer_->removeFromSuperlayer();
    setHostRecursive(nullptr);
    if (host) host->viewsChanged();
}

bool View::isDescendantOf(const View* ancestor) const {
    for (const View* v = superview_; v; v = v->superview_)
        if (v == ancestor) return true;
    return false;
}

// The recursion comes before the hooks, so children hear of the move before their parent does. The
// inside flags are cleared, since what the pointer did in the old host says nothing about the new
// one.
void View::setHostRecursive(ViewHost* host) {
    const bool changed = host_ != host;
    host_ = host;
    if (changed) {
        for (auto& area : trackingAreas_) area->inside_ = false;
    }
    for (auto& child : subviews_) child->setHostRecursive(host);
    if (changed) {
        viewDidMoveToHost();
        if (host_) {
            updateTrackingAreas();
            viewDidChangeBackingProperties();
        }
    }
}

// The point is in the superview's space. A transform without an inverse, such as a zero scale,
// leaves nothing to hit. Children are searched only if the point lies within this view's bounds,
// and from last to first because later subviews lie on top.
View* View::hitTest(Point pointInSuperview) {
    if (hidden_) return nullptr;
    const Affine m = toSuperview();
    if (!m.isInvertible()) return nullptr;
    const Point local = m.inverted().map(pointInSuperview);
    if (!bounds().contains(local)) return nullptr;
    for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it)
        if (View* hit = (*it)->hitTest(local)) return hit;
    return this;
}

void View::addTrackingArea(std::shared_ptr<TrackingArea> area) {
    if (!area) return;
    // An area added under the pointer starts inside (no entry is sent for it;
    // leaving it sends the exit), so rebuilding areas never repeats an entry.
    area->inside_ = (area->options() & tracking::assumeInside) || (host_ && host_->pointerInside(*this, *area));
    trackingAreas_.push_back(std::move(area));
}

void View::removeTrackingArea(const TrackingArea* area) {
    trackingAreas_.erase(std::remove_if(trackingAreas_.begin(), trackingAreas_.end(), [&](const auto& a) { return a.get() == area; }),
                         trackingAreas_.end());
}

void View::setNeedsLayout() {
    // The flag is kept even without a host; layoutSubtreeIfNeeded picks it up later.
    needsLayout_ = true;
    if (host_) host_->layerTree().setNeedsFrame();
}

void View::layoutSubtreeIfNeeded() {
    if (needsLayout_) {
        // Cleared before the call, so a setNeedsLayout made during layout() survives for the next
        // pass.
        needsLayout_ = false;
        layout();
    }
    // A copy, because layout() of a child may add or remove subviews. It is taken after this
    // view's own layout, so subviews created there are included.
    const auto children = subviews_;
    for (auto& child : children) child->layoutSubtreeIfNeeded();
}

void View::postAccessibilityAnnouncement(const std::string& text, int priority) const {
    if (host_ && host_->onAccessibilityAnnouncement) host_->onAccessibilityAnnouncement(text, priority);
}

// A view outside a host reports 2.0; viewDidChangeBackingProperties is called on joining a host,
// when the real factor is known.
double View::backingScaleFactor() const { return host_ ? host_->backingScaleFactor() : 2.0; }

Appearance View::effectiveAppearance() const { return host_ ? host_->appearance() : InterfaceSettings::appearance(); }

}  // namespace platform::ui

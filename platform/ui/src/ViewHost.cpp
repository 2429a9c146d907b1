/*
 * Connects a tree of views to its surroundings: size, scale, appearance, activation and pointer
 * events. A press picks a view by hit testing and remembers it as the grab, which receives the
 * drags and the release wherever the pointer goes. Enter, exit and move events take another path,
 * comparing the last pointer position with the tracking areas of the whole tree. Handlers may
 * change the tree while events are delivered, so the code works on snapshots that hold owning
 * references and checks an area again before using it.
 */
#include "platform/ui/ViewHost.hpp"

#include <functional>

namespace platform::ui {

namespace {
// Handlers may replace their areas: an area that left its view gets no more events.
bool stillTracked(const View& view, const TrackingArea* area) {
    for (const auto& a : view.trackingAreas())
        if (a.get() == area) return true;
    return false;
}

// Parents come before children, and the child list is copied after f has run, so subviews added by
// f are visited and later changes do not disturb the loop.
void forEachView(View& v, const std::function<void(View&)>& f) {
    f(v);
    const auto children = v.subviews();
    for (auto& c : children) forEachView(*c, f);
}
}  // namespace

// tree_ is built from the content view's layer, so content_ must be declared before tree_ in the
// class. The observer captures this, which is why the destructor removes it.
ViewHost::ViewHost() : content_(std::make_shared<View>()), tree_(content_->layerPtr()), appearance_(InterfaceSettings::appearance()) {
    content_->identifier = "content";
    content_->setHostRecursive(this);
    settingsObserver_ = InterfaceSettings::addObserver([this] { setAppearance(InterfaceSettings::appearance()); });
}

ViewHost::~ViewHost() {
    InterfaceSettings::removeObserver(settingsObserver_);
    // The content view and its descendants may be held elsewhere and must not keep a pointer to
    // the destroyed host.
    content_->setHostRecursive(nullptr);
}

void ViewHost::setSize(Size size) {
    content_->setFrame({{0, 0}, size});
    layoutIfNeeded();
}

void ViewHost::setBackingScaleFactor(double scale) {
    // Written as a negated comparison so that NaN is rejected together with zero and negative
    // values.
    if (!(scale > 0) || scale == scale_) return;
    scale_ = scale;
    forEachView(*content_, [](View& v) { v.viewDidChangeBackingProperties(); });
}

void ViewHost::setAppearance(Appearance appearance) {
    if (appearance == appearance_) return;
    appearance_ = appearance;
    forEachView(*content_, [](View& v) { v.viewDidChangeEffectiveAppearance(); });
}

// Deactivation sends the exits at once, without waiting for a pointer event. Activation sends
// nothing here; the next pointer event finds the areas under the pointer.
void ViewHost::setApplicationActive(bool active) {
    if (active == active_) return;
    active_ = active;
    if (!active) {
        // Areas active only in the active application are left.
        std::vector<TrackedArea> areas;
        collectTracking(*content_, areas);
        for (auto& [view, area] : areas) {
            if (area->inside_ && !(area->options() & tracking::activeAlways) && stillTracked(*view, area.get())) {
                // The flag changes before the handler runs, so pointer events handled inside it do
                // not report the same exit again.
                area->inside_ = false;
                MouseEvent e;
                e.locationInHost = lastPointer_.value_or(Point{});
                e.trackingArea = area.get();
                if (area->options() & tracking::mouseEnteredAndExited) view->mouseExited(e);
            }
        }
    }
}

void ViewHost::layoutIfNeeded() { content_->layoutSubtreeIfNeeded(); }

void ViewHost::viewsChanged() {
    if (onViewsChanged) onViewsChanged();
}

View* ViewHost::hitTest(Point p) const {
    // The content view is the host's transparent background: what lies below takes presses there.
    View* hit = content_->hitTest(p);
    // Null here makes mouseDown return false, which tells the caller that the press was not taken.
    return hit == content_.get() ? nullptr : hit;
}

bool ViewHost::mouseDown(const MouseEvent& event) {
    lastPointer_ = event.locationInHost;
    View* hit = hitTest(event.locationInHost);
    if (!hit) return false;
    // The reference is weak, so a pressed view can still be destroyed; later events then find no
    // grab. It is set before the handler, which may cancel it.
    grab_ = hit->weak_from_this();
    hit->mouseDown(event);
    return true;
}

bool ViewHost::mouseDragged(const MouseEvent& event) {
    lastPointer_ = event.locationInHost;
    const auto grab = grab_.lock();
    // Tracking handlers run first. The local reference keeps the grabbed view alive through them,
    // so it still gets this drag even if one of them cancels the grab.
    dispatchTracking(event, grab != nullptr);
    if (!grab) return false;
    grab->mouseDragged(event);
    return true;
}

bool ViewHost::mouseUp(const MouseEvent& event) {
    lastPointer_ = event.locationInHost;
    const auto grab = grab_.lock();
    // The grab ends before the handler runs, so code called from mouseUp already sees the press as
    // over.
    grab_.reset();
    if (grab) grab->mouseUp(event);
    // Areas skipped during the drag catch up now.
    dispatchTracking(event, false);
    return grab != nullptr;
}

void ViewHost::mouseMoved(const MouseEvent& event) {
    lastPointer_ = event.locationInHost;
    dispatchTracking(event, grab_.lock() != nullptr);
}

void ViewHost::mouseLeft() {
    // Forgotten first, so areas that handlers add below do not start inside through pointerInside.
    lastPointer_.reset();
    std::vector<TrackedArea> areas;
    collectTracking(*content_, areas);
    for (auto& [view, area] : areas) {
        if (!area->inside_ || !stillTracked(*view, area.get())) continue;
        area->inside_ = false;
        MouseEvent e;
        e.trackingArea = area.get();
        if (area->options() & tracking::mouseEnteredAndExited) view->mouseExited(e);
    }
}

void ViewHost::cancelMouseGrab() { grab_.reset(); }

void ViewHost::collectTracking(View& view, std::vector<TrackedArea>& out) const {
    for (auto& area : view.trackingAreas()) out.push_back({view.shared_from_this(), area});
    for (auto& child : view.subviews()) collectTracking(*child, out);
}


// Tests one area on its own: siblings lying on top and clipping by ancestors play no part. An area
// with inVisibleRect follows the view's bounds and its own rect is ignored.
bool ViewHost::pointerInside(const View& view, const TrackingArea& area) const {
    if (!lastPointer_ || view.isHiddenOrHasHiddenAncestor()) return false;
    const unsigned o = area.options();
    if (!(o & tracking::activeAlways) && !active_) return false;
    const Rect r = (o & tracking::inVisibleRect) ? view.bounds() : area.rect();
    return r.contains(view.convertPointFromView(*lastPointer_, nullptr));
}

void ViewHost::dispatchTracking(const MouseEvent& event, bool dragging) {
    // The views and areas stay alive while their handlers run.
    std::vector<TrackedArea> areas;
    collectTracking(*content_, areas);
    struct Change { View* view; TrackingArea* area; bool entered; };
    // The changes are collected before any handler runs, so a handler that moves views does not
    // alter what this event reports.
    std::vector<Change> changes;
    for (auto& [viewRef, areaRef] : areas) {
        View* view = viewRef.get();
        TrackingArea* area = areaRef.get();
        const unsigned o = area->options();
        const bool inside = pointerInside(*view, *area);
        // A skipped area keeps its old inside flag. The mismatch remains until mouseUp dispatches
        // with dragging false, and the entry or exit is sent then.
        if (dragging && !(o & tracking::enabledDuringMouseDrag) && view != mouseGrab()) continue;
        if (inside != area->inside_) changes.push_back({view, area, inside});
    }
    // Exits before entries, so a move from one area to the next reads in order.
    for (bool entering : {false, true}) {
        for (const Change& c : changes) {
            if (c.entered != entering || !stillTracked(*c.view, c.area)) continue;
            // The flag is updated even for areas that want no enter and exit events, because the
            // loop for moves below depends on it.
            c.area->inside_ = entering;
            MouseEvent e = event;
            e.trackingArea = c.area;
            if (!(c.area->options() & tracking::mouseEnteredAndExited)) continue;
            if (entering) c.view->mouseEntered(e); else c.view->mouseExited(e);
        }
    }
    // This runs after the entries, so an area just entered can also get a move for the same event.
    for (auto& [view, area] : areas) {
        if (area->inside_ && (area->options() & tracking::mouseMoved) && stillTracked(*view, area.get())) {
            MouseEvent e = event;
            e.trackingArea = area.get();
            view->mouseMoved(e);
        }
    }
}

std::optional<ViewHost::ToolTipRegion> ViewHost::toolTipRegionAt(Point p) const {
    // The nearest view with a text wins, going up from the hit view. The region is that view's
    // bounds in host space, so it can be larger than the child under the pointer.
    for (View* v = hitTest(p); v; v = v->superview())
        if (!v->toolTip.empty()) return ToolTipRegion{v->toolTip, v->convertRectToView(v->bounds(), nullptr)};
    return std::nullopt;
}

std::string ViewHost::toolTipAt(Point p) const {
    const auto region = toolTipRegionAt(p);
    return region ? region->text : std::string();
}

std::vector<View*> ViewHost::accessibleViews() const {
    std::vector<View*> out;
    forEachView(*content_, [&](View& v) {
        if (v.accessibilityElement && !v.isHiddenOrHasHiddenAncestor()) out.push_back(&v);
    });
    return out;
}

}  // namespace platform::ui

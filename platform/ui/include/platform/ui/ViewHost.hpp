// The root of a view tree and the bridge to the window system: it owns the
// content view and the layer tree behind it, knows the backing scale, the
// appearance and whether the application is active, and turns pointer input
// (host space, y up) into view events: a press goes to the view the hit test
// finds, which then receives every drag and the release (the mouse grab);
// moves update tracking areas (entered, exited, moved).
// Main thread only.
#pragma once

#include "platform/DisplayLink.hpp"
#include "platform/ui/LayerTree.hpp"
#include "platform/ui/View.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::gpu {
class WindowTarget;
}

namespace platform::ui {

class ViewHost {
public:
    ViewHost();
    ~ViewHost();
    ViewHost(const ViewHost&) = delete;
    ViewHost& operator=(const ViewHost&) = delete;

    View& contentView() const { return *content_; }
    LayerTree& layerTree() { return tree_; }

    Size size() const { return content_->frame().size; }
    void setSize(Size size);
    double backingScaleFactor() const { return scale_; }
    void setBackingScaleFactor(double scale);
    Appearance appearance() const { return appearance_; }
    void setAppearance(Appearance appearance);
    bool isApplicationActive() const { return active_; }
    void setApplicationActive(bool active);

    // Pointer input; each answers whether a view took the event (false lets the
    // host pass it on to what lies below).
    bool mouseDown(const MouseEvent& event);
    bool mouseDragged(const MouseEvent& event);
    bool mouseUp(const MouseEvent& event);
    void mouseMoved(const MouseEvent& event);
    // The pointer left the host: every tracking area it was in is exited.
    void mouseLeft();
    // Ends a grab without a release (the host lost the pointer).
    void cancelMouseGrab();
    View* mouseGrab() const { return grab_.lock().get(); }

    // The view under a point, or null (also over the bare content view).
    View* hitTest(Point pointInHost) const;
    // The tooltip of the deepest view under the point that has one, with that
    // view's bounds in the host's space (the tip goes when the pointer leaves them).
    struct ToolTipRegion {
        std::string text;
        Rect rectInHost;
    };
    std::optional<ToolTipRegion> toolTipRegionAt(Point pointInHost) const;
    std::string toolTipAt(Point pointInHost) const;
    // Views that are accessibility elements, visible, in tree order.
    std::vector<View*> accessibleViews() const;

    void layoutIfNeeded();

    // A display link of the host's screen for views that drive their own
    // drawing (null while the host gives none). Set by the widget that hosts the tree.
    using DisplayLinkFactory = std::function<std::shared_ptr<platform::DisplayLink>(platform::DisplayLink::Callback)>;
    void setDisplayLinkFactory(DisplayLinkFactory factory) { linkFactory_ = std::move(factory); }
    std::shared_ptr<platform::DisplayLink> makeDisplayLink(platform::DisplayLink::Callback onTick) const {
        return linkFactory_ ? linkFactory_(std::move(onTick)) : nullptr;
    }

    // The window surface the tree is shown through when the host's window
    // puts its pictures straight into it (null otherwise): views that draw on
    // the GPU lay their frames over the picture there rather than reading
    // them back into their layers. Set by the widget that hosts the tree.
    using WindowTargetProvider = std::function<std::shared_ptr<platform::gpu::WindowTarget>()>;
    void setWindowTargetProvider(WindowTargetProvider provider) { targetProvider_ = std::move(provider); }
    std::shared_ptr<platform::gpu::WindowTarget> windowTarget() const {
        return targetProvider_ ? targetProvider_() : nullptr;
    }

    // Called when views join or leave, so accessibility can refresh.
    std::function<void()> onViewsChanged;
    // Speaks a view's announcement through the host's assistive interface.
    std::function<void(const std::string& text, int priority)> onAccessibilityAnnouncement;

private:
    friend class View;
    void viewsChanged();
    // Whether the last pointer position lies in an active area of the view.
    bool pointerInside(const View& view, const TrackingArea& area) const;
    void dispatchTracking(const MouseEvent& event, bool dragging);
    struct TrackedArea {
        std::shared_ptr<View> view;
        std::shared_ptr<TrackingArea> area;
    };
    void collectTracking(View& view, std::vector<TrackedArea>& out) const;

    std::shared_ptr<View> content_;
    LayerTree tree_;
    double scale_ = 2;
    Appearance appearance_;
    bool active_ = true;
    std::weak_ptr<View> grab_;
    std::optional<Point> lastPointer_;
    std::uint64_t settingsObserver_ = 0;
    DisplayLinkFactory linkFactory_;
    WindowTargetProvider targetProvider_;
};

}  // namespace platform::ui

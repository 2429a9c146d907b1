// Views: rectangles of the interface in a tree, each backed by a layer, that
// take pointer input. Coordinates are y-up points; a view's frame is in its
// superview's bounds space and its layer's transform applies about the frame's
// origin (the backing layer's anchor point is its bottom-left corner), so a
// transformed view hit-tests and converts points through its transform.
//
// Views are owned by their superview (shared pointers); the host (ViewHost)
// owns the content view and routes pointer events: the view under a press
// receives the drag and the release (the mouse grab), tracking areas get
// entered, exited and moved. Main thread only.
#pragma once

#include "platform/ui/InterfaceSettings.hpp"
#include "platform/ui/Layer.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::ui {

class View;
class ViewHost;

enum class MouseButton { left, right, other };

struct MouseEvent {
    Point locationInHost;  // the content view's superview space
    MouseButton button = MouseButton::left;
    int clickCount = 1;
    unsigned modifiers = 0;  // host-defined bits (Qt's keyboard modifiers)
    const class TrackingArea* trackingArea = nullptr;  // for entered, exited and moved of a tracking area
    // The location in a view's bounds space.
    Point locationIn(const View& view) const;
};

// Which events a tracking area delivers; the values of the usual option bits.
namespace tracking {
constexpr unsigned mouseEnteredAndExited = 0x01;
constexpr unsigned mouseMoved = 0x02;
constexpr unsigned cursorUpdate = 0x04;
constexpr unsigned activeWhenFirstResponder = 0x10;
constexpr unsigned activeInKeyWindow = 0x20;
constexpr unsigned activeInActiveApp = 0x40;
constexpr unsigned activeAlways = 0x80;
constexpr unsigned assumeInside = 0x100;
constexpr unsigned inVisibleRect = 0x200;
constexpr unsigned enabledDuringMouseDrag = 0x400;
}  // namespace tracking

class TrackingArea {
public:
    // rect in the owner's bounds space (ignored with inVisibleRect: the owner's bounds).
    TrackingArea(Rect rect, unsigned options, View* owner) : rect_(rect), options_(options), owner_(owner) {}
    const Rect& rect() const { return rect_; }
    unsigned options() const { return options_; }
    View* owner() const { return owner_; }

private:
    friend class ViewHost;
    friend class View;
    Rect rect_;
    unsigned options_;
    View* owner_;
    bool inside_ = false;
};

enum class AccessibilityRole { none, group, button, staticText, slider, image, progressIndicator };

// The numbers of an adjustable view (a slider) for assistive tools.
struct AccessibilityRange {
    double value = 0;
    double minimum = 0;
    double maximum = 0;
    double step = 0;  // what one increment or decrement moves
    friend bool operator==(const AccessibilityRange&, const AccessibilityRange&) = default;
};

class View : public std::enable_shared_from_this<View> {
public:
    View();
    virtual ~View();
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    // ---- Geometry ---------------------------------------------------------------
    Rect frame() const { return frame_; }
    virtual void setFrame(const Rect& frame);
    void setFrameOrigin(Point origin) { setFrame({origin, frame_.size}); }
    void setFrameSize(Size size) { setFrame({frame_.origin, size}); }
    Rect bounds() const { return {boundsOrigin_, frame_.size}; }
    void setBoundsOrigin(Point origin);
    // Bounds space to the superview's (frame) space, through the layer's model transform.
    Affine toSuperview() const;
    Point convertPointToView(Point p, const View* view) const;    // null: the host's space
    Point convertPointFromView(Point p, const View* view) const;  // null: the host's space
    Rect convertRectToView(const Rect& r, const View* view) const;

    // ---- Visibility ---------------------------------------------------------------
    bool isHidden() const { return hidden_; }
    void setHidden(bool hidden);
    bool isHiddenOrHasHiddenAncestor() const;
    double alphaValue() const { return layer_->opacity(); }
    void setAlphaValue(double alpha) { layer_->setOpacity(alpha); }
    // Animates the alpha from what is presented to `alpha` (the model takes it
    // at once); completion runs when the fade ended or was replaced.
    void animateAlphaValue(double alpha, double duration, std::function<void()> completion = {},
                           std::optional<TimingFunction> curve = {});

    // ---- Tree ---------------------------------------------------------------
    View* superview() const { return superview_; }
    const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
    void addSubview(std::shared_ptr<View> view);
    // Added above (or below) a sibling; at the top (bottom) without one.
    void addSubviewAbove(std::shared_ptr<View> view, const View* sibling);
    void addSubviewBelow(std::shared_ptr<View> view, const View* sibling);
    void removeFromSuperview();
    bool isDescendantOf(const View* ancestor) const;
    ViewHost* host() const { return host_; }
    bool isInHost() const { return host_ != nullptr; }

    // ---- Layer ----------------------------------------------------------------
    Layer& layer() const { return *layer_; }
    const std::shared_ptr<Layer>& layerPtr() const { return layer_; }

    // ---- Events ---------------------------------------------------------------
    // The deepest visible view under a point of the superview's space, or null.
    virtual View* hitTest(Point pointInSuperview);
    virtual void mouseDown(const MouseEvent&) {}
    virtual void mouseDragged(const MouseEvent&) {}
    virtual void mouseUp(const MouseEvent&) {}
    virtual void mouseEntered(const MouseEvent&) {}
    virtual void mouseExited(const MouseEvent&) {}
    virtual void mouseMoved(const MouseEvent&) {}

    void addTrackingArea(std::shared_ptr<TrackingArea> area);
    void removeTrackingArea(const TrackingArea* area);
    const std::vector<std::shared_ptr<TrackingArea>>& trackingAreas() const { return trackingAreas_; }
    // Called by the host after the view's geometry, visibility or host changed.
    virtual void updateTrackingAreas() {}

    // ---- Layout and lifecycle --------------------------------------------------------
    // Lays the view out before the host's next frame (and asks for that frame).
    void setNeedsLayout();
    void layoutSubtreeIfNeeded();
    virtual void layout() {}
    virtual void viewDidMoveToHost() {}
    virtual void viewDidHide() {}
    virtual void viewDidUnhide() {}
    virtual void viewDidChangeBackingProperties() {}
    virtual void viewDidChangeEffectiveAppearance() {}
    double backingScaleFactor() const;  // the host's; 2 in no host
    Appearance effectiveAppearance() const;

    // ---- Tooltip and accessibility --------------------------------------------------
    std::string toolTip;
    AccessibilityRole accessibilityRole = AccessibilityRole::none;
    std::string accessibilityLabel;
    std::string accessibilityValue;
    std::string accessibilityHelp;
    std::optional<AccessibilityRange> accessibilityRange;  // sliders
    bool accessibilityElement = false;
    virtual bool isAccessibilityEnabled() const { return true; }
    // Called by the host when a tool asks to press the view.
    virtual void accessibilityPerformPress() {}
    // Called by the host when a tool steps an adjustable view (a slider) up or down.
    virtual void accessibilityPerformIncrement() {}
    virtual void accessibilityPerformDecrement() {}
    // Asks assistive tools to speak a text now (priority: higher interrupts
    // more). Goes to the host's announcement handler; nothing outside a host.
    void postAccessibilityAnnouncement(const std::string& text, int priority) const;

    std::string identifier;  // for tests and debugging

private:
    friend class ViewHost;
    void setHostRecursive(ViewHost* host);
    void insertSubview(std::shared_ptr<View> view, std::size_t index);
    void applyFrameToLayer();
    void notifyHiddenChange(bool hidden);

    std::shared_ptr<Layer> layer_;
    Rect frame_;
    Point boundsOrigin_;
    bool hidden_ = false;
    bool needsLayout_ = false;
    View* superview_ = nullptr;
    ViewHost* host_ = nullptr;
    std::vector<std::shared_ptr<View>> subviews_;
    std::vector<std::shared_ptr<TrackingArea>> trackingAreas_;
};

}  // namespace platform::ui

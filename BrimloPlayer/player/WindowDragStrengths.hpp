// The picture's effect while the person drags the player window by it: a blur
// and a colour strength that rise within 0.05 s of the window's first
// movement, hold while the button is held, and ease out after the release
// (blur in 0.25 s, colour in 0.2 s), centred on the point where the window
// was grabbed. The strengths go to `apply` (the engine draws them) on every
// display refresh, deduplicated: an unchanged value is never sent again, and
// exactly one zero follows every series of non-zero values.
//
// One per player window. It knows the window only through its environment,
// so tests drive it with a fake window and a manual display link. The link
// runs only while a press is tracked or the effect fades. Main thread.
#pragma once

#include "platform/DisplayLink.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

struct DragEffectPoint {
    double x = 0;
    double y = 0;
    bool operator==(const DragEffectPoint&) const = default;
};

class WindowDragStrengths : public std::enable_shared_from_this<WindowDragStrengths> {
public:
    struct Environment {
        // The window's origin on the screen; none once the view or its window
        // is gone, and where the window system does not tell it (Wayland).
        std::function<std::optional<DragEffectPoint>()> windowOrigin;
        std::function<bool()> fullScreen;
        // Whether the left button is still held. While the window manager
        // moves the window the program receives no release: this asks the
        // display server.
        std::function<bool()> leftButtonHeld;
        // The window's device pixel ratio.
        std::function<double()> scale;
        // A display link of the view driving the given tick; null: none.
        std::function<std::shared_ptr<platform::DisplayLink>(platform::DisplayLink::Callback)> makeLink;
    };
    // Blur and colour in [0, 1], the anchor in the picture's pixels from its top-left corner.
    using Apply = std::function<void(float blur, float color, DragEffectPoint anchorPx)>;

    static std::shared_ptr<WindowDragStrengths> create(Environment environment);
    ~WindowDragStrengths();
    WindowDragStrengths(const WindowDragStrengths&) = delete;
    WindowDragStrengths& operator=(const WindowDragStrengths&) = delete;

    Apply apply;

    // A press on the picture at `pressPoint` (the view's points, from its
    // top-left corner): true when tracking started (then the engine's effect
    // pipelines should be warmed). Refused when the switch is off, without a
    // window, for the second press of a double click and in full screen.
    bool begin(int clickCount, DragEffectPoint pressPoint);
    // One display refresh at `nowSeconds`.
    void tick(double nowSeconds);
    // The effect ends at once (a zero output when one is owed) and the link goes.
    void stop();

    bool linkRunning() const { return link_ != nullptr; }
    bool tracking() const { return tracking_; }

    // QX_DRAGFX: off only when exactly "0". The pure form decides from a given value.
    static bool enabledFrom(const std::optional<std::string>& value);
    static bool enabled();  // read once per process

private:
    explicit WindowDragStrengths(Environment environment) : env_(std::move(environment)) {}
    void startLink();
    void output(float blur, float color, DragEffectPoint anchor);

    struct Applied {
        float blur = 0;
        float color = 0;
        DragEffectPoint anchor;
        bool operator==(const Applied&) const = default;
    };

    Environment env_;
    std::shared_ptr<platform::DisplayLink> link_;
    DragEffectPoint anchorPt_;          // the press, view points
    DragEffectPoint downOrigin_;        // the window's origin at the press
    double lastTick_ = 0;               // seconds; 0: no tick yet
    bool tracking_ = false;
    bool moved_ = false;
    double strength_ = 0;
    double colorStrength_ = 0;
    double target_ = 0;
    std::optional<Applied> lastApplied_;  // the last non-zero output
};

// QX_DRAGFX_TEST: the engine's effect set directly, for automation. Two
// numbers: the anchor's fractions of the width and height (from the top-left
// corner) with blur and colour 1; four: the anchor, blur and colour; any other
// count: the centre with blur and colour 1. None for an absent or empty value.
struct DragEffectTestSetting {
    DragEffectPoint anchorFraction{0.5, 0.5};
    float blur = 1;
    float color = 1;
    bool operator==(const DragEffectTestSetting&) const = default;
};
std::optional<DragEffectTestSetting> dragEffectTestSettingFrom(const std::optional<std::string>& value);

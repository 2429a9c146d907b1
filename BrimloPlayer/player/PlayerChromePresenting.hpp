// How a player window drives its control bar. Implemented by the control bar
// view and by the classic bar's adapter; the window holds its presenter and
// calls it on the main thread only.
#pragma once

struct ChromePresentation;

// A rectangle in the window's view coordinates (points).
struct ChromeBounds {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const ChromeBounds&) const = default;
};

class PlayerChromePresenting {
public:
    virtual ~PlayerChromePresenting() = default;

    // Draws the presentation; a bar may skip a value equal to the last one it drew.
    virtual void render(const ChromePresentation& presentation) = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    // Lays the controls out for the given bounds.
    virtual void layout(const ChromeBounds& bounds) = 0;
    // Ends a drag or hover in progress; nothing by default.
    virtual void cancelInteractions() {}
};

// What the player core receives from the view it draws into: the layer, the
// view's size and scale, the values of its screen and a display link. The
// application's player view implements it over its window; QXHeadlessHostView
// stands in without one (tools, tests, previews without a window).
//
// Every member is called on the main thread. The view outlives every core
// created for it.
#pragma once

#include "platform/DisplayLink.hpp"

#include <memory>
#include <optional>

namespace platform::gpu {
class Layer;
}

struct QXSize {
    double width = 0;
    double height = 0;
};

// The screen values the core needs for pacing and extended dynamic range.
struct QXScreenValues {
    double maximumFramesPerSecond = 60.0;
    double maximumExtendedDynamicRangeColorComponentValue = 1.0;
    double maximumPotentialExtendedDynamicRangeColorComponentValue = 1.0;
};

class QXHostView {
public:
    virtual ~QXHostView() = default;
    // The drawing target handed to the renderer; null when the host has none.
    virtual std::shared_ptr<platform::gpu::Layer> layer() = 0;
    // Bounds in points.
    virtual QXSize boundsSize() const = 0;
    // The window's backing scale; none when the view is in no window.
    virtual std::optional<double> windowBackingScaleFactor() const = 0;
    // The screen of the view's window; none without a screen.
    virtual std::optional<QXScreenValues> screenValues() const = 0;
    // A new paused link ticking on the main thread with the view's screen, or
    // null when the view cannot make one.
    virtual std::shared_ptr<platform::DisplayLink> makeDisplayLink(platform::DisplayLink::Callback onTick) = 0;
};

// A view without a window: settable values, a manually fired display link
// (or none), an optional layer. Main thread.
class QXHeadlessHostView : public QXHostView {
public:
    std::shared_ptr<platform::gpu::Layer> layer() override { return layer_; }
    QXSize boundsSize() const override { return size_; }
    std::optional<double> windowBackingScaleFactor() const override { return scale_; }
    std::optional<QXScreenValues> screenValues() const override { return screen_; }
    std::shared_ptr<platform::DisplayLink> makeDisplayLink(platform::DisplayLink::Callback onTick) override {
        if (!linksAvailable_) return nullptr;
        const double rate = screen_ ? screen_->maximumFramesPerSecond : platform::kFallbackDisplayRate;
        auto link = std::make_shared<platform::ManualDisplayLink>(rate, std::move(onTick));
        lastLink_ = link;
        return link;
    }

    void setLayer(std::shared_ptr<platform::gpu::Layer> layer) { layer_ = std::move(layer); }
    void setBoundsSize(QXSize size) { size_ = size; }
    void setWindowBackingScaleFactor(std::optional<double> scale) { scale_ = scale; }
    void setScreenValues(std::optional<QXScreenValues> screen) { screen_ = screen; }
    void setDisplayLinksAvailable(bool available) { linksAvailable_ = available; }
    // The link most recently made (tests fire it); null when it is gone.
    std::shared_ptr<platform::ManualDisplayLink> lastDisplayLink() const { return lastLink_.lock(); }

private:
    std::shared_ptr<platform::gpu::Layer> layer_;
    QXSize size_{320, 240};
    std::optional<double> scale_;
    std::optional<QXScreenValues> screen_ = QXScreenValues{};
    bool linksAvailable_ = true;
    std::weak_ptr<platform::ManualDisplayLink> lastLink_;
};

// The engine's host view over a player window's view: the engine draws into a
// GPU layer made here. Where the view's window has a surface of its own the
// layer draws into it directly (the view's PlayerLayer hands the surface
// over); otherwise every image the layer presents is read back and handed to
// the window view's PlayerLayer, which shows it. Bounds, scale, screen values
// and display links come from the window's view.
//
// Owned by the engine binding, which hands it to its core and keeps it until
// the core is gone; the window's view outlives both. Main thread, except the
// GPU layer's presenter, which runs on the GPU handler thread and only hands
// the image over.
#pragma once

#include "engine/PlayerHostView.hpp"

#include "BrimloPlayerZovudArod/QXHostView.hpp"

#include <memory>

namespace platform::gpu {
struct PresentedImage;
}

class EngineHostView final : public QXHostView {
public:
    explicit EngineHostView(PlayerHostView& view);
    ~EngineHostView() override;
    EngineHostView(const EngineHostView&) = delete;
    EngineHostView& operator=(const EngineHostView&) = delete;

    std::shared_ptr<platform::gpu::Layer> layer() override { return layer_; }
    QXSize boundsSize() const override;
    std::optional<double> windowBackingScaleFactor() const override;
    std::optional<QXScreenValues> screenValues() const override;
    std::shared_ptr<platform::DisplayLink> makeDisplayLink(platform::DisplayLink::Callback onTick) override;

    // The screen changed: the layer takes the new screen's headroom values.
    void refreshScreenValues();

    // The window view's form of a GPU layer image; invalid (dropped by the
    // PlayerLayer) when the format or the sizes do not describe the buffer.
    // The pixels are shared with the GPU image, not copied.
    static PresentedImage toPresentedImage(const std::shared_ptr<const platform::gpu::PresentedImage>& image);

private:
    PlayerHostView& view_;
    std::shared_ptr<platform::gpu::Layer> layer_;
};

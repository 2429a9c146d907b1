// The host side of the layer the engine draws into: the values the view keeps
// in step with its window (scale, drawable size in pixels) and the path by
// which the engine's layer hands each finished picture to the view.
//
// The view owns it and keeps it for its whole life; the engine holds it through
// the host view it was given. The view writes the geometry on the main thread;
// the engine may read it and present from any thread.
#pragma once

#include "engine/PresentedImage.hpp"

#include "platform/ThreadSafety.hpp"

#include <functional>
#include <memory>

namespace platform::gpu {
class Layer;
class WindowTarget;
}  // namespace platform::gpu

struct PixelSize {
    double width = 0;
    double height = 0;
    bool operator==(const PixelSize&) const = default;
};

class PlayerLayer {
public:
    PlayerLayer() = default;
    PlayerLayer(const PlayerLayer&) = delete;
    PlayerLayer& operator=(const PlayerLayer&) = delete;

    // Points to pixels; 2.0 until the view is in a window.
    double contentsScale() const;
    void setContentsScale(double scale);

    // The size of the picture the engine should render, in pixels.
    PixelSize drawableSize() const;
    void setDrawableSize(PixelSize size);

    // The layer is opaque and black where nothing was presented.
    static constexpr bool isOpaque = true;

    // Called by the engine's layer when a picture is ready, from any thread.
    // Invalid images are dropped. The sink (the view) receives it on its own terms.
    void present(PresentedImage image);

    // Installed by the view; the sink is called on the presenting thread with
    // the layer's lock held and must only hand the image over (never block,
    // never paint, never call back into the layer). Replacing it waits for a
    // hand-over in progress, so after setPresentationSink({}) none runs.
    using Sink = std::function<void(PresentedImage)>;
    void setPresentationSink(Sink sink);

    // The window path: the engine's GPU layer (set by the engine's host view
    // for its life) and the surface of the view's native window (set by the
    // view while it has one). While both are there the GPU layer draws into
    // the window and presents no image here; either one gone, it reads back.
    void setEngineLayer(std::weak_ptr<platform::gpu::Layer> layer);
    void setWindowTarget(std::shared_ptr<platform::gpu::WindowTarget> target);
    std::shared_ptr<platform::gpu::WindowTarget> windowTarget() const;

private:
    void applyWindowTargetLocked() REQUIRES(mutex_);

    mutable platform::Mutex mutex_;
    double contentsScale_ GUARDED_BY(mutex_) = 2.0;
    PixelSize drawableSize_ GUARDED_BY(mutex_);
    Sink sink_ GUARDED_BY(mutex_);
    std::weak_ptr<platform::gpu::Layer> engineLayer_ GUARDED_BY(mutex_);
    std::shared_ptr<platform::gpu::WindowTarget> windowTarget_ GUARDED_BY(mutex_);
};

// platform::gpu::Layer: the metal-layer stand-in. It renders into its own
// drawables (textures of the layer's size and pixel format). A presented
// drawable is either drawn into the window's own surface (when the host gave
// the layer a WindowTarget: nothing is copied through memory and no presenter
// runs) or read back and handed to the host through the presenter callback:
// the host view shows it, a headless presenter keeps it for tests and
// screenshots.
//
// The host supplies what a window would: drawable size, pixel format, colour
// space, whether extended-dynamic-range content is wanted, the screen's
// headroom values and its colour profile. The layer's final pass matches the
// pixels from the layer's colour space to the screen's profile (see
// docs/colour.md) before they are shown. Setters and nextDrawable may be called from any thread.
// The presenter runs on the GPU handler thread, one image at a time, in
// presentation order. Presented drawables come back to the layer on that
// thread, so handlers and presenters must not wait for a drawable.
#pragma once

#include "platform/GpuDisplayColorProfile.hpp"
#include "platform/GpuTexture.hpp"
#include "platform/GpuTypes.hpp"
#include "platform/ThreadSafety.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::gpu {

class Device;
class Layer;
class WindowTarget;
class CommandBuffer;
namespace detail {
struct LayerShared;
struct WindowPass;
}  // namespace detail

// One presented picture, read back from the drawable: RGBA8 for 8-bit
// layers (BGRA8 layers read back as RGBA8 too) or RGBA16F (host-order half
// floats) for half-float layers. Rows are tightly packed, row 0 at the top.
struct PresentedImage {
    int width = 0;
    int height = 0;
    PixelFormat pixelFormat = PixelFormat::RGBA8Unorm;
    std::size_t bytesPerRow = 0;
    std::vector<std::uint8_t> pixels;
    std::string colorSpace;
    // The display profile the pixels were matched to; empty when they are
    // shown as drawn (untagged layer, unmanaged display, nothing to change).
    std::string displayColorSpace;
    bool extendedDynamicRange = false;
    double edrHeadroom = 1.0;
    bool opaque = true;  // false: the host composites with the image's alpha
    std::uint64_t drawableID = 0;
    std::int64_t presentedAtMicros = 0;  // uptime when the image was read back
};

using Presenter = std::function<void(const std::shared_ptr<const PresentedImage>&)>;

// A texture lent by the layer. It goes back to the layer's set when the last
// reference goes (after its presentation, when presented). A window drawable
// has no texture: the render pass drawn into it (RenderPassDescriptor::
// windowDrawable) is what it shows, run into the layer's window.
class Drawable : public std::enable_shared_from_this<Drawable> {
public:
    Drawable(std::shared_ptr<detail::LayerShared> layer, std::shared_ptr<Texture> texture, int slot,
             std::uint64_t drawableID);
    ~Drawable();
    Drawable(const Drawable&) = delete;
    Drawable& operator=(const Drawable&) = delete;

    // Null for a window drawable.
    const std::shared_ptr<Texture>& texture() const { return texture_; }
    bool isWindowDrawable() const { return !texture_; }
    std::uint64_t drawableID() const { return drawableID_; }

    // Present after everything committed so far (or not before atMicros).
    void present();
    void presentAtTime(std::int64_t atMicros);
    // Uptime (µs) when the image reached the presenter; 0 until then.
    std::int64_t presentedTime() const;
    // Runs once on the GPU handler thread after the drawable was shown (its
    // presentedTime() set), or with presentedTime() 0 when it was dropped
    // unshown (its window or the device went). Add before presenting.
    using PresentedHandler = std::function<void(Drawable&)>;
    void addPresentedHandler(PresentedHandler handler);

    // Device thread: shows the drawable at its time, in the window target
    // or through a readback to the presenter.
    void presentOnDevice(std::int64_t atMicros);

private:
    friend class CommandBuffer;  // hands a window drawable its pass

    void show();      // device thread
    void readBack();  // device thread
    // Hands the presented handlers to the handler thread (any thread).
    void notifyPresented(const std::shared_ptr<Device>& device);

    std::shared_ptr<detail::LayerShared> layer_;
    std::shared_ptr<Texture> texture_;
    // A window drawable's pass: set while recording, before the commit that
    // presents it; the device thread's from then on.
    std::shared_ptr<const detail::WindowPass> windowPass_;
    int slot_;
    std::uint64_t drawableID_;
    bool presentRequested_ = false;          // device thread
    std::int64_t presentedAtMicros_ = 0;     // guarded by the layer's mutex
    std::vector<PresentedHandler> presentedHandlers_;  // guarded by the layer's mutex
};

class Layer {
public:
    // Default timeout of nextDrawable().
    static constexpr std::int64_t kDefaultNextDrawableTimeoutMicros = 1'000'000;

    Layer();
    ~Layer();
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    void setDevice(std::shared_ptr<Device> device);
    std::shared_ptr<Device> device() const;

    // BGRA8Unorm (the default), RGBA8Unorm or RGBA16Float; others are refused.
    bool setPixelFormat(PixelFormat format);
    PixelFormat pixelFormat() const;
    void setDrawableSize(Size size);
    Size drawableSize() const;
    // The colour space of what is drawn into the drawables ("sRGB" by
    // default); an empty name means untagged: shown as drawn.
    void setColorSpace(std::string name);
    std::string colorSpace() const;
    // The screen's colour profile (sRGB by default); null: the screen is not
    // colour managed and pictures are shown as drawn.
    void setDisplayColorProfile(std::shared_ptr<const DisplayColorProfile> profile);
    std::shared_ptr<const DisplayColorProfile> displayColorProfile() const;
    // Whether the final pass knows the colour space by this name, and so
    // matches it to a managed display (see docs/colour.md for the names).
    static bool matchesColorSpace(const std::string& name);
    void setWantsExtendedDynamicRangeContent(bool wants);
    bool wantsExtendedDynamicRangeContent() const;
    // The screen's headroom, from the host view: current and potential maximum
    // of colour component values (1 on a standard screen).
    void setEdrHeadroom(double current, double potential);
    double edrHeadroom() const;
    double potentialEdrHeadroom() const;
    void setFramebufferOnly(bool framebufferOnly);
    bool framebufferOnly() const;
    // Opaque layers (the default) are shown without their alpha.
    void setOpaque(bool opaque);
    bool isOpaque() const;
    // 2 or 3; the default is 2 when QX_DRAWABLES is 2, else 3.
    void setMaximumDrawableCount(int count);
    int maximumDrawableCount() const;

    // Replaces the presenter. Returns once no call of an earlier presenter is
    // under way (unless called from within such a call), so a presenter that
    // points into its host may be removed right before the host goes.
    void setPresenter(Presenter presenter);

    // The window whose surface shows presented drawables; null (the default)
    // reads each one back for the presenter instead. Takes effect from the
    // next drawable shown.
    void setWindowTarget(std::shared_ptr<WindowTarget> target);
    std::shared_ptr<WindowTarget> windowTarget() const;

    // A free drawable of the current size and format, waiting up to the
    // timeout for one to come back. Null with an error when the device is
    // unavailable, no device is set, the size is empty or the wait ran out.
    std::shared_ptr<Drawable> nextDrawable(Error* error = nullptr);
    std::shared_ptr<Drawable> nextDrawableWithTimeout(std::int64_t timeoutMicros, Error* error = nullptr);
    // A window drawable: no texture; a render pass drawn into it is run
    // straight into the layer's window when it is presented, without the
    // final pass (whoever draws it matches the colours for the display
    // itself), and again whenever the window redraws. Counts against the
    // drawables in flight like the others, and frees the idle texture of the
    // slot it takes. Null with an error when the layer has no window target,
    // besides the cases of nextDrawable.
    std::shared_ptr<Drawable> nextWindowDrawable(Error* error = nullptr);

    // Images handed to the presenter so far.
    std::uint64_t presentedCount() const;

private:
    std::shared_ptr<Drawable> takeDrawable(std::int64_t timeoutMicros, bool window, Error* error);

    std::shared_ptr<detail::LayerShared> shared_;
};

// Keeps the last presented image; for tests, screenshots and benchmarks.
class HeadlessPresenter {
public:
    HeadlessPresenter();
    Presenter presenter();
    std::shared_ptr<const PresentedImage> lastImage() const;
    std::uint64_t count() const;
    // Waits until at least n images arrived; false when the timeout ran out.
    bool waitForCount(std::uint64_t n, std::int64_t timeoutMicros) const;

private:
    struct State {
        mutable Mutex mutex;
        mutable ConditionVariable arrived;
        std::shared_ptr<const PresentedImage> last GUARDED_BY(mutex);
        std::uint64_t count GUARDED_BY(mutex) = 0;
    };
    std::shared_ptr<State> state_;
};

}  // namespace platform::gpu

// platform::gpu::WindowTarget: a window's own surface as the place a layer's
// drawables are shown. A layer given one draws each presented drawable
// through its final pass straight into the window and swaps, with no copy of
// the picture through memory; without one it reads each picture back for the
// host (the offscreen platform, headless runs, screenshots and tests).
//
// Window surfaces exist only when the device's EGL display is on the window
// system's display: the host asks for that once, before the device is first
// used (Device::useX11Display), and Device::canPresentToWindows() tells
// whether it took.
//
// Threads: create() and the destructor run their GL work on the device thread
// and wait for it (the surface must be gone before its native window is);
// everything else may be called from any thread and never waits for the
// device. The target keeps the last picture it showed, so a resize, an
// exposure or a return from hiding redraws that picture at once (scaled to
// the window's new size until the next picture of that size arrives) rather
// than leaving the window black or stale. A picture drawn straight into the
// window (a window drawable's pass) is kept as that pass, never as pixels,
// and a redraw runs it again.
#pragma once

#include "platform/GpuTypes.hpp"
#include "platform/ThreadSafety.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace platform::gpu {

class Device;
class Texture;
namespace detail { struct WindowPass; }

class WindowTarget : public std::enable_shared_from_this<WindowTarget> {
public:
    // A surface on the X11 window (an xcb window id). Null with *error set
    // when the device has no window-system display or the surface fails.
    static std::shared_ptr<WindowTarget> createForX11Window(const std::shared_ptr<Device>& device,
                                                            std::uint32_t window, Error* error = nullptr);
    ~WindowTarget();  // close()
    WindowTarget(const WindowTarget&) = delete;
    WindowTarget& operator=(const WindowTarget&) = delete;

    // A hidden or minimised window is not drawn into; pictures presented
    // meanwhile only replace the one kept. Showing it again redraws.
    void setVisible(bool visible);
    // Swaps wait for this many display refreshes: 1 (the default) follows a
    // display link at the screen's rate without tearing, 0 never waits.
    void setSwapInterval(int interval);
    // Draws the kept picture again at the window's current size (resize,
    // exposure); black before the first picture.
    void redisplay();

    // A picture laid over every picture shown (the on-screen controls of a
    // window whose picture goes straight into its surface): premultiplied
    // 32-bit ARGB pixels in native byte order, rows top first, placed at
    // (x, y) pixels from the window's top-left corner and blended over the
    // picture. Whatever lies outside the window is not drawn.
    struct Overlay {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        std::vector<std::uint32_t> pixels;  // width * height
        // Where these pixels differ from the overlay set before, in pixels of
        // this one, when both lie at the same place with the same size; none:
        // all of it. Only what changed since the last upload is uploaded.
        struct Changed {
            int x = 0;
            int y = 0;
            int width = 0;
            int height = 0;
        };
        std::optional<Changed> changed;
    };
    // Replaces the overlay (null removes it) and draws the kept picture with
    // it soon; redraws asked for faster than the device draws them fold into
    // one. While pictures arrive (at least 20 a second) the change waits for
    // the next picture, at most a 20-a-second picture's gap after the last
    // one, instead of redrawing the window in between.
    void setOverlay(std::shared_ptr<const Overlay> overlay);
    std::shared_ptr<const Overlay> overlay() const;

    // A GPU picture laid over the overlay (a part of the controls that is
    // drawn on the GPU frame by frame, so no frame of it goes through memory):
    // premultiplied linear extended-range sRGB, shown sRGB-encoded with light
    // above standard white clamped, its top-left corner at (x, y) pixels from
    // the window's, and only inside the overlay's rectangle while an overlay
    // is set (controls that hide take it with them). The texture is sampled
    // each time the window is drawn; whoever renders into it does so on the
    // device thread, so a half-drawn frame is never shown. Call again after
    // each frame rendered into it: the window is redrawn as for setOverlay.
    // Each call's frame is encoded once, at the next draw of the window, and
    // draws in between (pictures, overlay changes) only blend that encoding.
    // `changed` names where this frame's texels differ from the frame before
    // in the same texture (texel rows as the texture stores them); only there
    // is it encoded again. None: all of it (also for another texture).
    // Null removes it.
    void setOverlayTexture(std::shared_ptr<Texture> texture, int x, int y,
                           std::optional<std::vector<Overlay::Changed>> changed = std::nullopt);
    std::shared_ptr<Texture> overlayTexture() const;
    // True while the frame of the last setOverlayTexture call has not been
    // drawn into the window yet: whoever renders those frames faster than the
    // window is drawn (a 60-a-second animation over a 30-a-second film) can
    // leave out frames nobody would see.
    bool overlayTextureFrameWaiting() const;

    // Destroys the surface now, waiting for the device thread: the host calls
    // it before destroying the native window, whoever else still holds the
    // target. A closed target draws nothing.
    void close();

    // Pictures drawn into the window and swapped so far.
    std::uint64_t swapCount() const { return swaps_.load(std::memory_order_acquire); }
    // Overlay pixels uploaded to the GPU so far.
    std::uint64_t overlayPixelsUploaded() const { return overlayPixelsUploaded_.load(std::memory_order_acquire); }
    // Overlay texture frames encoded for the window so far.
    std::uint64_t overlayTextureEncodes() const { return overlayTextureEncodes_.load(std::memory_order_acquire); }
    // Overlay pixels the last draw of the window blended over the picture:
    // only the parts of the overlay's rectangle that hold anything, and of
    // those, in a redraw of part of the window, only that part.
    std::uint64_t overlayPixelsBlendedByLastDraw() const {
        return overlayPixelsBlendedByLastDraw_.load(std::memory_order_acquire);
    }
    // Whether the last draw blended the overlay inside the picture's own pass
    // (one unblended draw whose program takes the window's overlay, into a
    // surface of 8 bits a channel) rather than in a pass of its own.
    bool overlayBlendedWithPictureByLastDraw() const {
        return overlayBlendedWithPictureByLastDraw_.load(std::memory_order_acquire);
    }
    // Of those, the window pixels the picture's pass blended the overlay
    // over: the rows and columns where its tiles hold anything.
    std::uint64_t overlayPixelsInPictureByLastDraw() const {
        return overlayPixelsInPictureByLastDraw_.load(std::memory_order_acquire);
    }
    // Window pixels the last draw ran the picture over: all of them, except
    // for a redraw for an overlay change alone into a surface that keeps its
    // back buffer, where only what changed is drawn again (the rest still
    // holds that picture): the rectangles the overlays' `changed` named since
    // the last draw (a few apart, not their bounding box), the overlay
    // texture's rectangle when a new frame of it was given, or, when the
    // overlay moved, changed size or came or went, its rectangles before and
    // after.
    std::uint64_t picturePixelsDrawnByLastDraw() const {
        return picturePixelsDrawnByLastDraw_.load(std::memory_order_acquire);
    }
    // Whether the window's surface keeps its back buffer across swaps.
    bool keepsBackBuffer() const { return keepsBackBuffer_.load(std::memory_order_acquire); }

    // Device thread: the layer's own final pass, given the picture's GL
    // texture and the window's size, draws into the bound window framebuffer
    // (rows flipped: its row 0 is the bottom) and answers true; false when it
    // has nothing to change, and the plain final pass copies the picture.
    using PictureDraw = std::function<bool(unsigned texture, int width, int height)>;

    // Device thread: keeps the drawable's texture (and the layer's pass) as
    // the picture to show and shows it when the window is visible.
    void showOnDevice(const std::shared_ptr<Texture>& texture, PictureDraw draw = {});
    // Device thread: keeps a window drawable's render pass as the picture to
    // show and runs it into the window when it is visible; a redraw runs it
    // again at the window's size then.
    void showPassOnDevice(std::shared_ptr<const detail::WindowPass> pass);

    struct State;  // device thread

private:
    explicit WindowTarget(std::shared_ptr<Device> device);
    void drawOnDevice();
    // The overlay as the device takes it for one draw (the change since the
    // last take goes with it).
    struct OverlayTake {
        std::shared_ptr<const Overlay> overlay;
        std::optional<std::vector<Overlay::Changed>> change;
        // The overlay texture as given then.
        std::shared_ptr<Texture> texture;
        int textureX = 0;
        int textureY = 0;
        std::uint64_t textureGeneration = 0;
        // Where the texture's frames changed since the last take; none: all.
        std::optional<std::vector<Overlay::Changed>> textureChange;
    };
    OverlayTake takeOverlayOnDevice();
    // The overlay taken for a draw: none (nothing to draw), failed (it cannot
    // be drawn) or ready (uploaded).
    enum class OverlayState { none, failed, ready };
    // Uploads what changed of the overlay taken (its change goes with it)
    // before anything is drawn: a picture's pass may blend it.
    OverlayState prepareOverlayOnDevice(OverlayTake& take);
    // Blends the overlay, unless the picture's pass did (withPicture), and
    // the overlay texture over it.
    void drawOverlayOnDevice(int width, int height, const OverlayTake& take, OverlayState state, bool withPicture);
    // Device thread: draws the newest overlay unless a picture drew it
    // already; waits once for the next picture while pictures arrive. After
    // the wait (waitedFor: the serial then) it draws only when no picture
    // carried the changes made up to that serial.
    void redrawForOverlayOnDevice(std::uint64_t waitedFor);
    std::uint64_t overlaySerialNow() const;
    // Draws the overlay texture where it meets the overlay's rectangle.
    void drawOverlayTextureOnDevice(int width, int height, const Overlay& overlay, const OverlayTake& take);
    // Marks which tiles of the overlay hold anything, looking again only at
    // those the change touches (all of them for an overlay of a new size).
    void noteOverlayTilesOnDevice(const Overlay& overlay, const Overlay::Changed& change);
    // Encodes the overlay texture's frame of that generation into the 8-bit
    // texture the window blends, unless it is already; false when it cannot.
    bool encodeOverlayTextureOnDevice(const std::shared_ptr<Texture>& texture, std::uint64_t generation);
    // One redraw for overlay changes in flight at a time.
    void queueOverlayRedraw();

    std::shared_ptr<Device> device_;
    std::unique_ptr<State> state_;  // device thread only
    std::atomic<bool> visible_{true};
    std::atomic<int> swapInterval_{1};
    std::atomic<std::uint64_t> swaps_{0};
    std::atomic<std::uint64_t> overlayPixelsUploaded_{0};
    std::atomic<std::uint64_t> overlayTextureEncodes_{0};
    std::atomic<std::uint64_t> overlayPixelsBlendedByLastDraw_{0};
    std::atomic<std::uint64_t> picturePixelsDrawnByLastDraw_{0};
    std::atomic<bool> overlayBlendedWithPictureByLastDraw_{false};
    std::atomic<std::uint64_t> overlayPixelsInPictureByLastDraw_{0};
    std::atomic<bool> keepsBackBuffer_{false};
    // The overlay texture generation last drawn into the window.
    std::atomic<std::uint64_t> overlayTextureDrawnGeneration_{0};
    mutable Mutex overlayMutex_;
    std::shared_ptr<const Overlay> overlay_ GUARDED_BY(overlayMutex_);
    std::uint64_t overlaySerial_ GUARDED_BY(overlayMutex_) = 0;  // counts setOverlay calls
    // What changed since the device last took the overlay, as a few
    // rectangles apart (empty: nothing); none: all of it.
    std::optional<std::vector<Overlay::Changed>> overlayChange_ GUARDED_BY(overlayMutex_);
    std::shared_ptr<Texture> overlayTexture_ GUARDED_BY(overlayMutex_);
    int overlayTextureX_ GUARDED_BY(overlayMutex_) = 0;
    int overlayTextureY_ GUARDED_BY(overlayMutex_) = 0;
    std::uint64_t overlayTextureGeneration_ GUARDED_BY(overlayMutex_) = 0;  // counts setOverlayTexture calls
    // Where the texture's frames changed since the device last took it (empty:
    // nowhere); none: all of it.
    std::optional<std::vector<Overlay::Changed>> overlayTextureChange_ GUARDED_BY(overlayMutex_);
    std::atomic<bool> overlayRedrawQueued_{false};
};

}  // namespace platform::gpu

#include "platform/GpuWindowTarget.hpp"

#include "DeviceCore.hpp"
#include "FinalPass.hpp"
#include "Gl.hpp"
#include "ProgramBuilder.hpp"
#include "WindowPass.hpp"
#include "platform/Clock.hpp"
#include "platform/Env.hpp"
#include "platform/GpuDevice.hpp"
#include "platform/GpuReadbacks.hpp"
#include "platform/GpuTexture.hpp"
#include "platform/Log.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace platform::gpu {

namespace {

// A rectangle of the window in pixels, rows from the top; empty when it has
// no area.
struct WindowBox {
    int left = 0, top = 0, right = 0, bottom = 0;
    bool empty() const { return left >= right || top >= bottom; }
    std::uint64_t area() const {
        return empty() ? 0 : static_cast<std::uint64_t>(right - left) * static_cast<std::uint64_t>(bottom - top);
    }
};

WindowBox unite(const WindowBox& a, const WindowBox& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
}

WindowBox intersect(const WindowBox& a, const WindowBox& b) {
    return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
}

bool operator==(const WindowBox& a, const WindowBox& b) {
    if (a.empty() || b.empty()) return a.empty() && b.empty();
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// At most this many rectangles of change are kept apart (the card at one end
// of the bar, a time label at the other, the strip's band); more are merged.
constexpr std::size_t kMaxChangedBoxes = 4;

// Adds a box to a set of boxes that never overlap (each pixel drawn and
// blended once): overlapping ones merge into their bounding box, and past
// kMaxChangedBoxes the two whose bounding box adds the least area merge.
void addBox(std::vector<WindowBox>& boxes, WindowBox box) {
    if (box.empty()) return;
    for (bool merged = true; merged;) {
        merged = false;
        for (auto it = boxes.begin(); it != boxes.end(); ++it) {
            if (!intersect(*it, box).empty()) {
                box = unite(*it, box);
                boxes.erase(it);
                merged = true;
                break;
            }
        }
    }
    boxes.push_back(box);
    if (boxes.size() <= kMaxChangedBoxes) return;
    std::size_t bestI = 0, bestJ = 1;
    std::uint64_t bestGrowth = UINT64_MAX;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        for (std::size_t j = i + 1; j < boxes.size(); ++j) {
            const std::uint64_t growth = unite(boxes[i], boxes[j]).area() - boxes[i].area() - boxes[j].area();
            if (growth < bestGrowth) {
                bestGrowth = growth;
                bestI = i;
                bestJ = j;
            }
        }
    }
    const WindowBox merged = unite(boxes[bestI], boxes[bestJ]);
    boxes.erase(boxes.begin() + static_cast<std::ptrdiff_t>(bestJ));
    boxes.erase(boxes.begin() + static_cast<std::ptrdiff_t>(bestI));
    addBox(boxes, merged);
}

}  // namespace

struct WindowTarget::State {
    EGLSurface surface = EGL_NO_SURFACE;
    std::shared_ptr<Texture> shown;  // the picture kept for redraws
    PictureDraw draw;                // the layer's pass for it, if any
    std::shared_ptr<const detail::WindowPass> pass;  // or the picture as its own pass
    int appliedSwapInterval = -1;
    // The overlay as uploaded: its texture, the picture it holds and its pass.
    GLuint overlayTexture = 0;
    int overlayTextureWidth = 0;
    int overlayTextureHeight = 0;
    std::shared_ptr<const Overlay> uploadedOverlay;
    // Which kOverlayTile-square tiles of the uploaded overlay hold any pixel
    // that is not clear (row by row, tilesAcross a row): only those are
    // blended, and only where a change was uploaded are they looked at again.
    std::vector<std::uint8_t> overlayTileUsed;
    int overlayTilesAcross = 0;
    int overlayTilesDown = 0;
    GLuint overlayProgram = 0;
    bool overlayProgramTried = false;
    // The overlay texture as shown: sRGB-encoded 8-bit premultiplied, made
    // once per frame rendered into it (its generation) and only blended at
    // each draw of the window.
    GLuint encodeProgram = 0;
    bool encodeProgramTried = false;
    GLuint encodedTexture = 0;
    GLuint encodedFramebuffer = 0;
    int encodedWidth = 0;
    int encodedHeight = 0;
    std::uint64_t encodedGeneration = 0;  // 0: nothing encoded
    std::weak_ptr<Texture> encodedSource;  // the texture encoded last
    // Where the texture changed since it was last encoded, gathered over the
    // takes in between (empty: nowhere); none: all of it.
    std::optional<std::vector<WindowTarget::Overlay::Changed>> encodePending;
    // The pacing summary (QX_VSTATS): pictures drawn and redraws without a
    // new picture since summaryFromMicros.
    bool pictureUndrawn = false;  // `shown` has not reached the window yet
    // Pictures arriving: when the last was drawn and the longer of the two
    // gaps before it (pictures on a display link's grid alternate between two
    // gaps: 25 a second at 60 Hz come 33 and 50 ms apart), so an overlay
    // change can ride on the next picture instead of a redraw of its own.
    std::int64_t lastPictureMicros = 0;
    std::int64_t lastGapMicros = 0;
    std::int64_t pictureGapMicros = 0;
    std::uint64_t drawnOverlaySerial = 0;  // the overlaySerial_ the window shows
    std::int64_t summaryFromMicros = 0;
    std::uint64_t summaryPictures = 0;
    std::uint64_t summaryRedraws = 0;
    std::uint64_t summaryOverlayRedraws = 0;  // of the redraws: for an overlay change alone
    bool overlayRedraw = false;               // the draw under way is one of those
    std::uint64_t summaryReadbacksFrom = 0;   // readbacksSoFar() as the summary began
    std::uint64_t summaryEncodesFrom = 0;     // overlayTextureEncodes() as the summary began
    std::uint64_t summaryBlended = 0;         // overlay pixels blended by the draws since
    std::uint64_t summaryPicturePixels = 0;   // window pixels the picture was drawn over since
    std::uint64_t summaryWithPicture = 0;     // draws that blended the overlay in the picture's pass
    // The back buffer as the last draw left it, when the surface keeps it
    // across swaps: the pass it ran, at what size, and the overlay's
    // rectangle then (window pixels, rows from the top; empty: none).
    bool keepsBack = false;
    // The surface holds 8 bits a channel, as a program blending the overlay
    // itself rounds (GpuLibrary.hpp).
    bool eightBit = false;
    const detail::WindowPass* backPass = nullptr;
    int backWidth = 0;
    int backHeight = 0;
    WindowBox backOverlay;
    bool backOverlayDrawn = false;            // the overlay taken for the last draw was drawn whole
    WindowBox backTexture;                    // where the overlay texture was drawn (empty: nowhere)
    std::uint64_t backTextureGeneration = 0;  // the overlay texture's frame taken for the last draw
    // The draw under way redraws only these boxes of the window (partial),
    // which never overlap.
    bool partial = false;
    std::vector<WindowBox> dirty;
};

namespace {

// The overlay is blended only over the tiles of this many pixels square that
// hold something: the controls' rectangle is the bounding box of the bar and
// the preview card above it, clear around the card.
constexpr int kOverlayTile = 32;

// Upper bound of EGL configs examined for the window's visual.
constexpr EGLint kMaxConfigs = 64;
// Period of the pacing summary's window line.
constexpr std::int64_t kSummaryMicros = 5'000'000;
// While pictures arrive at least this often, an overlay change waits for the
// next one (up to one gap plus kOverlayWaitSlackMicros) rather than costing a
// whole window redraw of its own: the controls then change with the pictures.
// The slack also covers how much later than its time a picture is drawn.
constexpr std::int64_t kOverlayRideMaxGapMicros = 50'000;
constexpr std::int64_t kOverlayWaitSlackMicros = 4'000;

bool pacingSummaries() {
    static const bool on = platform::env::present("QX_VSTATS");
    return on;
}

// The window's visual, so the surface's config matches what the X server
// expects of the window's pixels; 0 when the window is gone.
xcb_visualid_t windowVisual(xcb_connection_t* connection, std::uint32_t window) {
    auto cookie = xcb_get_window_attributes(connection, window);
    xcb_get_window_attributes_reply_t* reply = xcb_get_window_attributes_reply(connection, cookie, nullptr);
    if (!reply) return 0;
    const xcb_visualid_t visual = reply->visual;
    std::free(reply);
    return visual;
}

EGLConfig configForVisual(EGLDisplay display, xcb_visualid_t visual) {
    const EGLint wanted[] = {
        EGL_SURFACE_TYPE, EGL_WINDOW_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT,
        EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_NONE,
    };
    EGLConfig configs[kMaxConfigs];
    EGLint count = 0;
    if (!eglChooseConfig(display, wanted, configs, kMaxConfigs, &count) || count <= 0) return nullptr;
    for (EGLint i = 0; i < count; ++i) {
        EGLint id = 0;
        eglGetConfigAttrib(display, configs[i], EGL_NATIVE_VISUAL_ID, &id);
        if (static_cast<xcb_visualid_t>(id) == visual) return configs[i];
    }
    return nullptr;
}

// Blends the overlay's texels over the window where it lies: a full-window
// triangle whose fragments outside the overlay are discarded. Pixel rows are
// counted from the window's top like the overlay's, as the final pass does.
constexpr const char* kOverlayFragmentSource = R"(#version 450 core
layout(binding = 0) uniform sampler2D overlay;
layout(location = 0) uniform ivec2 targetSize;
layout(location = 1) uniform ivec4 placement;
layout(location = 0) out vec4 color;

void main() {
    ivec2 pixel = ivec2(gl_FragCoord.xy);
    pixel.y = targetSize.y - 1 - pixel.y;
    ivec2 t = pixel - placement.xy;
    if (t.x < 0 || t.y < 0 || t.x >= placement.z || t.y >= placement.w) discard;
    color = texelFetch(overlay, t, 0);
}
)";

// Encodes a half-float texture of premultiplied linear extended-range sRGB
// texel for texel into an 8-bit one the overlay pass blends: unpremultiplied,
// clamped to standard white, sRGB-encoded and premultiplied again (the window
// holds sRGB-encoded pixels, as the overlay's are). Clear texels stay clear.
constexpr const char* kEncodeFragmentSource = R"(#version 450 core
layout(binding = 0) uniform sampler2D layerTexture;
layout(location = 0) out vec4 color;

vec3 srgbEncode(vec3 v) {
    return mix(v * 12.92, 1.055 * pow(v, vec3(1.0 / 2.4)) - 0.055, step(vec3(0.0031308), v));
}

void main() {
    vec4 c = texelFetch(layerTexture, ivec2(gl_FragCoord.xy), 0);
    float a = clamp(c.a, 0.0, 1.0);
    if (!(a > 0.0)) {
        color = vec4(0.0);
        return;
    }
    color = vec4(srgbEncode(clamp(c.rgb / a, 0.0, 1.0)) * a, a);
}
)";

// Where the overlay texture is drawn (rows from the top): where it meets
// both the overlay and the window; empty without either.
WindowBox overlayTextureBox(const WindowTarget::Overlay* overlay, const Texture* texture, int x, int y, int width,
                            int height) {
    if (!overlay || overlay->width <= 0 || overlay->height <= 0 || !texture || texture->width() <= 0 ||
        texture->height() <= 0)
        return {};
    return {std::max({x, overlay->x, 0}), std::max({y, overlay->y, 0}),
            std::min({x + texture->width(), overlay->x + overlay->width, width}),
            std::min({y + texture->height(), overlay->y + overlay->height, height})};
}

// Errors of requests nobody checks queue up as events on the device's own
// connection; nothing else reads it, so they are dropped here.
void drainEvents(xcb_connection_t* connection) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) std::free(event);
}

}  // namespace

WindowTarget::WindowTarget(std::shared_ptr<Device> device)
    : device_(std::move(device)), state_(std::make_unique<State>()) {}

std::shared_ptr<WindowTarget> WindowTarget::createForX11Window(const std::shared_ptr<Device>& device,
                                                               std::uint32_t window, Error* error) {
    if (!device || !device->isAvailable()) {
        platform::fail(error, gpuError(GpuErrorCode::DeviceUnavailable, "GPU device unavailable"));
        return nullptr;
    }
    if (!device->canPresentToWindows() || window == 0) {
        platform::fail(error, gpuError(GpuErrorCode::InvalidArgument, "the device has no window-system display"));
        return nullptr;
    }
    std::shared_ptr<WindowTarget> target(new WindowTarget(device));
    auto& core = *device->core();
    std::string failure;
    core.runSync(
        [&] {
            auto* connection = static_cast<xcb_connection_t*>(core.xcbConnection());
            EGLDisplay display = core.eglDisplay();
            const xcb_visualid_t visual = windowVisual(connection, window);
            EGLConfig config = visual ? configForVisual(display, visual) : nullptr;
            if (!config) {
                failure = visual ? "no EGL config for the window's visual" : "the window does not exist";
                return;
            }
            xcb_window_t native = window;
            EGLSurface surface = eglCreatePlatformWindowSurface(display, config, &native, nullptr);
            drainEvents(connection);
            if (surface == EGL_NO_SURFACE) {
                failure = "no EGL window surface (error " + std::to_string(eglGetError()) + ")";
                return;
            }
            target->state_->surface = surface;
            EGLint red = 0, green = 0, blue = 0;
            target->state_->eightBit = eglGetConfigAttrib(display, config, EGL_RED_SIZE, &red) &&
                                       eglGetConfigAttrib(display, config, EGL_GREEN_SIZE, &green) &&
                                       eglGetConfigAttrib(display, config, EGL_BLUE_SIZE, &blue) && red == 8 &&
                                       green == 8 && blue == 8;
            // A back buffer kept across swaps lets a redraw for the controls
            // alone draw the picture again only beneath them.
            EGLint types = 0;
            if (eglGetConfigAttrib(display, config, EGL_SURFACE_TYPE, &types) &&
                (types & EGL_SWAP_BEHAVIOR_PRESERVED_BIT) &&
                eglSurfaceAttrib(display, surface, EGL_SWAP_BEHAVIOR, EGL_BUFFER_PRESERVED)) {
                target->state_->keepsBack = true;
                target->keepsBackBuffer_.store(true, std::memory_order_release);
            }
        },
        nullptr);
    if (target->state_->surface == EGL_NO_SURFACE) {
        if (failure.empty()) failure = "GPU device unavailable";
        platform::fail(error, gpuError(GpuErrorCode::InvalidArgument, failure));
        // Nothing to release on the device thread.
        target->device_.reset();
        return nullptr;
    }
    return target;
}

WindowTarget::~WindowTarget() { close(); }

void WindowTarget::close() {
    if (!device_ || !state_) return;
    auto& core = *device_->core();
    // Waits: the host destroys the native window right after this.
    auto release = [&core, state = state_.get()] {
        if (state->surface == EGL_NO_SURFACE) return;
        if (core.currentSurface() == state->surface) core.makeSurfaceCurrent(nullptr);
        eglDestroySurface(core.eglDisplay(), state->surface);
        drainEvents(static_cast<xcb_connection_t*>(core.xcbConnection()));
        state->surface = EGL_NO_SURFACE;
        state->shown.reset();
        state->draw = nullptr;
        state->pass.reset();
        state->backPass = nullptr;
        if (state->overlayTexture) glDeleteTextures(1, &state->overlayTexture);
        if (state->overlayProgram) glDeleteProgram(state->overlayProgram);
        if (state->encodeProgram) glDeleteProgram(state->encodeProgram);
        if (state->encodedFramebuffer) glDeleteFramebuffers(1, &state->encodedFramebuffer);
        if (state->encodedTexture) glDeleteTextures(1, &state->encodedTexture);
        state->overlayTexture = 0;
        state->overlayProgram = 0;
        state->encodeProgram = 0;
        state->encodedFramebuffer = 0;
        state->encodedTexture = 0;
        state->encodedGeneration = 0;
        state->encodedSource.reset();
        state->encodePending.reset();
        state->uploadedOverlay.reset();
    };
    if (core.onDeviceThread()) {
        release();
    } else {
        // The device may have been marked lost; the surface still goes.
        std::promise<void> done;
        auto finished = done.get_future();
        core.post([&] {
            release();
            done.set_value();
        });
        finished.wait();
    }
}

void WindowTarget::setVisible(bool visible) {
    const bool was = visible_.exchange(visible, std::memory_order_acq_rel);
    if (visible && !was) redisplay();
}

void WindowTarget::setSwapInterval(int interval) {
    swapInterval_.store(interval < 0 ? 0 : interval, std::memory_order_release);
}

void WindowTarget::redisplay() {
    if (!device_ || !device_->isAvailable()) return;
    // Weakly: a redraw queued behind the target's destruction does nothing.
    device_->core()->post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->drawOnDevice();
    });
}

namespace {
using ChangedRects = std::vector<WindowTarget::Overlay::Changed>;

// The change of `next` over what the device last took, given the change
// accumulated so far: the rectangles named, a few kept apart, while every
// overlay keeps the place and size of the one before; none (all of it)
// otherwise.
// Rectangles gathered so far plus more, each clipped to width x height (an
// empty one changes nothing), a few kept apart.
ChangedRects addChangedRects(ChangedRects sofar, const ChangedRects& more, int width, int height) {
    std::vector<WindowBox> boxes;
    boxes.reserve(sofar.size() + more.size());
    for (const auto& r : sofar) boxes.push_back({r.x, r.y, r.x + r.width, r.y + r.height});
    for (const auto& c : more) {
        const int left = std::clamp(c.x, 0, width), right = std::clamp(c.x + std::max(c.width, 0), 0, width);
        const int top = std::clamp(c.y, 0, height), bottom = std::clamp(c.y + std::max(c.height, 0), 0, height);
        if (left < right && top < bottom) addBox(boxes, {left, top, right, bottom});
    }
    ChangedRects rects;
    rects.reserve(boxes.size());
    for (const WindowBox& b : boxes) rects.push_back({b.left, b.top, b.right - b.left, b.bottom - b.top});
    return rects;
}

std::optional<ChangedRects> accumulateOverlayChange(const WindowTarget::Overlay* previous,
                                                    const WindowTarget::Overlay* next, std::optional<ChangedRects> sofar) {
    if (!sofar || !previous || !next || !next->changed || previous->x != next->x || previous->y != next->y ||
        previous->width != next->width || previous->height != next->height)
        return std::nullopt;
    return addChangedRects(std::move(*sofar), {*next->changed}, next->width, next->height);
}
}  // namespace

void WindowTarget::setOverlay(std::shared_ptr<const Overlay> overlay) {
    {
        MutexLock lock(overlayMutex_);
        overlayChange_ = accumulateOverlayChange(overlay_.get(), overlay.get(), std::move(overlayChange_));
        overlay_ = std::move(overlay);
        ++overlaySerial_;
    }
    queueOverlayRedraw();
}

void WindowTarget::setOverlayTexture(std::shared_ptr<Texture> texture, int x, int y,
                                     std::optional<std::vector<Overlay::Changed>> changed) {
    std::shared_ptr<Texture> replaced;
    {
        MutexLock lock(overlayMutex_);
        if (!texture && !overlayTexture_) return;
        if (!texture || texture != overlayTexture_ || !changed || !overlayTextureChange_)
            overlayTextureChange_.reset();
        else
            overlayTextureChange_ =
                addChangedRects(std::move(*overlayTextureChange_), *changed, texture->width(), texture->height());
        replaced = std::exchange(overlayTexture_, std::move(texture));
        overlayTextureX_ = x;
        overlayTextureY_ = y;
        ++overlayTextureGeneration_;
        ++overlaySerial_;
    }
    // The replaced texture is released outside the lock.
    replaced.reset();
    queueOverlayRedraw();
}

std::shared_ptr<Texture> WindowTarget::overlayTexture() const {
    MutexLock lock(overlayMutex_);
    return overlayTexture_;
}

bool WindowTarget::overlayTextureFrameWaiting() const {
    MutexLock lock(overlayMutex_);
    return overlayTexture_ &&
           overlayTextureDrawnGeneration_.load(std::memory_order_acquire) != overlayTextureGeneration_;
}

void WindowTarget::queueOverlayRedraw() {
    if (!device_ || !device_->isAvailable()) return;
    // One redraw in flight is enough: it draws the newest overlay.
    if (overlayRedrawQueued_.exchange(true, std::memory_order_acq_rel)) return;
    device_->core()->post([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->overlayRedrawQueued_.store(false, std::memory_order_release);
        self->redrawForOverlayOnDevice(0);
    });
}

void WindowTarget::redrawForOverlayOnDevice(std::uint64_t waitedFor) {
    State& s = *state_;
    const std::uint64_t serial = overlaySerialNow();
    if (s.drawnOverlaySerial == serial) return;  // a picture since then carried it
    // The change waited for rode on a picture; later ones wait on their own.
    if (waitedFor && s.drawnOverlaySerial >= waitedFor) return;
    const std::int64_t now = platform::clock::uptimeMicros();
    // A picture is waited for up to the longest gap that counts as arriving,
    // and a late one a little longer: pictures that come irregularly (a
    // decoder that barely keeps up) still carry the change.
    const std::int64_t gap = std::max(s.pictureGapMicros, kOverlayRideMaxGapMicros);
    const bool picturesArriving = s.pictureGapMicros > 0 &&
                                  s.pictureGapMicros <= kOverlayRideMaxGapMicros + kOverlayWaitSlackMicros &&
                                  now - s.lastPictureMicros <= 2 * gap;
    if (!waitedFor && picturesArriving) {
        const std::int64_t due = std::max(s.lastPictureMicros + gap, now) + kOverlayWaitSlackMicros;
        device_->core()->postAt(due, [weak = weak_from_this(), serial] {
            if (auto self = weak.lock()) self->redrawForOverlayOnDevice(serial);
        });
        return;
    }
    s.overlayRedraw = true;
    drawOnDevice();
    s.overlayRedraw = false;
}

std::uint64_t WindowTarget::overlaySerialNow() const {
    MutexLock lock(overlayMutex_);
    return overlaySerial_;
}

std::shared_ptr<const WindowTarget::Overlay> WindowTarget::overlay() const {
    MutexLock lock(overlayMutex_);
    return overlay_;
}

void WindowTarget::showOnDevice(const std::shared_ptr<Texture>& texture, PictureDraw draw) {
    state_->shown = texture;
    state_->draw = std::move(draw);
    state_->pass.reset();
    state_->pictureUndrawn = true;
    drawOnDevice();
}

void WindowTarget::showPassOnDevice(std::shared_ptr<const detail::WindowPass> pass) {
    state_->shown.reset();
    state_->draw = nullptr;
    state_->pass = std::move(pass);
    state_->pictureUndrawn = true;
    drawOnDevice();
}

WindowTarget::OverlayTake WindowTarget::takeOverlayOnDevice() {
    OverlayTake take;
    MutexLock lock(overlayMutex_);
    take.overlay = overlay_;
    state_->drawnOverlaySerial = overlaySerial_;
    take.change = std::move(overlayChange_);
    take.texture = overlayTexture_;
    take.textureX = overlayTextureX_;
    take.textureY = overlayTextureY_;
    take.textureGeneration = overlayTextureGeneration_;
    take.textureChange = std::move(overlayTextureChange_);
    // From here on changes count from this overlay, which is uploaded
    // now (or, when it cannot be drawn, the next one is uploaded whole).
    overlayChange_ = ChangedRects{};
    overlayTextureChange_ = ChangedRects{};
    // The texture's changes wait for its next encoding, however many takes
    // come first.
    State& s = *state_;
    if (s.encodePending && take.textureChange && take.texture)
        s.encodePending = addChangedRects(std::move(*s.encodePending), *take.textureChange, take.texture->width(),
                                          take.texture->height());
    else
        s.encodePending.reset();
    return take;
}

WindowTarget::OverlayState WindowTarget::prepareOverlayOnDevice(OverlayTake& take) {
    State& s = *state_;
    const std::shared_ptr<const Overlay>& overlay = take.overlay;
    std::optional<ChangedRects> change = std::move(take.change);
    if (!overlay || overlay->width <= 0 || overlay->height <= 0 ||
        overlay->pixels.size() < static_cast<std::size_t>(overlay->width) * static_cast<std::size_t>(overlay->height)) {
        s.uploadedOverlay.reset();
        return OverlayState::none;
    }
    if (!s.overlayProgramTried) {
        s.overlayProgramTried = true;
        std::string log;
        s.overlayProgram = detail::buildSourceProgram(detail::kFullTargetTriangleVertexSource, kOverlayFragmentSource, &log);
        if (!s.overlayProgram) platform::log::printf("[GPU] overlay pass does not build: %s", log.c_str());
    }
    if (!s.overlayProgram) {
        s.uploadedOverlay.reset();
        return OverlayState::failed;
    }
    if (overlay != s.uploadedOverlay) {
        // Only the changed parts go up when the texture holds the overlay
        // before it at the same place and size.
        const Overlay* before = s.uploadedOverlay.get();
        if (!change || !before || before->x != overlay->x || before->y != overlay->y ||
            before->width != overlay->width || before->height != overlay->height)
            change = ChangedRects{Overlay::Changed{0, 0, overlay->width, overlay->height}};
        if (!s.overlayTexture || s.overlayTextureWidth != overlay->width || s.overlayTextureHeight != overlay->height) {
            if (s.overlayTexture) glDeleteTextures(1, &s.overlayTexture);
            glCreateTextures(GL_TEXTURE_2D, 1, &s.overlayTexture);
            glTextureStorage2D(s.overlayTexture, 1, GL_RGBA8, overlay->width, overlay->height);
            s.overlayTextureWidth = overlay->width;
            s.overlayTextureHeight = overlay->height;
        }
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, overlay->width);
        for (const Overlay::Changed& c : *change) {
            if (c.width <= 0 || c.height <= 0) continue;
            const std::size_t first =
                static_cast<std::size_t>(c.y) * static_cast<std::size_t>(overlay->width) + static_cast<std::size_t>(c.x);
            glTextureSubImage2D(s.overlayTexture, 0, c.x, c.y, c.width, c.height, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV,
                                overlay->pixels.data() + first);
            overlayPixelsUploaded_.fetch_add(static_cast<std::uint64_t>(c.width) * static_cast<std::uint64_t>(c.height),
                                             std::memory_order_acq_rel);
            noteOverlayTilesOnDevice(*overlay, c);
        }
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        if (change->empty()) noteOverlayTilesOnDevice(*overlay, Overlay::Changed{});
        s.uploadedOverlay = overlay;
    }
    return OverlayState::ready;
}

void WindowTarget::drawOverlayOnDevice(int width, int height, const OverlayTake& take, OverlayState state,
                                       bool withPicture) {
    State& s = *state_;
    const Overlay* overlay = take.overlay.get();
    s.backOverlayDrawn = state != OverlayState::failed;
    s.backTexture = {};
    s.backTextureGeneration = take.textureGeneration;
    if (state != OverlayState::ready) {
        // None: the window holds no overlay, as it should.
        overlayPixelsBlendedByLastDraw_.store(0, std::memory_order_release);
        return;
    }
    // Only the overlay's rectangle is rasterised (rows counted from the
    // bottom here): the rest of the window keeps the picture untouched.
    const int left = std::max(overlay->x, 0), right = std::min(overlay->x + overlay->width, width);
    const int top = std::max(overlay->y, 0), bottom = std::min(overlay->y + overlay->height, height);
    if (left >= right || top >= bottom) {
        overlayPixelsBlendedByLastDraw_.store(0, std::memory_order_release);
        return;
    }
    glViewport(0, 0, width, height);
    glEnable(GL_SCISSOR_TEST);
    glColorMaski(0, GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    // The whole blend state is set: passes run on this context before
    // (the particle strip's maximum blend) leave theirs behind.
    glEnablei(GL_BLEND, 0);
    glBlendEquationi(0, GL_FUNC_ADD);
    glBlendFunci(0, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    glUseProgram(s.overlayProgram);
    glProgramUniform2i(s.overlayProgram, 0, width, height);
    glProgramUniform4i(s.overlayProgram, 1, overlay->x, overlay->y, overlay->width, overlay->height);
    glBindTextureUnit(0, s.overlayTexture);
    glBindSampler(0, 0);
    glBindVertexArray(device_->core()->emptyVertexArray());
    // Blends over one box of the window (rows from the top), only inside the
    // part being redrawn when the draw redraws part of the window; counts
    // it only when the picture's pass blended the overlay already.
    std::uint64_t blended = 0;
    const auto blend = [&](const WindowBox& box) {
        const auto one = [&](const WindowBox& b) {
            if (b.empty()) return;
            if (!withPicture) {
                glScissor(b.left, height - b.bottom, b.right - b.left, b.bottom - b.top);
                glDrawArrays(GL_TRIANGLES, 0, 3);
            }
            blended += b.area();
        };
        if (!s.partial) {
            one(box);
            return;
        }
        for (const WindowBox& d : s.dirty) one(intersect(box, d));
    };
    // One draw per band of used tiles: a run of used tiles along a tile row,
    // grown down over the rows below that have the same run.
    const int across = s.overlayTilesAcross, down = s.overlayTilesDown;
    std::vector<std::uint8_t> taken(s.overlayTileUsed.size(), 0);
    for (int ty = 0; ty < down; ++ty) {
        for (int tx = 0; tx < across;) {
            const std::size_t at = static_cast<std::size_t>(ty) * static_cast<std::size_t>(across);
            if (!s.overlayTileUsed[at + static_cast<std::size_t>(tx)] || taken[at + static_cast<std::size_t>(tx)]) {
                ++tx;
                continue;
            }
            int end = tx;
            while (end < across && s.overlayTileUsed[at + static_cast<std::size_t>(end)] &&
                   !taken[at + static_cast<std::size_t>(end)])
                ++end;
            // The same run on the rows below, bounded by unused tiles on both sides.
            const auto sameRun = [&](int row) {
                const std::size_t r = static_cast<std::size_t>(row) * static_cast<std::size_t>(across);
                for (int i = tx; i < end; ++i)
                    if (!s.overlayTileUsed[r + static_cast<std::size_t>(i)] || taken[r + static_cast<std::size_t>(i)])
                        return false;
                const bool openLeft = tx == 0 || !s.overlayTileUsed[r + static_cast<std::size_t>(tx - 1)];
                const bool openRight = end == across || !s.overlayTileUsed[r + static_cast<std::size_t>(end)];
                return openLeft && openRight;
            };
            int endRow = ty + 1;
            while (endRow < down && sameRun(endRow)) ++endRow;
            for (int row = ty; row < endRow; ++row)
                std::fill_n(taken.begin() + static_cast<std::ptrdiff_t>(row * across + tx), end - tx, 1);
            // The band in window pixels, within the overlay and the window.
            blend({std::max(left, overlay->x + tx * kOverlayTile), std::max(top, overlay->y + ty * kOverlayTile),
                   std::min(right, overlay->x + end * kOverlayTile), std::min(bottom, overlay->y + endRow * kOverlayTile)});
            tx = end;
        }
    }
    overlayPixelsBlendedByLastDraw_.store(blended, std::memory_order_release);
    drawOverlayTextureOnDevice(width, height, *overlay, take);
    glDisablei(GL_BLEND, 0);
    glDisable(GL_SCISSOR_TEST);
}

namespace {
// The window boxes (rows from the top, inside the window) across an
// overlay's used tiles (tile rows of `across` flags): per tile row from its
// first used tile to its last, rows of the same extent joined.
std::vector<WindowBox> usedOverlayRows(const std::vector<std::uint8_t>& used, int across, int down,
                                       const WindowTarget::Overlay& overlay, int width, int height) {
    std::vector<WindowBox> rows;
    if (used.size() != static_cast<std::size_t>(across) * static_cast<std::size_t>(down)) return rows;
    for (int ty = 0; ty < down; ++ty) {
        const std::size_t at = static_cast<std::size_t>(ty) * static_cast<std::size_t>(across);
        int first = -1, last = -1;
        for (int tx = 0; tx < across; ++tx) {
            if (!used[at + static_cast<std::size_t>(tx)]) continue;
            if (first < 0) first = tx;
            last = tx;
        }
        if (first < 0) continue;
        const WindowBox b{std::clamp(overlay.x + first * kOverlayTile, 0, width),
                          std::clamp(overlay.y + ty * kOverlayTile, 0, height),
                          std::clamp(std::min(overlay.x + (last + 1) * kOverlayTile, overlay.x + overlay.width), 0, width),
                          std::clamp(std::min(overlay.y + (ty + 1) * kOverlayTile, overlay.y + overlay.height), 0, height)};
        if (b.empty()) continue;
        if (!rows.empty() && rows.back().left == b.left && rows.back().right == b.right && rows.back().bottom == b.top)
            rows.back().bottom = b.bottom;
        else
            rows.push_back(b);
    }
    return rows;
}
}  // namespace

void WindowTarget::noteOverlayTilesOnDevice(const Overlay& overlay, const Overlay::Changed& change) {
    State& s = *state_;
    const int across = (overlay.width + kOverlayTile - 1) / kOverlayTile;
    const int down = (overlay.height + kOverlayTile - 1) / kOverlayTile;
    int fromX = change.x / kOverlayTile, fromY = change.y / kOverlayTile;
    int toX = (change.x + change.width + kOverlayTile - 1) / kOverlayTile;
    int toY = (change.y + change.height + kOverlayTile - 1) / kOverlayTile;
    if (across != s.overlayTilesAcross || down != s.overlayTilesDown ||
        s.overlayTileUsed.size() != static_cast<std::size_t>(across) * static_cast<std::size_t>(down)) {
        s.overlayTilesAcross = across;
        s.overlayTilesDown = down;
        s.overlayTileUsed.assign(static_cast<std::size_t>(across) * static_cast<std::size_t>(down), 0);
        fromX = fromY = 0;
        toX = across;
        toY = down;
    }
    fromX = std::max(fromX, 0);
    fromY = std::max(fromY, 0);
    toX = std::min(toX, across);
    toY = std::min(toY, down);
    const std::uint32_t* pixels = overlay.pixels.data();
    for (int ty = fromY; ty < toY; ++ty) {
        for (int tx = fromX; tx < toX; ++tx) {
            const int x0 = tx * kOverlayTile, x1 = std::min(x0 + kOverlayTile, overlay.width);
            const int y0 = ty * kOverlayTile, y1 = std::min(y0 + kOverlayTile, overlay.height);
            // Premultiplied: a clear pixel is 0 in all four channels, and
            // only those add nothing to the picture.
            bool used = false;
            for (int y = y0; y < y1 && !used; ++y) {
                const std::uint32_t* row = pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(overlay.width);
                used = std::any_of(row + x0, row + x1, [](std::uint32_t p) { return p != 0; });
            }
            s.overlayTileUsed[static_cast<std::size_t>(ty) * static_cast<std::size_t>(across) + static_cast<std::size_t>(tx)] =
                used ? 1 : 0;
        }
    }
}

bool WindowTarget::encodeOverlayTextureOnDevice(const std::shared_ptr<Texture>& source, std::uint64_t generation) {
    State& s = *state_;
    const Texture& texture = *source;
    if (s.encodedGeneration == generation && s.encodedTexture && s.encodedWidth == texture.width() &&
        s.encodedHeight == texture.height())
        return true;
    // Only where the frames changed since the last encoding of this texture.
    std::optional<std::vector<Overlay::Changed>> only;
    if (s.encodedTexture && s.encodedWidth == texture.width() && s.encodedHeight == texture.height() &&
        s.encodedSource.lock() == source)
        only = s.encodePending;
    if (!s.encodeProgramTried) {
        s.encodeProgramTried = true;
        std::string log;
        s.encodeProgram = detail::buildSourceProgram(detail::kFullTargetTriangleVertexSource, kEncodeFragmentSource, &log);
        if (!s.encodeProgram) platform::log::printf("[GPU] overlay texture encoding does not build: %s", log.c_str());
    }
    if (!s.encodeProgram) return false;
    if (!s.encodedTexture || s.encodedWidth != texture.width() || s.encodedHeight != texture.height()) {
        if (s.encodedFramebuffer) glDeleteFramebuffers(1, &s.encodedFramebuffer);
        if (s.encodedTexture) glDeleteTextures(1, &s.encodedTexture);
        s.encodedFramebuffer = s.encodedTexture = 0;
        s.encodedWidth = s.encodedHeight = 0;
        glCreateTextures(GL_TEXTURE_2D, 1, &s.encodedTexture);
        glTextureStorage2D(s.encodedTexture, 1, GL_RGBA8, texture.width(), texture.height());
        glCreateFramebuffers(1, &s.encodedFramebuffer);
        glNamedFramebufferTexture(s.encodedFramebuffer, GL_COLOR_ATTACHMENT0, s.encodedTexture, 0);
        if (glCheckNamedFramebufferStatus(s.encodedFramebuffer, GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
            glDeleteFramebuffers(1, &s.encodedFramebuffer);
            glDeleteTextures(1, &s.encodedTexture);
            s.encodedFramebuffer = s.encodedTexture = 0;
            return false;
        }
        s.encodedWidth = texture.width();
        s.encodedHeight = texture.height();
    }
    if (!only || !only->empty()) {
        glBindFramebuffer(GL_FRAMEBUFFER, s.encodedFramebuffer);
        glViewport(0, 0, s.encodedWidth, s.encodedHeight);
        glDisablei(GL_BLEND, 0);
        glColorMaski(0, GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        glUseProgram(s.encodeProgram);
        glBindTextureUnit(0, texture.glName());
        glBindSampler(0, 0);
        glBindVertexArray(device_->core()->emptyVertexArray());
        if (only) {
            glEnable(GL_SCISSOR_TEST);
            for (const Overlay::Changed& c : *only) {
                glScissor(c.x, c.y, c.width, c.height);
                glDrawArrays(GL_TRIANGLES, 0, 3);
            }
        } else {
            glDisable(GL_SCISSOR_TEST);
            glDrawArrays(GL_TRIANGLES, 0, 3);
        }
        glDisable(GL_SCISSOR_TEST);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
    }
    s.encodedGeneration = generation;
    s.encodedSource = source;
    s.encodePending = std::vector<Overlay::Changed>{};
    overlayTextureEncodes_.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

void WindowTarget::drawOverlayTextureOnDevice(int width, int height, const Overlay& overlay, const OverlayTake& take) {
    State& s = *state_;
    const WindowBox box = overlayTextureBox(&overlay, take.texture.get(), take.textureX, take.textureY, width, height);
    if (box.empty()) return;
    // The encoding runs at the frame's own rate; every draw of the window
    // between frames blends the encoded texels as they are.
    if (!encodeOverlayTextureOnDevice(take.texture, take.textureGeneration)) return;
    glViewport(0, 0, width, height);
    glEnable(GL_SCISSOR_TEST);
    glEnablei(GL_BLEND, 0);
    glBlendEquationi(0, GL_FUNC_ADD);
    glBlendFunci(0, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    glUseProgram(s.overlayProgram);
    glProgramUniform2i(s.overlayProgram, 0, width, height);
    glProgramUniform4i(s.overlayProgram, 1, take.textureX, take.textureY, s.encodedWidth, s.encodedHeight);
    glBindTextureUnit(0, s.encodedTexture);
    glBindSampler(0, 0);
    glBindVertexArray(device_->core()->emptyVertexArray());
    const auto one = [&](const WindowBox& b) {
        if (b.empty()) return;
        glScissor(b.left, height - b.bottom, b.right - b.left, b.bottom - b.top);
        glDrawArrays(GL_TRIANGLES, 0, 3);
    };
    if (s.partial) {
        for (const WindowBox& d : s.dirty) one(intersect(box, d));
    } else {
        one(box);
    }
    s.backTexture = box;
    overlayTextureDrawnGeneration_.store(take.textureGeneration, std::memory_order_release);
}

void WindowTarget::drawOnDevice() {
    auto& core = *device_->core();
    State& s = *state_;
    if (s.surface == EGL_NO_SURFACE || !visible_.load(std::memory_order_acquire) || !core.available()) return;
    if (!core.makeSurfaceCurrent(s.surface)) return;
    EGLDisplay display = core.eglDisplay();
    const int interval = swapInterval_.load(std::memory_order_acquire);
    if (interval != s.appliedSwapInterval) {
        eglSwapInterval(display, interval);
        s.appliedSwapInterval = interval;
    }
    EGLint width = 0, height = 0;
    eglQuerySurface(display, s.surface, EGL_WIDTH, &width);
    eglQuerySurface(display, s.surface, EGL_HEIGHT, &height);
    if (width > 0 && height > 0) {
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        // A context first made current without a surface keeps no draw
        // buffer for the window's framebuffer until told.
        glDrawBuffer(GL_BACK);
        glReadBuffer(GL_BACK);
        // One overlay for the whole draw: the picture beneath it is drawn for
        // the rectangle it is drawn in.
        OverlayTake take = takeOverlayOnDevice();
        WindowBox overlayBox;
        if (const Overlay* o = take.overlay.get(); o && o->width > 0 && o->height > 0) {
            overlayBox.left = std::clamp(o->x, 0, static_cast<int>(width));
            overlayBox.right = std::clamp(o->x + o->width, overlayBox.left, static_cast<int>(width));
            overlayBox.top = std::clamp(o->y, 0, static_cast<int>(height));
            overlayBox.bottom = std::clamp(o->y + o->height, overlayBox.top, static_cast<int>(height));
        }
        const WindowBox textureBox =
            overlayTextureBox(take.overlay.get(), take.texture.get(), take.textureX, take.textureY, width, height);
        std::uint64_t picturePixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
        s.partial = false;
        s.dirty.clear();
        if (s.pass) {
            // A redraw for the overlay alone over a back buffer that still
            // holds this picture at this size: the picture is drawn again
            // only where the overlay changed, and the overlay blended again
            // there; the rest is kept.
            if (s.keepsBack && s.overlayRedraw && !s.pictureUndrawn && s.backPass == s.pass.get() &&
                s.backWidth == width && s.backHeight == height) {
                s.partial = true;
                if (take.change && s.backOverlayDrawn && take.overlay) {
                    // The same place and size as the overlay drawn last:
                    // only the rectangles its successors named.
                    const WindowBox window{0, 0, static_cast<int>(width), static_cast<int>(height)};
                    const int ox = take.overlay->x, oy = take.overlay->y;
                    for (const Overlay::Changed& c : *take.change)
                        addBox(s.dirty, intersect(window, {ox + c.x, oy + c.y, ox + c.x + c.width, oy + c.y + c.height}));
                } else {
                    addBox(s.dirty, s.backOverlay);
                    addBox(s.dirty, overlayBox);
                }
                // A new frame of the overlay texture, or the texture moved.
                if (take.textureGeneration != s.backTextureGeneration || !(textureBox == s.backTexture)) {
                    addBox(s.dirty, s.backTexture);
                    addBox(s.dirty, textureBox);
                }
            }
        }
        // The overlay goes up before the picture is drawn: a picture's pass
        // of one unblended draw whose pipeline can take the overlay blends
        // it over the overlay's rows, one pass over those pixels instead of
        // two; the rows above and below are drawn without it.
        const OverlayState overlayState = prepareOverlayOnDevice(take);
        const bool withPicture = overlayState == OverlayState::ready && s.pass && s.eightBit &&
                                 s.pass->takesOverlay() && !overlayBox.empty() &&
                                 s.pass->drawPipeline->windowOverlayProgramOnDevice(nullptr) != 0;
        detail::WindowOverlayInput overlayInput;
        if (withPicture)
            overlayInput = {s.overlayTexture, take.overlay->x, take.overlay->y, take.overlay->width,
                            take.overlay->height};
        // Where the overlay holds anything (its used tiles, row by row): only
        // there does the picture's pass take it. The hover card's rows are
        // mostly clear, and the variant costs a texel fetch and a blend at
        // every pixel it covers.
        const std::vector<WindowBox> overlayRows =
            withPicture ? usedOverlayRows(s.overlayTileUsed, s.overlayTilesAcross, s.overlayTilesDown, *take.overlay,
                                          static_cast<int>(width), static_cast<int>(height))
                        : std::vector<WindowBox>{};
        std::uint64_t overlaidPixels = 0;
        // Runs the pass over a box of the window (rows from the top).
        const auto drawPicture = [&](const WindowBox& box, bool overlay) {
            if (box.empty()) return;
            const detail::WindowRegion region{box.left, height - box.bottom, box.right - box.left,
                                              box.bottom - box.top};
            detail::runWindowPass(core, *s.pass, width, height, &region, overlay ? &overlayInput : nullptr);
            if (overlay) overlaidPixels += box.area();
        };
        // The box in bands: between the overlay's used rows the plain pass;
        // across them the plain pass left and right of the used tiles and
        // the overlay's variant over them.
        const auto drawBands = [&](const WindowBox& box) {
            if (!withPicture) {
                drawPicture(box, false);
                return;
            }
            const int w = static_cast<int>(width);
            int y = 0;
            for (const WindowBox& rows : overlayRows) {
                drawPicture(intersect(box, {0, y, w, rows.top}), false);
                drawPicture(intersect(box, {0, rows.top, rows.left, rows.bottom}), false);
                drawPicture(intersect(box, rows), true);
                drawPicture(intersect(box, {rows.right, rows.top, w, rows.bottom}), false);
                y = rows.bottom;
            }
            drawPicture(intersect(box, {0, y, w, static_cast<int>(height)}), false);
        };
        if (s.pass && s.partial) {
            picturePixels = 0;
            for (const WindowBox& box : s.dirty) {
                drawBands(box);
                picturePixels += box.area();
            }
        } else if (s.pass && withPicture) {
            drawBands({0, 0, static_cast<int>(width), static_cast<int>(height)});
        } else if (s.pass) {
            detail::runWindowPass(core, *s.pass, width, height);
        } else {
            const unsigned texture = s.shown ? s.shown->glName() : 0;
            if (!texture || !s.draw || !s.draw(texture, width, height))
                core.finalPass().draw(texture, width, height, true);
        }
        picturePixelsDrawnByLastDraw_.store(picturePixels, std::memory_order_release);
        overlayBlendedWithPictureByLastDraw_.store(withPicture, std::memory_order_release);
        overlayPixelsInPictureByLastDraw_.store(overlaidPixels, std::memory_order_release);
        drawOverlayOnDevice(width, height, take, overlayState, withPicture);
        const bool swapped = eglSwapBuffers(display, s.surface) == EGL_TRUE;
        if (swapped) swaps_.fetch_add(1, std::memory_order_acq_rel);
        // What the back buffer holds now; only the window pass's picture is
        // ever drawn again in part.
        s.backPass = swapped ? s.pass.get() : nullptr;
        s.backWidth = width;
        s.backHeight = height;
        s.backOverlay = overlayBox;
        // Counted from the first picture on: the black window before it says
        // nothing of the pace.
        if (s.pictureUndrawn) {
            const std::int64_t now = platform::clock::uptimeMicros();
            if (!s.summaryFromMicros) {
                s.summaryFromMicros = now;
                s.summaryReadbacksFrom = readbacksSoFar();
                s.summaryEncodesFrom = overlayTextureEncodes_.load(std::memory_order_acquire);
            }
            const std::int64_t gap = s.lastPictureMicros ? now - s.lastPictureMicros : 0;
            s.pictureGapMicros = std::max(gap, s.lastGapMicros);
            s.lastGapMicros = gap;
            s.lastPictureMicros = now;
        }
        ++(s.pictureUndrawn ? s.summaryPictures : s.summaryRedraws);
        s.summaryBlended += overlayPixelsBlendedByLastDraw_.load(std::memory_order_relaxed);
        s.summaryPicturePixels += picturePixelsDrawnByLastDraw_.load(std::memory_order_relaxed);
        if (withPicture) ++s.summaryWithPicture;
        if (!s.pictureUndrawn && s.overlayRedraw) ++s.summaryOverlayRedraws;
        s.pictureUndrawn = false;
    }
    if (pacingSummaries() && s.summaryFromMicros) {
        // What reached the window, beside the player's own pacing summary:
        // frames replaced before they were drawn show up here only.
        const std::int64_t now = platform::clock::uptimeMicros();
        if (now - s.summaryFromMicros >= kSummaryMicros) {
            // Readbacks by any layer of the process: with every picture and
            // the controls' GPU parts in the surface, none while playing.
            // The controls' share of the work, whatever the machine's load:
            // overlay pixels blended per draw, overlay texture frames (the
            // particle strip's) encoded for the window, and the draws that
            // blended the overlay in the picture's own pass.
            const std::uint64_t readbacks = readbacksSoFar();
            const std::uint64_t draws = s.summaryPictures + s.summaryRedraws;
            const std::uint64_t encodes = overlayTextureEncodes_.load(std::memory_order_acquire);
            platform::log::printf(
                "[GPU] window %.1fs: pictures=%llu redraws=%llu (overlay=%llu) readbacks=%llu overlay_px/draw=%llu "
                "overlay_frames=%llu picture_px/draw=%llu overlay_in_picture=%llu",
                static_cast<double>(now - s.summaryFromMicros) / 1e6,
                static_cast<unsigned long long>(s.summaryPictures), static_cast<unsigned long long>(s.summaryRedraws),
                static_cast<unsigned long long>(s.summaryOverlayRedraws),
                static_cast<unsigned long long>(readbacks - s.summaryReadbacksFrom),
                static_cast<unsigned long long>(draws ? s.summaryBlended / draws : 0),
                static_cast<unsigned long long>(encodes - s.summaryEncodesFrom),
                static_cast<unsigned long long>(draws ? s.summaryPicturePixels / draws : 0),
                static_cast<unsigned long long>(s.summaryWithPicture));
            s.summaryFromMicros = now;
            s.summaryReadbacksFrom = readbacks;
            s.summaryEncodesFrom = encodes;
            s.summaryPictures = s.summaryRedraws = s.summaryOverlayRedraws = s.summaryBlended = 0;
            s.summaryPicturePixels = s.summaryWithPicture = 0;
        }
    }
    drainEvents(static_cast<xcb_connection_t*>(core.xcbConnection()));
}

}  // namespace platform::gpu

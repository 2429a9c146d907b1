/*
 * Lends out up to three drawables per layer and carries each finished picture to a window, or back
 * into memory for a presenter callback. A caller takes a drawable, which holds one slot until it
 * is destroyed. Presenting moves to the device thread, where the picture is matched to the display
 * and then shown or copied into a pixel buffer. Presented handlers and the presenter run
 * afterwards on the handler thread. Layer and drawables share one state object, whose mutex guards
 * the settings and slots and is let go before GL work or user callbacks.
 */
#include "platform/GpuLayer.hpp"

#include "ColorMatchPass.hpp"
#include "DeviceCore.hpp"
#include "Gl.hpp"
#include "TaggedColorSpace.hpp"
#include "WindowPass.hpp"
#include "platform/Clock.hpp"
#include "platform/Env.hpp"
#include "platform/GpuDevice.hpp"
#include "platform/GpuReadbacks.hpp"
#include "platform/GpuWindowTarget.hpp"
#include "platform/Log.hpp"
#include "platform/ThreadSafety.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

namespace platform::gpu {

namespace detail {

// Size of the fixed slot arrays; maximumDrawableCount chooses how many of these slots are scanned.
constexpr int kMaxDrawables = 3;

// Every readback of the process (readbacksSoFar).
std::atomic<std::uint64_t> gReadbacks{0};

// State shared by a layer and the drawables it lent out: drawables outlive
// their layer safely. Fields GUARDED_BY mutex unless marked.
struct LayerShared {
    mutable platform::Mutex mutex;
    // Signalled when a slot is returned, when a texture has been made or has failed, and when the
    // drawable count changes. Waiters scan the slots again after each wake.
    platform::ConditionVariable slotFreed;

    std::shared_ptr<Device> device GUARDED_BY(mutex);
    PixelFormat pixelFormat GUARDED_BY(mutex) = PixelFormat::BGRA8Unorm;
    Size drawableSize GUARDED_BY(mutex);
    std::string colorSpace GUARDED_BY(mutex) = "sRGB";
    std::shared_ptr<const DisplayColorProfile> display GUARDED_BY(mutex) = DisplayColorProfile::sRGB();
    bool wantsEdr GUARDED_BY(mutex) = false;
    double headroom GUARDED_BY(mutex) = 1.0;
    double potentialHeadroom GUARDED_BY(mutex) = 1.0;
    bool framebufferOnly GUARDED_BY(mutex) = true;
    bool opaque GUARDED_BY(mutex) = true;
    int maximumDrawableCount GUARDED_BY(mutex) = 3;
    Presenter presenter GUARDED_BY(mutex);
    // The presenter hand-off: each installed presenter has a generation; a
    // call in flight holds its generation here, so setPresenter can wait for
    // every call of a presenter it replaced.
    std::uint64_t presenterGeneration GUARDED_BY(mutex) = 0;
    std::optional<std::uint64_t> presentingGeneration GUARDED_BY(mutex);  // a call in flight
    std::thread::id presentingThread GUARDED_BY(mutex);                   // valid while presentingGeneration is set
    // Signalled after a presenter call ends, for setPresenter waiting to retire an older
    // presenter.
    platform::ConditionVariable presenterIdle;
    std::shared_ptr<WindowTarget> windowTarget GUARDED_BY(mutex);
    std::uint64_t nextDrawableID GUARDED_BY(mutex) = 1;
    std::uint64_t presentedCount GUARDED_BY(mutex) = 0;

    // One lendable place. The texture stays here after its drawable dies, so the next drawable of
    // the same size and format reuses it. A slot that is inUse or preparing is skipped by takers.
    struct Slot {
        std::shared_ptr<Texture> texture;
        bool inUse = false;
        // Its texture is being made on the device thread; the slot is lent
        // out once it is there.
        bool preparing = false;
        std::optional<Error> failure;  // the last making failed: told to the next taker
    };
    std::array<Slot, kMaxDrawables> slots GUARDED_BY(mutex);

    // Device thread only: one pixel-pack buffer per slot for readbacks.
    std::array<GLuint, kMaxDrawables> pbos{};
    // Byte size last allocated for each slot's buffer, so storage is made anew only when the
    // picture size or format changes.
    std::array<std::size_t, kMaxDrawables> pboSizes{};
    // Device thread only: the final pass from a drawable to what is shown.
    std::shared_ptr<ColorMatchPass> finalPass = std::make_shared<ColorMatchPass>();

    // Runs when the layer, its drawables and the queued tasks have let go of the state, so no
    // other thread can reach it and no lock is taken.
    ~LayerShared() {
        if (!device) return;
        // GL objects must be deleted on the device thread. The names and the pass are captured by
        // value because this object is gone by the time the task runs.
        device->core()->post([pbos = pbos, finalPass = finalPass] {
            for (GLuint p : pbos) {
                if (p) glDeleteBuffers(1, &p);
            }
            finalPass->release();
        });
    }
};

}  // namespace detail

namespace {

int defaultDrawableCount() {
    // Two drawables only when asked for exactly two; anything else keeps three.
    return platform::env::integer("QX_DRAWABLES", 3, INT64_MIN, INT64_MAX) == 2 ? 2 : 3;
}

}  // namespace

// ---- Drawable ----

Drawable::Drawable(std::shared_ptr<detail::LayerShared> layer, std::shared_ptr<Texture> texture, int slot,
                   std::uint64_t drawableID)
    : layer_(std::move(layer)), texture_(std::move(texture)), slot_(slot), drawableID_(drawableID) {}

// Returns the slot but leaves its texture there for reuse. Queued presents and read-backs hold a
// reference to the drawable, so the slot cannot be lent again while they still need it.
Drawable::~Drawable() {
    {
        platform::MutexLock lock(layer_->mutex);
        layer_->slots[static_cast<std::size_t>(slot_)].inUse = false;
    }
    // Notified after unlocking, so a woken taker does not run straight into a held mutex.
    layer_->slotFreed.notifyAll();
}

void Drawable::present() { presentAtTime(0); }

// Callable from other threads: the work is posted to the device thread. Uses shared_from_this, so
// the drawable must be owned by a shared_ptr, as those from takeDrawable are. The caller may drop
// its own reference right after this call.
void Drawable::presentAtTime(std::int64_t atMicros) {
    std::shared_ptr<Device> device;
    {
        platform::MutexLock lock(layer_->mutex);
        device = layer_->device;
    }
    if (!device || !device->isAvailable()) return;
    device->core()->post([self = shared_from_this(), atMicros] { self->presentOnDevice(atMicros); });
}

// The time is written on the device thread for window pictures and on the handler thread for
// read-backs, hence the lock.
std::int64_t Drawable::presentedTime() const {
    platform::MutexLock lock(layer_->mutex);
    return presentedAtMicros_;
}

// Guarded by the layer's mutex, as the drawable has none of its own. Add handlers before
// presenting, since the list is taken once when the picture has been dealt with.
void Drawable::addPresentedHandler(PresentedHandler handler) {
    if (!handler) return;
    platform::MutexLock lock(layer_->mutex);
    presentedHandlers_.push_back(std::move(handler));
}

// Also called when a picture is dropped, so a handler means the present has finished, not that
// something was seen.
void Drawable::notifyPresented(const std::shared_ptr<Device>& device) {
    std::vector<PresentedHandler> handlers;
    {
        platform::MutexLock lock(layer_->mutex);
        // Swapping empties the list under the lock, so a handler cannot run twice, and lets the
        // handlers run without the mutex.
        handlers.swap(presentedHandlers_);
    }
    if (handlers.empty() || !device) return;
    device->core()->postHandler([self = shared_from_this(), handlers = std::move(handlers)] {
        for (const auto& h : handlers) h(*self);
    });
}

// Runs on the device thread, where calls come one after another, so presentRequested_ needs no
// lock. Later requests are ignored, even if they name an earlier time.
void Drawable::presentOnDevice(std::int64_t atMicros) {
    if (presentRequested_) return;  // a drawable is shown once
    presentRequested_ = true;
    std::shared_ptr<Device> device;
    {
        platform::MutexLock lock(layer_->mutex);
        device = layer_->device;
    }
    if (!device) return;
    // Never before its time; a late drawable goes at once.
    if (atMicros > platform::clock::uptimeMicros()) {
        // The closure holds the drawable, and with it the slot, until that time comes. Pictures
        // scheduled far ahead therefore leave fewer slots for nextDrawable.
        device->core()->postAt(atMicros, [self = shared_from_this()] { self->show(); });
    } else {
        // present() passes 0, which is not ahead of the uptime clock, so it takes this branch.
        show();
    }
}

// Picks one of three routes: a recorded pass replayed into the window, a texture drawn into the
// window, or a read-back when there is no window target. The target is read here rather than when
// the drawable was taken, so a target set in between is the one used.
void Drawable::show() {
    std::shared_ptr<WindowTarget> target;
    std::shared_ptr<Device> device;
    {
        platform::MutexLock lock(layer_->mutex);
        target = layer_->windowTarget;
        device = layer_->device;
    }
    if (isWindowDrawable()) {
        // Nothing to read back: without its window the picture is dropped.
        if (!target || !device || !device->isAvailable()) {
            notifyPresented(device);
            return;
        }
        std::shared_ptr<const detail::WindowPass> pass = windowPass_;
        if (!pass) {
            // Never drawn into: shown black.
            auto black = std::make_shared<detail::WindowPass>();
            black->clear = true;
            black->clearColor = {0, 0, 0, 1};
            pass = std::move(black);
        }
        target->showPassOnDevice(std::move(pass));
        {
            // The time is taken once the target has returned, and time and count change under one
            // lock so that readers see them agree.
            platform::MutexLock lock(layer_->mutex);
            presentedAtMicros_ = platform::clock::uptimeMicros();
            ++layer_->presentedCount;
        }
        notifyPresented(device);
        return;
    }
    // With no window, the picture goes to memory; readBack then does its own notifying and
    // counting.
    if (!target) {
        readBack();
        return;
    }
    if (!device || !device->isAvailable()) {
        notifyPresented(device);
        return;
    }
    // The same final pass as the read-back: the window shows the picture
    // matched to its display; without a match the target's plain pass runs.
    detail::ColorMatchPass::Setup setup;
    {
        // Settings are copied out in one go, so the match uses a consistent set and setters on
        // other threads do not wait behind GL work.
        platform::MutexLock lock(layer_->mutex);
        setup = {layer_->colorSpace, layer_->display, layer_->headroom, layer_->potentialHeadroom};
    }
    WindowTarget::PictureDraw draw;
    // If the pass cannot be prepared for this setup, draw stays an empty function.
    if (layer_->finalPass->prepare(setup)) {
        // Captures the pass and the texture size by value, so the function does not depend on this
        // drawable staying alive.
        draw = [pass = layer_->finalPass, w = texture_->width(), h = texture_->height()](unsigned texture, int width,
                                                                                         int height) {
            return pass->draw(texture, w, h, 0, width, height, true);
        };
    }
    target->showOnDevice(texture_, std::move(draw));
    {
        platform::MutexLock lock(layer_->mutex);
        presentedAtMicros_ = platform::clock::uptimeMicros();
        ++layer_->presentedCount;
    }
    notifyPresented(device);
}

// Starts an asynchronous copy on the device thread, then finishes in two hops: once the GPU is
// done the pixels are copied out of the buffer, and the handler thread then delivers the image. No
// step here waits for the GPU.
void Drawable::readBack() {
    std::shared_ptr<Device> device;
    {
        platform::MutexLock lock(layer_->mutex);
        device = layer_->device;
    }
    if (!device || !device->isAvailable()) {
        notifyPresented(device);
        return;
    }
    // Counts read-backs as they start, not as they are delivered. Relaxed order is enough because
    // no other data is published through the counter.
    detail::gReadbacks.fetch_add(1, std::memory_order_relaxed);
    auto& core = *device->core();
    // Half-float drawables keep 16 bits per channel through matching and read-back, so values
    // above 1.0 survive. The two 8-bit formats are both read back as RGBA8.
    const bool half = texture_->pixelFormat() == PixelFormat::RGBA16Float;
    detail::ColorMatchPass::Setup setup;
    {
        platform::MutexLock lock(layer_->mutex);
        setup = {layer_->colorSpace, layer_->display, layer_->headroom, layer_->potentialHeadroom};
    }
    // The final pass: what is read back is the picture as the display shows it.
    GLuint source = texture_->glName();
    std::string matchedTo;
    if (layer_->finalPass->prepare(setup)) {
        // A zero name means that no matched texture was made. The drawable's own texture is then
        // read, and matchedTo stays empty so the image does not claim a match.
        if (GLuint matched = layer_->finalPass->drawToTexture(source, texture_->width(), texture_->height(), half)) {
            source = matched;
            matchedTo = layer_->finalPass->displayName();
        }
    }
    const std::size_t bpp = half ? 8 : 4;
    // A 1920 x 1080 picture takes 4 x 1920 x 1080 = 8,294,400 bytes, or twice that in half float.
    // Rows of 4- or 8-byte texels also meet GL's default pack alignment of 4, so they carry no
    // padding.
    const std::size_t size = bpp * static_cast<std::size_t>(texture_->width()) * static_cast<std::size_t>(texture_->height());
    const auto slot = static_cast<std::size_t>(slot_);
    GLuint& pbo = layer_->pbos[slot];
    if (!pbo) glCreateBuffers(1, &pbo);
    // Storage is specified again only when the byte count changes. 800 x 600 and 600 x 800 at the
    // same depth share one allocation.
    if (layer_->pboSizes[slot] != size) {
        glNamedBufferData(pbo, static_cast<GLsizeiptr>(size), nullptr, GL_STREAM_READ);
        layer_->pboSizes[slot] = size;
    }
    // Asynchronous: the copy lands in the pixel-pack buffer; the fence says when.
    glBindBuffer(GL_PIXEL_PACK_BUFFER, pbo);
    // With a pack buffer bound, the null pointer means offset 0 in that buffer, not client memory.
    // GL_RGBA fixes the channel order whatever the drawable's format.
    glGetTextureImage(source, 0, GL_RGBA, half ? GL_HALF_FLOAT : GL_UNSIGNED_BYTE,
                      static_cast<GLsizei>(size), nullptr);
    // Unbound at once, since a later read on this context would otherwise land in this buffer
    // instead of memory.
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    // Capturing self keeps the slot in use, so no other drawable can write to this slot's buffer
    // before its pixels have been copied out.
    core.afterGpu([self = shared_from_this(), device, pbo, size, half, matchedTo = std::move(matchedTo)] {
        auto image = std::make_shared<PresentedImage>();
        image->width = self->texture_->width();
        image->height = self->texture_->height();
        image->pixelFormat = half ? PixelFormat::RGBA16Float : PixelFormat::RGBA8Unorm;
        image->bytesPerRow = (half ? 8 : 4) * static_cast<std::size_t>(image->width);
        image->drawableID = self->drawableID_;
        image->displayColorSpace = matchedTo;
        image->pixels.resize(size);
        if (const void* mapped = glMapNamedBufferRange(pbo, 0, static_cast<GLsizeiptr>(size), GL_MAP_READ_BIT)) {
            std::memcpy(image->pixels.data(), mapped, size);
            glUnmapNamedBuffer(pbo);
        }
        // Leaves the device thread before calling user code, so a slow presenter does not hold up
        // drawing.
        device->core()->postHandler([self, image] {
            auto& layer = *self->layer_;
            Presenter presenter;
            std::vector<PresentedHandler> handlers;
            {
                platform::MutexLock lock(layer.mutex);
                image->colorSpace = layer.colorSpace;
                image->extendedDynamicRange = layer.wantsEdr;
                image->edrHeadroom = layer.headroom;
                image->opaque = layer.opaque;
                image->presentedAtMicros = platform::clock::uptimeMicros();
                self->presentedAtMicros_ = image->presentedAtMicros;
                ++layer.presentedCount;
                handlers.swap(self->presentedHandlers_);
                presenter = layer.presenter;
                // Copying the presenter and marking the call as in flight happen under one lock. A
                // concurrent setPresenter therefore either replaces it before the copy or sees the
                // mark and waits.
                if (presenter) {
                    layer.presentingGeneration = layer.presenterGeneration;
                    layer.presentingThread = std::this_thread::get_id();
                }
            }
            // Already on the handler thread: the handlers run here.
            for (const auto& h : handlers) h(*self);
            if (!presenter) return;
            // Called without the mutex, so the presenter may use the layer, including
            // setPresenter.
            presenter(image);
            {
                platform::MutexLock lock(layer.mutex);
                // Cleared only after the presenter has returned, because this is what lets a
                // waiting setPresenter go on.
                layer.presentingGeneration.reset();
            }
            layer.presenterIdle.notifyAll();
        });
    });
}

// ---- Layer ----

Layer::Layer() : shared_(std::make_shared<detail::LayerShared>()) {
    shared_->maximumDrawableCount = defaultDrawableCount();
}

Layer::~Layer() = default;

void Layer::setDevice(std::shared_ptr<Device> device) {
    platform::MutexLock lock(shared_->mutex);
    shared_->device = std::move(device);
}

std::shared_ptr<Device> Layer::device() const {
    platform::MutexLock lock(shared_->mutex);
    return shared_->device;
}

// Accepts just the three formats that readBack can describe, and leaves the old one in place
// otherwise. Slot textures of another format stop fitting and are remade when next taken.
bool Layer::setPixelFormat(PixelFormat format) {
    if (format != PixelFormat::BGRA8Unorm && format != PixelFormat::RGBA8Unorm && format != PixelFormat::RGBA16Float) {
        return false;
    }
    platform::MutexLock lock(shared_->mutex);
    shared_->pixelFormat = format;
    return true;
}

PixelFormat Layer::pixelFormat() const {
    platform::MutexLock lock(shared_->mutex);
    return shared_->pixelFormat;
}

// Stored unchecked: an empty size is reported by takeDrawable. Drawables already lent keep their
// size.
void Layer::setDrawableSize(Size size) {
    platform::MutexLock lock(shared_->mutex);
    shared_->drawableSize = size;
}

Size Layer::drawableSize() const {
    platform::MutexLock lock(shared_->mutex);
    return shared_->drawableSize;
}

// Takes names that cannot be parsed as well; matchesColorSpace tells beforehand whether a name is
// understood.
void Layer::setColorSpace(std::string name) {
    platform::MutexLock lock(shared_->mutex);
    shared_->colorSpace = std::move(name);
}

std::string Layer::colorSpace() const {
    platform::MutexLock lock(shared_->mutex);
    return shared_->colorSpace;
}

void Layer::setDisplayColorProfile(std::shared_ptr<const DisplayColorProfile> profile) {
    platform::MutexLock lock(shared_->mutex);
    shared_->display = std::move(profile);
}

std::shared_ptr<const DisplayColorProfile> Layer::displayColorProfile() const {
    platform::MutexLock lock(shared_->mutex);
    return shared_->display;
}

bool Layer::matchesColorSpace(const std::string& name) { return detail::parseTaggedColorSpace(name).has_value(); }

void Layer::setWantsExtendedDynamicRangeContent(bool wants) {
    platform::MutexLock lock(shared_->mutex);
    shared_->wantsEdr = wants;
}

bool Layer::wantsExtendedDynamicRangeContent() const {
    platform::MutexLock lock(shared_->mutex);
    return shared_->wantsEdr;
}

// 0.5 becomes 1.0 and 2.5 stays. The comparison is false for NaN, so that becomes 1.0 too. The two
// values are not checked against each other.
void Layer::setEdrHeadroom(double current, double potential) {
    platform::MutexLock lock(shared_->mutex);
    // A screen never reports less than standard range.
    shared_->headroom = current >= 1.0 ? current : 1.0;
    shared_->potentialHeadroom = potential >= 1.0 ? potential : 1.0;
}

double Layer::edrHeadroom() const {
    platform::MutexLock lock(shared_->mutex);
    return shared_->headroom;
}

double Layer::potentialEdrHeadroom() const {
    platform::MutexLock lock(shared_->mutex);
    return shared_->potentialHeadroom;
}

void Layer::setFramebufferOnly(bool framebufferOnly) {
    platform::MutexLock lock(shared_->mutex);
    shared_->framebufferOnly = framebufferOnly;
}

bool Layer::framebufferOnly() const {
    platform::MutexLock lock(shared_->mutex);
    return shared_->framebufferOnly;
}

// Counts other than 2 and 3 are ignored. Going down to 2 takes nothing back: a drawable in the
// third slot stays valid, and the slot is just not scanned afterwards.
void Layer::setMaximumDrawableCount(int count) {
    if (count != 2 && count != 3) return;
    {
        platform::MutexLock lock(shared_->mutex);
        shared_->maximumDrawableCount = count;
    }
    // Going from 2 to 3 may open a free slot for a taker that is already waiting.
    shared_->slotFreed.notifyAll();
}

void Layer::setOpaque(bool opaque) {
    platform::MutexLock lock(shared_->mutex);
    shared_->opaque = opaque;
}

bool Layer::isOpaque() const {
    platform::MutexLock lock(shared_->mutex);
    return shared_->opaque;
}

int Layer::maximumDrawableCount() const {
    platform::MutexLock lock(shared_->mutex);
    return shared_->maximumDrawableCount;
}

// Installs a presenter, or removes it when given an empty one, and waits for a running call of an
// earlier presenter. Do not call it while holding a lock that the presenter needs, or neither can
// go on.
void Layer::setPresenter(Presenter presenter) {
    auto& s = *shared_;
    Presenter replaced;
    {
        platform::UniqueMutexLock lock(s.mutex);
        replaced = std::exchange(s.presenter, std::move(presenter));
        const std::uint64_t generation = ++s.presenterGeneration;
        // A presenter that replaces itself from its own call cannot wait for
        // that call; every other caller waits until no call of an earlier
        // presenter runs, so whatever the old one points at may go on return.
        if (!(s.presentingGeneration && s.presentingThread == std::this_thread::get_id())) {
            // If this call installed generation 5 and a call of generation 4 is running, it waits.
            // A running call of 5 or later belongs to a newer presenter and does not hold it up.
            s.presenterIdle.wait(lock, [&]() REQUIRES(s.mutex) {
                return !s.presentingGeneration || *s.presentingGeneration >= generation;
            });
        }
    }
    // The old presenter's captures are released outside the lock.
}

// Drawables look the target up when shown, so a change also applies to those already lent. A null
// target sends texture drawables to the read-back route.
void Layer::setWindowTarget(std::shared_ptr<WindowTarget> target) {
    std::shared_ptr<WindowTarget> old;
    {
        platform::MutexLock lock(shared_->mutex);
        old = std::exchange(shared_->windowTarget, std::move(target));
    }
    // The old target (and its surface) may go here, outside the lock.
}

std::shared_ptr<WindowTarget> Layer::windowTarget() const {
    platform::MutexLock lock(shared_->mutex);
    return shared_->windowTarget;
}

std::uint64_t Layer::presentedCount() const {
    platform::MutexLock lock(shared_->mutex);
    return shared_->presentedCount;
}

std::shared_ptr<Drawable> Layer::nextDrawable(Error* error) {
    return nextDrawableWithTimeout(kDefaultNextDrawableTimeoutMicros, error);
}

std::shared_ptr<Drawable> Layer::nextDrawableWithTimeout(std::int64_t timeoutMicros, Error* error) {
    return takeDrawable(timeoutMicros, false, error);
}

// Gives a drawable without a texture, which needs a window target both now and when shown.
std::shared_ptr<Drawable> Layer::nextWindowDrawable(Error* error) {
    return takeDrawable(kDefaultNextDrawableTimeoutMicros, true, error);
}

// Scans the slots under the lock, lends one that fits, or else has one texture made and waits for
// a signal before scanning again. Returns null with an error on a missing device or target, an
// empty size, a failed texture or a timeout.
std::shared_ptr<Drawable> Layer::takeDrawable(std::int64_t timeoutMicros, bool window, Error* error) {
    auto& s = *shared_;
    platform::UniqueMutexLock lock(s.mutex);
    if (!s.device) {
        platform::fail(error, gpuError(GpuErrorCode::InvalidArgument, "the layer has no device"));
        return nullptr;
    }
    if (window && !s.windowTarget) {
        platform::fail(error, gpuError(GpuErrorCode::InvalidArgument, "the layer has no window target"));
        return nullptr;
    }
    // Fixed once, so repeated wakes do not stretch the wait. A negative timeout counts as 0: a
    // fitting free slot is still lent, and otherwise the call soon times out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(std::max<std::int64_t>(timeoutMicros, 0));
    for (;;) {
        if (!s.device->isAvailable()) {
            platform::fail(error, gpuError(GpuErrorCode::DeviceUnavailable, "GPU device unavailable"));
            return nullptr;
        }
        // Read on each round, because the lock is released while waiting and the layer may have
        // been resized meanwhile.
        const Size size = s.drawableSize;
        if (size.width <= 0 || size.height <= 0) {
            platform::fail(error, gpuError(GpuErrorCode::InvalidArgument, "the layer's drawable size is empty"));
            return nullptr;
        }
        // A free slot whose texture fits is lent at once (any free slot for
        // a window drawable); else one free slot has its texture made.
        int unfitting = -1;
        for (int i = 0; i < s.maximumDrawableCount; ++i) {
            auto& slot = s.slots[static_cast<std::size_t>(i)];
            if (slot.inUse || slot.preparing) continue;
            // A failure is handed out once and then cleared, so the following call tries to make
            // the texture again.
            if (slot.failure) {
                if (error) *error = *slot.failure;
                slot.failure.reset();
                return nullptr;
            }
            const auto& texture = slot.texture;
            const bool fits = texture && texture->width() == size.width && texture->height() == size.height &&
                              texture->pixelFormat() == s.pixelFormat;
            if (!window && !fits) {
                // Remembers the first stale slot but keeps looking. If slot 0 is stale and slot 1
                // fits, slot 1 is lent and nothing is made.
                if (unfitting < 0) unfitting = i;
                continue;
            }
            slot.inUse = true;
            // Ids start at 1 and rise by one per drawable lent across all slots, so a reused slot
            // still gets a new id.
            const std::uint64_t id = s.nextDrawableID++;
            // A window drawable draws no texture: the slot's idle one goes
            // (outside the lock).
            std::shared_ptr<Texture> lent = window ? nullptr : texture;
            // Moving the texture out leaves the slot empty, so a later texture drawable finds it
            // unfitting and has a new one made.
            std::shared_ptr<Texture> idle = window ? std::move(slot.texture) : nullptr;
            // Needed explicitly: idle is declared after lock and so is destroyed first, which
            // would otherwise release the texture with the mutex held.
            lock.unlock();
            return std::make_shared<Drawable>(shared_, std::move(lent), i, id);
        }
        if (unfitting >= 0) {
            // The texture comes from the device thread, which may be busy for
            // a while (a first draw, a swap): it is made there without holding
            // the caller beyond its timeout, and a caller that gave up finds
            // it ready next time.
            s.slots[static_cast<std::size_t>(unfitting)].preparing = true;
            // Fixes the format and size as they are now. If the layer changes before the texture
            // is ready, the result fails the fit check and is made again.
            const TextureDescriptor descriptor = TextureDescriptor::texture2D(
                s.pixelFormat, size.width, size.height,
                TextureUsageRenderTarget | TextureUsageShaderRead | TextureUsageShaderWrite);
            auto device = s.device;
            // Holds the shared state, not the layer, so the slot it fills still exists if the
            // layer is destroyed first.
            auto make = [layer = shared_, device, descriptor, slot = static_cast<std::size_t>(unfitting)] {
                Error failure;
                auto texture = device->newTexture(descriptor, &failure);
                {
                    platform::MutexLock guard(layer->mutex);
                    auto& prepared = layer->slots[slot];
                    prepared.preparing = false;
                    if (texture) prepared.texture = std::move(texture);
                    else prepared.failure = failure;
                }
                // Wakes all waiters, since the one that asked may have given up and another can
                // take the slot.
                layer->slotFreed.notifyAll();
            };
            // On the device thread a posted task could not run while this call waits for it, so
            // the texture is made here, with the mutex released because make locks it.
            if (device->isDeviceThread()) {
                lock.unlock();
                make();
                lock.lock();
                continue;
            }
            device->core()->post(std::move(make));
        }
        // Reached when a texture is being made or when no slot is free. A wake is only a hint: the
        // loop scans again, and another taker may have been quicker.
        if (s.slotFreed.waitUntil(lock, deadline) == std::cv_status::timeout) {
            platform::fail(error, gpuError(GpuErrorCode::Timeout, "no drawable became free in time"));
            return nullptr;
        }
    }
}

// ---- HeadlessPresenter ----

HeadlessPresenter::HeadlessPresenter() : state_(std::make_shared<State>()) {}

// The callback shares the state, so it stays usable after the HeadlessPresenter itself is gone.
Presenter HeadlessPresenter::presenter() {
    return [state = state_](const std::shared_ptr<const PresentedImage>& image) {
        {
            platform::MutexLock lock(state->mutex);
            state->last = image;
            ++state->count;
        }
        state->arrived.notifyAll();
    };
}

std::shared_ptr<const PresentedImage> HeadlessPresenter::lastImage() const {
    platform::MutexLock lock(state_->mutex);
    return state_->last;
}

std::uint64_t HeadlessPresenter::count() const {
    platform::MutexLock lock(state_->mutex);
    return state_->count;
}

// True once at least n images have arrived since construction, at once if they already have; false
// if the timeout passes first. The count does not go down, so a late caller misses nothing.
bool HeadlessPresenter::waitForCount(std::uint64_t n, std::int64_t timeoutMicros) const {
    platform::UniqueMutexLock lock(state_->mutex);
    return state_->arrived.waitFor(lock, std::chrono::microseconds(timeoutMicros),
                                   [&]() REQUIRES(state_->mutex) { return state_->count >= n; });
}

std::uint64_t readbacksSoFar() { return detail::gReadbacks.load(std::memory_order_relaxed); }

}  // namespace platform::gpu

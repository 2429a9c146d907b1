// The welcome view's background texture: a dark diagonal gradient with a soft
// blue glow, faint scan rows every third point, a darkened border and a fine
// grain, a little different every time (glow position and tint, grain). It is
// computed, not loaded; at scale 2 that costs tens of milliseconds, so it can
// be made ahead of time on a background queue (prewarm) and taken by the first
// welcome view of the same scale.
#include "welcome/WelcomeView.hpp"

#include "platform/Clock.hpp"
#include "platform/DispatchSemaphore.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <numbers>
#include <random>
#include <utility>

using platform::ui::Image;
using platform::ui::ImageRef;

namespace {

// The prewarm state, process-wide.
struct PrewarmState {
    std::mutex lock;
    bool pending = false;  // guarded by lock: a prewarm was requested, no one waited yet
    ImageRef texture;      // guarded by lock
    double scale = 0;      // guarded by lock: what the stored texture was made for
    platform::DispatchSemaphore signal{0};  // one signal per finished prewarm
};

PrewarmState& prewarmState() {
    static auto* state = new PrewarmState;  // queued prewarms may outlive static destruction
    return *state;
}

// Textures are made on the main thread and on background queues, and a random_device must not be
// called from two threads at once, hence the mutex.
std::uint32_t randomBits() {
    static std::mutex mutex;
    static std::random_device device;
    std::lock_guard guard(mutex);
    return static_cast<std::uint32_t>(device());
}

double nowMs() { return platform::clock::uptimeSeconds() * 1000.0; }

}  // namespace

ImageRef WelcomeView::generateTexture(double width, double height, double scale) {
    return generateTexture(width, height, scale, randomBits());
}

ImageRef WelcomeView::generateTexture(double W, double H, double s, std::uint32_t r) {
    const double pwExact = W * s, phExact = H * s;
    // The comparisons are negated so that NaN fails them too. A side under one pixel, or an
    // infinite one, gives null, which callers have to expect.
    if (!(pwExact >= 1) || !(phExact >= 1) || !std::isfinite(pwExact) || !std::isfinite(phExact)) return nullptr;
    const int pw = static_cast<int>(pwExact), ph = static_cast<int>(phExact);
    auto image = std::make_shared<Image>();
    image->width = pw;
    image->height = ph;
    image->scale = s;
    image->pixels.assign(static_cast<std::size_t>(pw) * static_cast<std::size_t>(ph), 0);

    // Three bytes of r vary the glow: the lowest moves it sideways, the next up or down, the third
    // shifts its tint. A byte of 0 gives -0.5 * 12, six points one way; 255 gives six points the
    // other.
    const double k = ((r >> 16) & 0xFF) / 255.0;
    const double gx = W * 0.5 + ((r & 0xFF) / 255.0 - 0.5) * 12;
    const double gy = H * 0.33 + (((r >> 8) & 0xFF) / 255.0 - 0.5) * 12;
    const double tr = (150 + 12 * k) / 255.0, tg = (170 - 8 * k) / 255.0, tb = 1.0;
    const std::uint32_t seed = r * 2654435761u;
    const double diagonal = 0.25 * W + 0.97 * H;
    constexpr double kGlowRadius = 175, kVignette = 70;

    // Rounds to the nearest level, so 0.5 becomes 128, and clamps before the cast, which is
    // undefined for a value out of range.
    const auto toByte = [](double c) -> std::uint32_t {
        double v = c * 255 + 0.5;
        if (v < 0) v = 0;
        if (v > 255) v = 255;
        return static_cast<std::uint32_t>(v);
    };
    for (int j = 0; j < ph; ++j) {
        const double py = j / s;
        // Whole points decide, not pixels: at scale 2 pixel rows 0 and 1 are point 0 and lit, 2 to
        // 5 are not, 6 and 7 are point 3 and lit.
        const bool scanRow = static_cast<long long>(py) % 3 == 0;
        const double vEdge = std::min(py, H - py);
        std::uint32_t* row = image->pixels.data() + static_cast<std::size_t>(j) * static_cast<std::size_t>(pw);
        for (int i = 0; i < pw; ++i) {
            const double px = i / s;
            double t = std::clamp((0.97 * py + 0.25 * px) / diagonal, 0.0, 1.0);
            double grey, blue;
            // Two straight ramps: grey falls from 21 to 12 and then to 7, blue from 27 to 17 and
            // then to 9. Both must give 12 and 17 at 0.48, or an edge shows where they meet.
            if (t < 0.48) {
                const double u = t / 0.48;
                grey = (21 - 9 * u) / 255;
                blue = (27 - 10 * u) / 255;
            } else {
                const double u = (t - 0.48) / 0.52;
                grey = (12 - 5 * u) / 255;
                blue = (17 - 8 * u) / 255;
            }
            double red = grey, green = grey;
            if (std::abs(py - gy) < kGlowRadius) {
                const double d = std::hypot(px - gx, py - gy);
                if (d < kGlowRadius) {
                    // A raised cosine: 0.13 at the centre, 0.065 at half the radius and 0 at the
                    // radius, so the glow ends without a rim.
                    const double L = 0.065 * (1 + std::cos(std::numbers::pi * d / kGlowRadius));
                    red += tr * L;
                    green += tg * L;
                    blue += tb * L;
                }
            }
            if (scanRow) {
                red += 0.016;
                green += 0.016;
                blue += 0.016;
            }
            // The factor is 0.7 at the very edge, 0.7 + 0.3 * 0.75 = 0.925 at 35 points and 1 at
            // 70. It has to follow the glow and the scan rows to darken them as well.
            const double e = std::min({px, W - px, vEdge});
            if (e < kVignette) {
                const double q = e / kVignette;
                const double m = 0.7 + 0.3 * q * (2 - q);
                red *= m;
                green *= m;
                blue *= m;
            }
            std::uint32_t h = seed ^ (static_cast<std::uint32_t>(i) * 73856093u) ^ (static_cast<std::uint32_t>(j) * 19349663u);
            h ^= h << 13;
            h ^= h >> 17;
            h ^= h << 5;
            // Between -0.01 and 0.01, about 2.5 levels of 255. One value serves all three
            // channels, which keeps the grain colourless, and it is added after the border so it
            // is not dimmed there.
            const double n = ((h & 0xFFFF) / 32768.0 - 1) * 0.01;
            // Opaque: premultiplied and plain are the same.
            row[i] = 0xFF000000u | (toByte(red + n) << 16) | (toByte(green + n) << 8) | toByte(blue + n);
        }
    }
    return image;
}

void WelcomeView::prewarm(platform::Qos qos, double scale) {
    PrewarmState& state = prewarmState();
    {
        std::lock_guard guard(state.lock);
        // Set before the job is queued, so that a wait following at once knows there is something
        // to wait for.
        state.pending = true;
    }
    platform::globalQueue(qos)->async([scale] {
        PrewarmState& st = prewarmState();
        if (ImageRef texture = generateTexture(kPanelWidth, kTextureHeight, scale)) {
            std::lock_guard guard(st.lock);
            st.texture = std::move(texture);
            st.scale = scale;
        }
        // Signalled even when no texture came out, so a waiter is not held for its full time. The
        // lock is already released here.
        st.signal.signal();
    });
}

// Hands the stored texture over, so the next call gets null. One made for another scale stays
// stored.
ImageRef WelcomeView::takePrewarmedTexture(double scale) {
    PrewarmState& state = prewarmState();
    std::lock_guard guard(state.lock);
    if (!state.texture || state.scale != scale) return nullptr;
    state.scale = 0;
    return std::exchange(state.texture, nullptr);
}

ImageRef WelcomeView::waitForPrewarmedTexture(int milliseconds, double scale) {
    PrewarmState& state = prewarmState();
    {
        std::lock_guard guard(state.lock);
        // The first waiter clears the flag, and later calls return at once until the next prewarm.
        // The lock is let go before the wait, since the job needs it to store its texture.
        if (!std::exchange(state.pending, false)) return nullptr;
    }
    state.signal.wait(std::chrono::milliseconds(std::max(0, milliseconds)));
    return takePrewarmedTexture(scale);
}

void WelcomeView::resetPrewarmForTesting() {
    PrewarmState& state = prewarmState();
    std::lock_guard guard(state.lock);
    state.pending = false;
    state.texture = nullptr;
    state.scale = 0;
}

// With its contents gone, the next prepareTexture() makes a texture again.
void WelcomeView::clearTexture() { textureView_->layer().setContents(nullptr); }

void WelcomeView::showTexture(ImageRef image, bool fadeIn) {
    textureView_->layer().setContents(std::move(image));
    textureView_->setFrame({0, 0, kPanelWidth, bounds().height()});
    if (fadeIn) textureView_->animateAlphaValue(1, 0.25);
    else textureView_->setAlphaValue(1);
}

void WelcomeView::prepareTexture() {
    if (textureView_->layer().contents()) return;
    // Counted up even when a ready texture is found, so a background job left from an earlier call
    // cannot replace it later.
    const std::uint64_t generation = ++textureGeneration_;
    const double scale = backingScaleFactor();
    const bool debug = platform::log::debugEnabled();
    if (ImageRef texture = takePrewarmedTexture(scale)) {
        showTexture(std::move(texture), false);
        if (debug) platform::log::debug("[UI] 欢迎屏纹理预热命中");
        return;
    }
    const double start = nowMs();
    // With no anythingOnScreen given the answer is no, and the blocking way is taken.
    const bool onScreen = deps_.anythingOnScreen && deps_.anythingOnScreen();
    if (!onScreen) {
        // Before the first window appears a short wait, or the work itself,
        // costs nothing anyone sees.
        if (ImageRef texture = waitForPrewarmedTexture(kPrewarmWaitMilliseconds, scale)) {
            showTexture(std::move(texture), false);
            if (debug) platform::log::debug("[UI] 欢迎屏纹理预热等待命中 %.1fms", nowMs() - start);
            return;
        }
        ImageRef texture = generateTexture(kPanelWidth, kTextureHeight, scale);
        if (!texture) return;
        showTexture(std::move(texture), false);
        if (debug) platform::log::debug("[UI] 欢迎屏纹理同步生成（亮相前）%.1fms", nowMs() - start);
        return;
    }
    // The job holds the view weakly, so it does not keep a closed one alive; the layer is touched
    // only back on the main thread.
    std::weak_ptr<WelcomeView> weak = std::static_pointer_cast<WelcomeView>(shared_from_this());
    platform::globalQueue(platform::Qos::userInitiated)->async([weak, generation, scale, start] {
        ImageRef texture = generateTexture(kPanelWidth, kTextureHeight, scale);
        if (!texture) return;
        platform::postToMain([weak, generation, scale, start, texture] {
            auto self = weak.lock();
            // A newer preparation began meanwhile: its texture wins.
            if (!self || self->textureGeneration_ != generation) return;
            self->showTexture(texture, true);
            if (platform::log::debugEnabled())
                platform::log::debug("[UI] 欢迎屏纹理生成 %.1fms (%.0fx%.0f@%.0fx)", nowMs() - start, kPanelWidth, kTextureHeight, scale);
        });
    });
}

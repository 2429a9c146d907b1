// A layer showing its drawables in a window's own surface, on a private X
// server: what the server shows is read back with GetImage and compared with
// what was drawn. The device of this program lives on the X server's display
// (set before the device is first made), unlike the headless GPU tests.
#include "GpuTestSupport.hpp"

#include "brimlo/testing/XServer.hpp"

#include "platform/Clock.hpp"
#include "platform/GpuCommandBuffer.hpp"
#include "platform/GpuLayer.hpp"
#include "platform/GpuLibrary.hpp"
#include "platform/GpuWindowTarget.hpp"

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace platform::gpu;
using brimlo::testing::XGrab;

constexpr std::int64_t kGenerousWaitMicros = 10'000'000;  // only a failure waits this long

brimlo::testing::XvfbServer& server() {
    static auto* s = new brimlo::testing::XvfbServer(640, 480);
    return *s;
}

// A plain window of the test's own, on its own connection.
class TestWindow {
public:
    TestWindow(const std::string& display, int width, int height) {
        conn_ = xcb_connect(display.c_str(), nullptr);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
        window_ = xcb_generate_id(conn_);
        // A white background: a window nobody drew into is easy to tell from black.
        const std::uint32_t values[] = {screen->white_pixel};
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, static_cast<std::uint16_t>(width),
                          static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL, values);
        map();
    }
    ~TestWindow() {
        xcb_destroy_window(conn_, window_);
        xcb_disconnect(conn_);
    }
    std::uint32_t id() const { return window_; }
    void map() {
        xcb_map_window(conn_, window_);
        sync();
    }
    void unmap() {
        xcb_unmap_window(conn_, window_);
        sync();
    }
    void resize(int width, int height) {
        const std::uint32_t values[] = {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
        xcb_configure_window(conn_, window_, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
        sync();
    }

private:
    void sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }
    xcb_connection_t* conn_;
    xcb_window_t window_;
};

// Top half red, bottom half blue, in BGRA8.
void fillHalves(Texture& texture) {
    const int w = texture.width(), h = texture.height();
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * w + x) * 4];
            const bool top = y < h / 2;
            p[0] = top ? 0 : 255;  // B
            p[1] = 0;
            p[2] = top ? 255 : 0;  // R
            p[3] = 255;
        }
    }
    ASSERT_TRUE(texture.replaceRegion(Region::make2D(0, 0, w, h), pixels.data(), static_cast<std::size_t>(w) * 4));
}

bool near(const std::uint8_t* rgb, int r, int g, int b) {
    return std::abs(rgb[0] - r) <= 2 && std::abs(rgb[1] - g) <= 2 && std::abs(rgb[2] - b) <= 2;
}

// Polls the server until a grab of the window, at the width given, passes
// the check, or the deadline passes.
template <typename Check>
bool showsBefore(const std::string& display, std::uint32_t window, int width,
                 std::chrono::steady_clock::time_point deadline, Check&& shown) {
    while (std::chrono::steady_clock::now() < deadline) {
        auto grab = brimlo::testing::grabWindow(display, window);
        if (grab && grab->width == width && shown(*grab)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Polls the server until the window shows red above blue at its full size.
bool showsHalves(const std::string& display, std::uint32_t window, int width, int height) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(kGenerousWaitMicros);
    while (std::chrono::steady_clock::now() < deadline) {
        auto grab = brimlo::testing::grabWindow(display, window);
        if (grab && grab->width == width && grab->height == height && near(grab->at(2, 2), 255, 0, 0) &&
            near(grab->at(width - 3, height / 2 - 3), 255, 0, 0) && near(grab->at(2, height / 2 + 2), 0, 0, 255) &&
            near(grab->at(width - 3, height - 3), 0, 0, 255)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto grab = brimlo::testing::grabWindow(display, window);
    if (!grab) {
        ADD_FAILURE() << "the window cannot be read";
    } else {
        auto px = [&](int x, int y) {
            const std::uint8_t* p = grab->at(x, y);
            return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]);
        };
        ADD_FAILURE() << "window " << grab->width << "x" << grab->height << " shows " << px(2, 2) << " at the top left, "
                      << px(2, grab->height - 3) << " at the bottom left";
    }
    return false;
}

class WindowTargetTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server().running()) << server().failure();
        static const bool asked = [] {
            Device::useX11Display(server().display());
            return true;
        }();
        (void)asked;
        dev = gputest::device();
        ASSERT_TRUE(dev);
        ASSERT_TRUE(dev->canPresentToWindows()) << "EGL platform " << dev->eglPlatform();
    }
    // The layer on the test's device, drawing at the window's size into the
    // target when one is given.
    void prepare(Layer& layer, int width, int height, std::shared_ptr<WindowTarget> target = nullptr) const {
        layer.setDevice(dev);
        layer.setDrawableSize({width, height});
        if (target) layer.setWindowTarget(std::move(target));
    }
    std::shared_ptr<Device> dev;
};

TEST_F(WindowTargetTest, PresentedDrawablesAppearInTheWindowRightSideUpWithoutThePresenter) {
    TestWindow window(server().display(), 96, 64);
    platform::Error error;
    auto target = WindowTarget::createForX11Window(dev, window.id(), &error);
    ASSERT_TRUE(target) << error.localizedDescription;
    Layer layer;
    prepare(layer, 96, 64);
    HeadlessPresenter headless;
    layer.setPresenter(headless.presenter());
    layer.setWindowTarget(target);

    auto drawable = layer.nextDrawable();
    ASSERT_TRUE(drawable);
    fillHalves(*drawable->texture());
    drawable->present();
    EXPECT_TRUE(showsHalves(server().display(), window.id(), 96, 64));
    EXPECT_EQ(target->swapCount(), 1u);
    EXPECT_EQ(layer.presentedCount(), 1u);
    EXPECT_GT(drawable->presentedTime(), 0);
    EXPECT_EQ(headless.count(), 0u) << "nothing is read back on the window path";

    // Without the target the layer reads back again.
    layer.setWindowTarget(nullptr);
    drawable.reset();
    drawable = layer.nextDrawable();
    ASSERT_TRUE(drawable);
    fillHalves(*drawable->texture());
    drawable->present();
    ASSERT_TRUE(headless.waitForCount(1, kGenerousWaitMicros));
    auto image = headless.lastImage();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->pixels[0], 255);                                   // top row: red
    EXPECT_EQ(image->pixels[image->pixels.size() - 4 + 2], 255);        // bottom row: blue
    EXPECT_EQ(target->swapCount(), 1u);
}

TEST_F(WindowTargetTest, APictureDueLaterIsShownNoEarlierThanItsTime) {
    TestWindow window(server().display(), 32, 32);
    auto target = WindowTarget::createForX11Window(dev, window.id());
    ASSERT_TRUE(target);
    Layer layer;
    prepare(layer, 32, 32, target);
    auto drawable = layer.nextDrawable();
    ASSERT_TRUE(drawable);
    fillHalves(*drawable->texture());
    const std::int64_t due = platform::clock::uptimeMicros() + 150'000;
    drawable->presentAtTime(due);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(kGenerousWaitMicros);
    while (drawable->presentedTime() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(drawable->presentedTime(), due);

    // A late one goes at once.
    drawable.reset();
    drawable = layer.nextDrawable();
    ASSERT_TRUE(drawable);
    const std::int64_t late = platform::clock::uptimeMicros() - 1'000'000;
    const std::int64_t asked = platform::clock::uptimeMicros();
    drawable->presentAtTime(late);
    while (drawable->presentedTime() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GE(drawable->presentedTime(), asked);
    EXPECT_LT(drawable->presentedTime() - asked, 1'000'000) << "not held back for a time long past";
    EXPECT_EQ(target->swapCount(), 2u);
}

TEST_F(WindowTargetTest, ResizeHideAndShowRedrawTheKeptPictureNeverBlack) {
    TestWindow window(server().display(), 80, 60);
    auto target = WindowTarget::createForX11Window(dev, window.id());
    ASSERT_TRUE(target);
    Layer layer;
    prepare(layer, 80, 60, target);
    auto drawable = layer.nextDrawable();
    ASSERT_TRUE(drawable);
    fillHalves(*drawable->texture());
    drawable->present();
    ASSERT_TRUE(showsHalves(server().display(), window.id(), 80, 60));
    drawable.reset();

    // Larger before the next picture: the kept one, scaled to the new size.
    window.resize(160, 100);
    target->redisplay();
    EXPECT_TRUE(showsHalves(server().display(), window.id(), 160, 100));

    // Hidden: presented pictures are kept, not drawn.
    target->setVisible(false);
    window.unmap();
    // A swap's pixels reach the server before the swap is counted: the count
    // of the redraw just seen settles first.
    auto swapsWhileShown = target->swapCount();
    for (int still = 0; still < 10;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const auto now = target->swapCount();
        still = now == swapsWhileShown ? still + 1 : 0;
        swapsWhileShown = now;
    }
    drawable = layer.nextDrawable();
    ASSERT_TRUE(drawable);
    fillHalves(*drawable->texture());
    drawable->present();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(kGenerousWaitMicros);
    while (layer.presentedCount() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(layer.presentedCount(), 2u);
    EXPECT_EQ(target->swapCount(), swapsWhileShown);

    // Shown again (X keeps no contents of an unmapped window): drawn at once.
    window.map();
    target->setVisible(true);
    EXPECT_TRUE(showsHalves(server().display(), window.id(), 160, 100));
    EXPECT_GT(target->swapCount(), swapsWhileShown);
}

// The controls' overlay: changed between pictures that arrive at 30 a
// second, it rides on the next picture (no window redraw of its own for most
// changes); changed while no picture arrives, it is drawn at once.
TEST_F(WindowTargetTest, AnOverlayRidesOnArrivingPicturesAndIsDrawnAtOnceWithoutThem) {
    TestWindow window(server().display(), 64, 48);
    auto target = WindowTarget::createForX11Window(dev, window.id());
    ASSERT_TRUE(target);
    Layer layer;
    prepare(layer, 64, 48, target);
    auto overlayOf = [](std::uint32_t argb) {
        auto o = std::make_shared<WindowTarget::Overlay>();
        o->x = 8;
        o->y = 8;
        o->width = 8;
        o->height = 8;
        o->pixels.assign(64, argb);
        return o;
    };

    constexpr int kPictures = 30;
    constexpr std::int64_t kGap = 33'333;
    const std::int64_t start = platform::clock::uptimeMicros() + 50'000;
    int overlays = 0;
    for (int i = 0; i < kPictures; ++i) {
        auto drawable = layer.nextDrawableWithTimeout(kGenerousWaitMicros);
        ASSERT_TRUE(drawable);
        fillHalves(*drawable->texture());
        drawable->presentAtTime(start + i * kGap);
        drawable.reset();
        // Half a gap after the picture is due, from the third on (the gap is known then).
        const std::int64_t between = start + i * kGap + kGap / 2;
        while (platform::clock::uptimeMicros() < between) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (i >= 2) {
            target->setOverlay(overlayOf(i % 2 ? 0xffff00ffu : 0xffffffffu));
            ++overlays;
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(kGenerousWaitMicros);
    while (layer.presentedCount() < kPictures && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(layer.presentedCount(), static_cast<std::uint64_t>(kPictures));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the last change, drawn alone
    const auto swaps = target->swapCount();
    // Each change would cost a redraw of its own; a busy machine may make a
    // few miss their picture.
    EXPECT_LT(swaps, static_cast<std::uint64_t>(kPictures + overlays / 2)) << overlays << " overlay changes";
    EXPECT_GE(swaps, static_cast<std::uint64_t>(kPictures));

    // No pictures arriving: drawn at once.
    target->setOverlay(overlayOf(0xff00ff00u));
    bool green = false;
    while (!green && std::chrono::steady_clock::now() < deadline) {
        auto grab = brimlo::testing::grabWindow(server().display(), window.id());
        green = grab && grab->width == 64 && near(grab->at(10, 10), 0, 255, 0) && near(grab->at(40, 4), 255, 0, 0);
        if (!green) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(green) << "the overlay over the picture";
    // Counted just after its pixels show; one redraw, no more.
    while (target->swapCount() <= swaps && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(target->swapCount(), swaps + 1);
}

// An overlay that names what changed uploads only that; one at another place
// or without a change goes up whole. The window shows the changed part over
// what was uploaded before.
TEST_F(WindowTargetTest, AnOverlayUploadsOnlyWhatChanged) {
    TestWindow window(server().display(), 64, 48);
    auto target = WindowTarget::createForX11Window(dev, window.id());
    ASSERT_TRUE(target);
    Layer layer;
    prepare(layer, 64, 48, target);
    auto drawable = layer.nextDrawableWithTimeout(kGenerousWaitMicros);
    ASSERT_TRUE(drawable);
    fillHalves(*drawable->texture());
    drawable->present();
    drawable.reset();
    auto overlayAt = [](int x, std::uint32_t left, std::uint32_t right,
                        std::optional<WindowTarget::Overlay::Changed> changed) {
        auto o = std::make_shared<WindowTarget::Overlay>();
        o->x = x;
        o->y = 8;
        o->width = 16;
        o->height = 8;
        for (int row = 0; row < 8; ++row)
            for (int col = 0; col < 16; ++col) o->pixels.push_back(col < 8 ? left : right);
        o->changed = changed;
        return o;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(kGenerousWaitMicros);
    auto waitFor = [&](auto&& shown) { return showsBefore(server().display(), window.id(), 64, deadline, shown); };
    constexpr std::uint32_t kGreen = 0xff00ff00u, kBlue = 0xff0000ffu;
    target->setOverlay(overlayAt(8, kGreen, kGreen, WindowTarget::Overlay::Changed{0, 0, 1, 1}));  // the first: whole
    EXPECT_TRUE(waitFor([](const auto& g) { return near(g.at(10, 10), 0, 255, 0) && near(g.at(20, 10), 0, 255, 0); }));
    EXPECT_EQ(target->overlayPixelsUploaded(), 128u);

    // The left half changes, and says so; a change outside the overlay is clipped.
    target->setOverlay(overlayAt(8, kBlue, kGreen, WindowTarget::Overlay::Changed{-4, 0, 12, 40}));
    EXPECT_TRUE(waitFor([](const auto& g) { return near(g.at(10, 10), 0, 0, 255) && near(g.at(20, 10), 0, 255, 0); }));
    EXPECT_EQ(target->overlayPixelsUploaded(), 128u + 64u);

    // Only what is named goes up: pixels changed outside it keep the uploaded ones.
    target->setOverlay(overlayAt(8, kGreen, kBlue, WindowTarget::Overlay::Changed{8, 0, 8, 8}));
    EXPECT_TRUE(waitFor([](const auto& g) { return near(g.at(10, 10), 0, 0, 255) && near(g.at(20, 10), 0, 0, 255); }));
    EXPECT_EQ(target->overlayPixelsUploaded(), 128u + 128u);

    // Moved: whole, whatever it names.
    target->setOverlay(overlayAt(24, kGreen, kGreen, WindowTarget::Overlay::Changed{0, 0, 1, 1}));
    EXPECT_TRUE(waitFor([](const auto& g) { return near(g.at(26, 10), 0, 255, 0) && near(g.at(36, 10), 0, 255, 0); }));
    EXPECT_EQ(target->overlayPixelsUploaded(), 128u + 128u + 128u);
}

// The overlay is blended only over the 32-pixel tiles that hold anything
// (the controls' rectangle is the bounding box of the bar and the card above
// it, clear around the card); a change that fills or clears a tile is seen
// at the next draw, with nothing stale left where a tile was cleared.
TEST_F(WindowTargetTest, AnOverlayIsBlendedOnlyOverTheTilesThatHoldAnything) {
    TestWindow window(server().display(), 96, 64);
    auto target = WindowTarget::createForX11Window(dev, window.id());
    ASSERT_TRUE(target);
    Layer layer;
    prepare(layer, 96, 64, target);
    auto drawable = layer.nextDrawableWithTimeout(kGenerousWaitMicros);
    ASSERT_TRUE(drawable);
    fillHalves(*drawable->texture());
    drawable->present();
    drawable.reset();
    ASSERT_TRUE(showsHalves(server().display(), window.id(), 96, 64));

    // 80 x 48 at (8, 8): tiles 3 across (the last 16 wide), 2 down (the last 16 high).
    constexpr std::uint32_t kGreen = 0xff00ff00u;
    constexpr std::uint32_t kGreenLight = 0x0000ff00u;  // adds green light, covers nothing
    std::vector<std::uint32_t> pixels(80 * 48, 0);
    auto set = [&](int x, int y, std::uint32_t v) { pixels[static_cast<std::size_t>(y) * 80 + static_cast<std::size_t>(x)] = v; };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(kGenerousWaitMicros);
    struct Step {
        const char* what;
        std::function<void()> edit;
        std::optional<WindowTarget::Overlay::Changed> changed;
        std::uint64_t blendedPerDraw;  // pixels
        std::function<bool(const XGrab&)> shown;  // window pixels
    };
    const Step steps[] = {
        {"one 4 x 4 block in the middle tile of the lower row",
         [&] {
             for (int y = 36; y < 40; ++y)
                 for (int x = 40; x < 44; ++x) set(x, y, kGreen);
         },
         std::nullopt, 32 * 16,
         [](const XGrab& g) {
             return near(g.at(49, 45), 0, 255, 0) && near(g.at(20, 45), 0, 0, 255) && near(g.at(20, 12), 255, 0, 0);
         }},
        {"a pixel in the top-left tile joins it",
         [&] { set(0, 0, kGreen); }, WindowTarget::Overlay::Changed{0, 0, 1, 1}, 32 * 16 + 32 * 32,
         [](const XGrab& g) { return near(g.at(8, 8), 0, 255, 0) && near(g.at(49, 45), 0, 255, 0); }},
        {"light that covers nothing counts (top-right tile)",
         [&] { set(70, 2, kGreenLight); }, WindowTarget::Overlay::Changed{64, 0, 16, 32}, 32 * 16 + 32 * 32 + 16 * 32,
         [](const XGrab& g) { return near(g.at(78, 10), 255, 255, 0) && near(g.at(8, 8), 0, 255, 0); }},
        {"the block cleared: its tile is no longer blended, the picture shows again",
         [&] {
             for (int y = 36; y < 40; ++y)
                 for (int x = 40; x < 44; ++x) set(x, y, 0);
         },
         WindowTarget::Overlay::Changed{32, 32, 32, 16}, 32 * 32 + 16 * 32,
         [](const XGrab& g) { return near(g.at(49, 45), 0, 0, 255) && near(g.at(8, 8), 0, 255, 0); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.edit();
        auto overlay = std::make_shared<WindowTarget::Overlay>();
        overlay->x = 8;
        overlay->y = 8;
        overlay->width = 80;
        overlay->height = 48;
        overlay->pixels = pixels;
        overlay->changed = step.changed;
        target->setOverlay(overlay);
        EXPECT_TRUE(showsBefore(server().display(), window.id(), 96, deadline, step.shown));
        // A draw from now on blends the used tiles alone.
        const std::uint64_t swaps = target->swapCount();
        target->redisplay();
        while (target->swapCount() <= swaps && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_GT(target->swapCount(), swaps);
        EXPECT_EQ(target->overlayPixelsBlendedByLastDraw(), step.blendedPerDraw);
    }
}

// A GPU-drawn part of the controls laid over the overlay: half-float linear
// light shown sRGB-encoded (above standard white clamped), rows top first,
// only inside the overlay's rectangle and only while there is an overlay;
// null takes it away.
TEST_F(WindowTargetTest, AnOverlayTextureIsShownEncodedOnlyInsideTheOverlay) {
    TestWindow window(server().display(), 64, 48);
    auto target = WindowTarget::createForX11Window(dev, window.id());
    ASSERT_TRUE(target);
    Layer layer;
    prepare(layer, 64, 48, target);
    auto drawable = layer.nextDrawableWithTimeout(kGenerousWaitMicros);
    ASSERT_TRUE(drawable);
    fillHalves(*drawable->texture());
    drawable->present();
    drawable.reset();
    ASSERT_TRUE(showsHalves(server().display(), window.id(), 64, 48));

    auto green = std::make_shared<WindowTarget::Overlay>();
    green->x = 8;
    green->y = 8;
    green->width = 16;
    green->height = 8;
    green->pixels.assign(16 * 8, 0xff00ff00u);
    // 16 x 8 at (16, 8): half of it lies right of the overlay. Top rows
    // (0.5, 2.0, 0) opaque, bottom rows clear.
    auto texture = dev->newTexture(TextureDescriptor::texture2D(PixelFormat::RGBA16Float, 16, 8,
                                                                 TextureUsageShaderRead | TextureUsageRenderTarget));
    ASSERT_TRUE(texture);
    std::vector<std::uint16_t> halves(16 * 8 * 4, 0);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 16; ++x) {
            std::uint16_t* p = &halves[(static_cast<std::size_t>(y) * 16 + static_cast<std::size_t>(x)) * 4];
            p[0] = 0x3800;  // 0.5
            p[1] = 0x4000;  // 2.0
            p[2] = 0;
            p[3] = 0x3c00;  // 1.0
        }
    ASSERT_TRUE(texture->replaceRegion(Region::make2D(0, 0, 16, 8), halves.data(), 16 * 8));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(kGenerousWaitMicros);
    auto waitFor = [&](auto&& shown) { return showsBefore(server().display(), window.id(), 64, deadline, shown); };
    target->setOverlay(green);
    target->setOverlayTexture(texture, 16, 8);
    EXPECT_EQ(target->overlayTexture(), texture);
    // sRGB of linear 0.5 is 188 of 255; 2.0 shows as full green.
    EXPECT_TRUE(waitFor([](const XGrab& g) {
        return near(g.at(20, 9), 188, 255, 0) && near(g.at(20, 14), 0, 255, 0) && near(g.at(10, 9), 0, 255, 0) &&
               near(g.at(28, 9), 255, 0, 0);
    })) << "laid over the overlay, encoded, clipped to it";

    target->setOverlay(nullptr);
    EXPECT_TRUE(waitFor([](const XGrab& g) { return near(g.at(20, 9), 255, 0, 0); })) << "gone with the overlay";

    target->setOverlay(green);
    target->setOverlayTexture(nullptr, 0, 0);
    EXPECT_FALSE(target->overlayTexture());
    EXPECT_TRUE(waitFor([](const XGrab& g) { return near(g.at(20, 9), 0, 255, 0); })) << "taken away";
}

// Each frame given is encoded once: later draws of the window (an overlay
// change, a picture) blend the encoded texels, with translucent light
// blended as the float texels would be, to within rounding; the next frame
// rendered into the same texture shows once it is given.
TEST_F(WindowTargetTest, AnOverlayTexturesFrameIsEncodedOnceAndBlendedAtEachRedraw) {
    TestWindow window(server().display(), 64, 48);
    auto target = WindowTarget::createForX11Window(dev, window.id());
    ASSERT_TRUE(target);
    Layer layer;
    prepare(layer, 64, 48, target);
    auto drawable = layer.nextDrawableWithTimeout(kGenerousWaitMicros);
    ASSERT_TRUE(drawable);
    fillHalves(*drawable->texture());
    drawable->present();
    drawable.reset();
    ASSERT_TRUE(showsHalves(server().display(), window.id(), 64, 48));

    auto overlay = [] {
        auto o = std::make_shared<WindowTarget::Overlay>();
        o->x = 8;
        o->y = 8;
        o->width = 32;
        o->height = 16;
        o->pixels.assign(32 * 16, 0xff00ff00u);
        return o;
    };
    auto texture = dev->newTexture(TextureDescriptor::texture2D(PixelFormat::RGBA16Float, 8, 4,
                                                                 TextureUsageShaderRead | TextureUsageRenderTarget));
    ASSERT_TRUE(texture);
    auto fill = [&](std::uint16_t r, std::uint16_t g, std::uint16_t b, std::uint16_t a) {
        std::vector<std::uint16_t> texels;
        for (int i = 0; i < 8 * 4; ++i) texels.insert(texels.end(), {r, g, b, a});
        return texture->replaceRegion(Region::make2D(0, 0, 8, 4), texels.data(), 8 * 8);
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(kGenerousWaitMicros);
    auto waitFor = [&](auto&& shown) { return showsBefore(server().display(), window.id(), 64, deadline, shown); };
    auto redrawn = [&](std::uint64_t swapsBefore) {
        while (target->swapCount() <= swapsBefore && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return target->swapCount() > swapsBefore;
    };

    // Half-covering linear 0.5 red (premultiplied 0.25, alpha 0.5) over the
    // green overlay: sRGB 188 at half, over half of the green.
    // Given while the window is hidden, the frame waits until it is shown.
    ASSERT_TRUE(fill(0x3400, 0, 0, 0x3800));
    target->setVisible(false);
    target->setOverlay(overlay());
    target->setOverlayTexture(texture, 16, 8);
    EXPECT_TRUE(target->overlayTextureFrameWaiting());
    target->setVisible(true);
    EXPECT_TRUE(waitFor([](const XGrab& g) { return near(g.at(18, 9), 94, 128, 0) && near(g.at(12, 9), 0, 255, 0); }));
    EXPECT_FALSE(target->overlayTextureFrameWaiting());
    EXPECT_EQ(target->overlayTextureEncodes(), 1u);

    // An overlay change redraws the window without encoding the frame again.
    const std::uint64_t swaps = target->swapCount();
    target->setOverlay(overlay());
    ASSERT_TRUE(redrawn(swaps));
    EXPECT_TRUE(waitFor([](const XGrab& g) { return near(g.at(18, 9), 94, 128, 0); }));
    EXPECT_EQ(target->overlayTextureEncodes(), 1u);

    // The next frame, opaque white, rendered into the same texture.
    ASSERT_TRUE(fill(0x3c00, 0x3c00, 0x3c00, 0x3c00));
    target->setOverlayTexture(texture, 16, 8);
    EXPECT_TRUE(waitFor([](const XGrab& g) { return near(g.at(18, 9), 255, 255, 255); }));
    EXPECT_EQ(target->overlayTextureEncodes(), 2u);

    // A frame said to differ only in its left half is encoded again only
    // there: the whole texture turned blue, the window shows its left half
    // blue and keeps the right half's white encoding.
    using Changed = WindowTarget::Overlay::Changed;
    ASSERT_TRUE(fill(0, 0, 0x3c00, 0x3c00));
    target->setOverlayTexture(texture, 16, 8, std::vector<Changed>{{0, 0, 4, 4}});
    EXPECT_TRUE(waitFor([](const XGrab& g) {
        return near(g.at(17, 9), 0, 0, 255) && near(g.at(19, 10), 0, 0, 255) && near(g.at(21, 9), 255, 255, 255);
    }));
    EXPECT_EQ(target->overlayTextureEncodes(), 3u);
    // Changes given while the window is not drawn add up until it is.
    target->setVisible(false);
    target->setOverlayTexture(texture, 16, 8, std::vector<Changed>{{6, 0, 2, 4}});
    target->setOverlayTexture(texture, 16, 8, std::vector<Changed>{{4, 0, 2, 4}});
    target->setVisible(true);
    EXPECT_TRUE(waitFor([](const XGrab& g) {
        return near(g.at(17, 9), 0, 0, 255) && near(g.at(21, 9), 0, 0, 255) && near(g.at(23, 11), 0, 0, 255);
    }));
    // Another texture is encoded whole, whatever the change named.
    auto other = dev->newTexture(TextureDescriptor::texture2D(PixelFormat::RGBA16Float, 8, 4,
                                                               TextureUsageShaderRead | TextureUsageRenderTarget));
    ASSERT_TRUE(other);
    std::vector<std::uint16_t> red;
    for (int i = 0; i < 8 * 4; ++i) red.insert(red.end(), {0x3c00, 0, 0, 0x3c00});
    ASSERT_TRUE(other->replaceRegion(Region::make2D(0, 0, 8, 4), red.data(), 8 * 8));
    target->setOverlayTexture(other, 16, 8, std::vector<Changed>{{0, 0, 1, 1}});
    EXPECT_TRUE(waitFor([](const XGrab& g) { return near(g.at(17, 9), 255, 0, 0) && near(g.at(22, 10), 255, 0, 0); }));
}

// A full-target triangle that samples one picture, drawn as into a texture:
// the picture's row 0 at clip y = +1.
constexpr const char* kPictureSource = R"(
#pragma qx_vertex pictureVertex
#pragma qx_fragment pictureFragment
#ifdef QX_STAGE_VERTEX
layout(location = 0) out vec2 uv;
void pictureVertex() {
    vec2 pos = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2)) * 2.0 - 1.0;
    uv = vec2(pos.x * 0.5 + 0.5, 0.5 - pos.y * 0.5);
    gl_Position = vec4(pos, 0.0, 1.0);
}
#endif
#ifdef QX_STAGE_FRAGMENT
layout(binding = 0) uniform sampler2D picture;
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;
void pictureFragment() { color = texture(picture, uv); }
#endif
)";

// The halves picture, and the pass that draws it with kPictureSource and the
// nearest sampler.
struct HalvesPass {
    std::shared_ptr<Texture> picture;
    std::shared_ptr<RenderPipelineState> pipeline;
    std::shared_ptr<SamplerState> sampler;
};

void makeHalvesPass(Device& dev, HalvesPass& out) {
    out.picture = dev.newTexture(TextureDescriptor::texture2D(PixelFormat::BGRA8Unorm, 16, 16, TextureUsageShaderRead));
    ASSERT_TRUE(out.picture);
    fillHalves(*out.picture);
    platform::Error error;
    auto library = dev.newLibraryWithSource(kPictureSource, &error);
    ASSERT_TRUE(library) << error.localizedDescription;
    RenderPipelineDescriptor descriptor;
    descriptor.vertexFunction = library->newFunction("pictureVertex", &error);
    descriptor.fragmentFunction = library->newFunction("pictureFragment", &error);
    descriptor.colorAttachments[0].pixelFormat = PixelFormat::BGRA8Unorm;
    out.pipeline = dev.newRenderPipelineState(descriptor, &error);
    ASSERT_TRUE(out.pipeline) << error.localizedDescription;
    SamplerDescriptor nearest;
    nearest.minFilter = nearest.magFilter = SamplerFilter::Nearest;
    out.sampler = dev.newSamplerState(nearest);
}

// Draws the halves into a window drawable and presents it.
void drawHalves(Device& dev, const HalvesPass& halves, const std::shared_ptr<Drawable>& drawable) {
    auto cb = dev.newCommandQueue()->commandBuffer();
    ASSERT_TRUE(cb);
    RenderPassDescriptor pass;
    pass.windowDrawable = drawable;
    auto encoder = cb->renderCommandEncoder(pass);
    ASSERT_TRUE(encoder);
    encoder->setRenderPipelineState(halves.pipeline);
    encoder->setFragmentTexture(halves.picture, 0);
    encoder->setFragmentSamplerState(halves.sampler, 0);
    encoder->drawPrimitives(PrimitiveType::Triangle, 0, 3);
    encoder->endEncoding();
    cb->presentDrawable(drawable);
    cb->commit();
}

// A window drawable has no texture: its pass is drawn into the window as the
// picture is shown (right side up, nothing read back) and runs again at the
// window's new size when the window is redrawn.
TEST_F(WindowTargetTest, AWindowDrawablesPassIsDrawnIntoTheWindowAndAgainAtEachRedraw) {
    TestWindow window(server().display(), 96, 64);
    auto target = WindowTarget::createForX11Window(dev, window.id());
    ASSERT_TRUE(target);
    Layer layer;
    prepare(layer, 96, 64);
    HeadlessPresenter headless;
    layer.setPresenter(headless.presenter());
    platform::Error error;
    EXPECT_FALSE(layer.nextWindowDrawable(&error)) << "no window drawable without a window";
    layer.setWindowTarget(target);

    HalvesPass halves;
    ASSERT_NO_FATAL_FAILURE(makeHalvesPass(*dev, halves));

    auto drawable = layer.nextWindowDrawable(&error);
    ASSERT_TRUE(drawable) << error.localizedDescription;
    EXPECT_FALSE(drawable->texture());
    ASSERT_NO_FATAL_FAILURE(drawHalves(*dev, halves, drawable));
    EXPECT_TRUE(showsHalves(server().display(), window.id(), 96, 64));
    EXPECT_EQ(layer.presentedCount(), 1u);
    EXPECT_EQ(headless.count(), 0u) << "nothing is read back on the window path";
    drawable.reset();

    // Larger before the next picture: the kept pass runs again at the new size.
    window.resize(160, 100);
    target->redisplay();
    EXPECT_TRUE(showsHalves(server().display(), window.id(), 160, 100));

    // A drawable with a texture still goes through the final pass.
    auto textured = layer.nextDrawable();
    ASSERT_TRUE(textured && textured->texture());
    EXPECT_FALSE(textured->isWindowDrawable());
}

// A redraw for the overlay alone, into a surface that keeps its back buffer
// (the private X server's does), runs the window pass only over the
// overlay's rectangles before and after: the overlay moved away leaves no
// stale pixels, and the rest of the window keeps the picture. Any other
// redraw draws the whole picture.
TEST_F(WindowTargetTest, AnOverlayChangeAloneRedrawsThePictureOnlyBeneathTheOverlay) {
    constexpr int kW = 96, kH = 64;
    TestWindow window(server().display(), kW, kH);
    auto target = WindowTarget::createForX11Window(dev, window.id());
    ASSERT_TRUE(target);
    Layer layer;
    prepare(layer, kW, kH);
    HeadlessPresenter headless;
    layer.setPresenter(headless.presenter());
    layer.setWindowTarget(target);
    HalvesPass halves;
    ASSERT_NO_FATAL_FAILURE(makeHalvesPass(*dev, halves));
    platform::Error error;
    auto drawable = layer.nextWindowDrawable(&error);
    ASSERT_TRUE(drawable) << error.localizedDescription;
    ASSERT_NO_FATAL_FAILURE(drawHalves(*dev, halves, drawable));
    drawable.reset();
    ASSERT_TRUE(showsHalves(server().display(), window.id(), kW, kH));
    EXPECT_EQ(target->picturePixelsDrawnByLastDraw(), static_cast<std::uint64_t>(kW * kH));

    // A green 32 x 16 block, first in the red half, then in the blue half, then gone.
    const auto block = [](int x, int y) {
        auto overlay = std::make_shared<WindowTarget::Overlay>();
        overlay->x = x;
        overlay->y = y;
        overlay->width = 32;
        overlay->height = 16;
        overlay->pixels.assign(32 * 16, 0xff00ff00u);
        return overlay;
    };
    const bool kept = target->keepsBackBuffer();
    const auto whole = static_cast<std::uint64_t>(kW * kH);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(kGenerousWaitMicros);
    struct Step {
        const char* what;
        std::shared_ptr<WindowTarget::Overlay> overlay;
        std::uint64_t picturePixels;  // with the back buffer kept
        std::function<bool(const XGrab&)> shown;
    };
    const Step steps[] = {
        {"the block appears in the red half", block(8, 8), 32 * 16,
         [](const XGrab& g) {
             return near(g.at(20, 12), 0, 255, 0) && near(g.at(70, 12), 255, 0, 0) && near(g.at(70, 48), 0, 0, 255);
         }},
        {"the block moves to the blue half: both places drawn again, not the box between them", block(56, 40),
         2 * 32 * 16,
         [](const XGrab& g) {
             return near(g.at(70, 48), 0, 255, 0) && near(g.at(20, 12), 255, 0, 0) && near(g.at(4, 60), 0, 0, 255);
         }},
        {"the block goes: where it was shows the picture", nullptr, 32 * 16,
         [](const XGrab& g) { return near(g.at(70, 48), 0, 0, 255) && near(g.at(20, 12), 255, 0, 0); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const std::uint64_t swaps = target->swapCount();
        target->setOverlay(step.overlay);
        EXPECT_TRUE(showsBefore(server().display(), window.id(), kW, deadline, step.shown));
        EXPECT_GT(target->swapCount(), swaps);
        EXPECT_EQ(target->picturePixelsDrawnByLastDraw(), kept ? step.picturePixels : whole);
    }
    // A redraw for anything else draws the whole picture.
    const std::uint64_t swaps = target->swapCount();
    target->redisplay();
    while (target->swapCount() <= swaps && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(target->picturePixelsDrawnByLastDraw(), whole);
    EXPECT_TRUE(showsHalves(server().display(), window.id(), kW, kH));
}

// A redraw for an overlay change alone, into a surface that keeps its back
// buffer, draws the picture again only over the rectangles that changed (two
// far apart stay two, not their bounding box) and over the overlay texture's
// rectangle when a new frame of it is given; what the window shows then is
// what a whole redraw shows, pixel for pixel.
TEST_F(WindowTargetTest, AnOverlayChangeAloneRedrawsOnlyTheChangedRectanglesAndShowsWhatAWholeRedrawWould) {
    constexpr int kW = 96, kH = 64;
    TestWindow window(server().display(), kW, kH);
    auto target = WindowTarget::createForX11Window(dev, window.id());
    ASSERT_TRUE(target);
    Layer layer;
    prepare(layer, kW, kH);
    HeadlessPresenter headless;
    layer.setPresenter(headless.presenter());
    layer.setWindowTarget(target);
    HalvesPass halves;
    ASSERT_NO_FATAL_FAILURE(makeHalvesPass(*dev, halves));
    platform::Error error;
    auto drawable = layer.nextWindowDrawable(&error);
    ASSERT_TRUE(drawable) << error.localizedDescription;
    ASSERT_NO_FATAL_FAILURE(drawHalves(*dev, halves, drawable));
    drawable.reset();
    ASSERT_TRUE(showsHalves(server().display(), window.id(), kW, kH));

    // An 80 x 48 overlay at (8, 8), half-covering dark green everywhere (over
    // the red half: 127, 64, 0); blocks painted opaque green into it.
    constexpr int kOX = 8, kOY = 8, kOW = 80, kOH = 48;
    std::vector<std::uint32_t> pixels(kOW * kOH, 0x80004000u);
    const auto overlayWith = [&](std::optional<WindowTarget::Overlay::Changed> changed) {
        auto overlay = std::make_shared<WindowTarget::Overlay>();
        overlay->x = kOX;
        overlay->y = kOY;
        overlay->width = kOW;
        overlay->height = kOH;
        overlay->pixels = pixels;
        overlay->changed = changed;
        return overlay;
    };
    const auto paint = [&](const WindowTarget::Overlay::Changed& r) {
        for (int y = r.y; y < r.y + r.height; ++y)
            std::fill_n(pixels.begin() + y * kOW + r.x, r.width, 0xff00ff00u);
        target->setOverlay(overlayWith(r));
    };
    // The particle strip's stand-in: 16 x 8 at (40, 20), opaque yellow, then magenta.
    auto texture = dev->newTexture(TextureDescriptor::texture2D(PixelFormat::RGBA16Float, 16, 8,
                                                                 TextureUsageShaderRead | TextureUsageRenderTarget));
    ASSERT_TRUE(texture);
    const auto frame = [&](std::uint16_t r, std::uint16_t g, std::uint16_t b) {
        std::vector<std::uint16_t> texels;
        for (int i = 0; i < 16 * 8; ++i) texels.insert(texels.end(), {r, g, b, 0x3c00});
        ASSERT_TRUE(texture->replaceRegion(Region::make2D(0, 0, 16, 8), texels.data(), 16 * 8));
        target->setOverlayTexture(texture, 40, 20);
    };
    constexpr std::uint16_t kOne = 0x3c00;

    const bool kept = target->keepsBackBuffer();
    const auto whole = static_cast<std::uint64_t>(kW * kH);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(kGenerousWaitMicros);
    struct Step {
        const char* what;
        std::function<void()> change;
        std::uint64_t fewest, most;  // picture pixels of the last draw, with the back buffer kept
        std::function<bool(const XGrab&)> shown;
    };
    const Step steps[] = {
        {"the overlay appears: its whole rectangle", [&] { target->setOverlay(overlayWith(std::nullopt)); },
         kOW * kOH, kOW * kOH, [](const XGrab& g) { return near(g.at(30, 12), 127, 64, 0) && near(g.at(4, 4), 255, 0, 0); }},
        {"a 6 x 4 block near its top left", [&] { paint({2, 2, 6, 4}); }, 24, 24,
         [](const XGrab& g) { return near(g.at(12, 12), 0, 255, 0) && near(g.at(17, 12), 127, 64, 0); }},
        {"two 4 x 4 blocks at far corners: two rectangles, whether drawn together or apart",
         [&] {
             paint({2, 40, 4, 4});
             paint({72, 2, 4, 4});
         },
         16, 32,
         [](const XGrab& g) { return near(g.at(11, 49), 0, 255, 0) && near(g.at(81, 11), 0, 255, 0); }},
        {"the strip's first frame: its rectangle", [&] { frame(kOne, kOne, 0); }, 16 * 8, 16 * 8,
         [](const XGrab& g) { return near(g.at(44, 22), 255, 255, 0) && near(g.at(38, 22), 127, 64, 0); }},
        {"a block far from the strip: the strip is not drawn again", [&] { paint({60, 30, 4, 4}); }, 16, 16,
         [](const XGrab& g) { return near(g.at(69, 39), 0, 255, 0); }},
        {"the strip's next frame: its rectangle alone", [&] { frame(kOne, 0, kOne); }, 16 * 8, 16 * 8,
         [](const XGrab& g) { return near(g.at(44, 22), 255, 0, 255); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        EXPECT_TRUE(showsBefore(server().display(), window.id(), kW, deadline, step.shown));
        const std::uint64_t drawn = target->picturePixelsDrawnByLastDraw();
        EXPECT_GE(drawn, kept ? step.fewest : whole);
        EXPECT_LE(drawn, kept ? step.most : whole);
    }

    // A whole redraw shows the same pixels: nothing stale, nothing torn.
    const auto partly = brimlo::testing::grabWindow(server().display(), window.id());
    ASSERT_TRUE(partly);
    const std::uint64_t swaps = target->swapCount();
    target->redisplay();
    while (target->swapCount() <= swaps && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(target->picturePixelsDrawnByLastDraw(), whole);
    EXPECT_TRUE(showsBefore(server().display(), window.id(), kW, deadline, [&](const XGrab& g) {
        return g.height == partly->height && g.rgb == partly->rgb;
    }));
}

// A picture of many colours made from the pixel's place (rows from the top),
// drawn as it is or with the window's overlay blended in by the program.
constexpr const char* kGradientSource = R"(
#pragma qx_vertex gradientVertex
#pragma qx_fragment gradientFragment
#pragma qx_fragment gradientOverlaidFragment
#ifdef QX_STAGE_VERTEX
void gradientVertex() {
    vec2 pos = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2)) * 2.0 - 1.0;
    gl_Position = vec4(pos, 0.0, 1.0);
}
#endif
#ifdef QX_STAGE_FRAGMENT
layout(origin_upper_left) in vec4 gl_FragCoord;
layout(location = 0) out vec4 color;
vec3 gradient() {
    vec2 p = floor(gl_FragCoord.xy);
    return vec3(p.x / 95.0, p.y / 63.0, fract((p.x * 7.0 + p.y * 13.0) / 61.0));
}
void gradientFragment() { color = vec4(gradient(), 1.0); }
void gradientOverlaidFragment() { color = vec4(qx_windowOverlayOver(gradient(), ivec2(gl_FragCoord.xy)), 1.0); }
#endif
)";

// The overlay blended inside the picture's own pass (one unblended draw whose
// program can take it, over the overlay's rows) shows, byte for byte, what
// the overlay's own pass over the picture shows, in a whole draw and in a
// redraw for an overlay change alone; a pass of two draws, or a program whose
// stage does not call it, gets the overlay's own pass.
TEST_F(WindowTargetTest, AnOverlayBlendedInThePicturesPassShowsWhatItsOwnPassWould) {
    constexpr int kW = 96, kH = 64;
    TestWindow window(server().display(), kW, kH);
    auto target = WindowTarget::createForX11Window(dev, window.id());
    ASSERT_TRUE(target);
    Layer layer;
    prepare(layer, kW, kH);
    HeadlessPresenter headless;
    layer.setPresenter(headless.presenter());
    layer.setWindowTarget(target);

    platform::Error error;
    auto library = dev->newLibraryWithSource(kGradientSource, &error);
    ASSERT_TRUE(library) << error.localizedDescription;
    const auto pipeline = [&](const char* fragment) {
        RenderPipelineDescriptor descriptor;
        descriptor.vertexFunction = library->newFunction("gradientVertex", &error);
        descriptor.fragmentFunction = library->newFunction(fragment, &error);
        descriptor.colorAttachments[0].pixelFormat = PixelFormat::BGRA8Unorm;
        return dev->newRenderPipelineState(descriptor, &error);
    };
    const auto plain = pipeline("gradientFragment");
    const auto overlaid = pipeline("gradientOverlaidFragment");
    ASSERT_TRUE(plain && overlaid) << error.localizedDescription;
    // Both stages come from a text that names the overlay; only one calls it.
    EXPECT_TRUE(plain->mayTakeWindowOverlay() && overlaid->mayTakeWindowOverlay());

    // 80 x 40 at (40, 16), past the window's right edge: every alpha, colours
    // up to it (premultiplied), clear and opaque texels among them.
    constexpr int kOX = 40, kOY = 16, kOW = 80, kOH = 40;
    std::vector<std::uint32_t> pixels(kOW * kOH);
    for (int y = 0; y < kOH; ++y)
        for (int x = 0; x < kOW; ++x) {
            const std::uint32_t a = static_cast<std::uint32_t>(x * 37 + y * 11) % 256;
            const std::uint32_t r = a * static_cast<std::uint32_t>(x % 5) / 4,
                                g = a * static_cast<std::uint32_t>(y % 3) / 2;
            pixels[y * kOW + x] = a << 24 | r << 16 | g << 8 | (a - a / 3);
        }
    const auto setOverlay = [&](std::optional<WindowTarget::Overlay::Changed> changed) {
        auto overlay = std::make_shared<WindowTarget::Overlay>();
        overlay->x = kOX;
        overlay->y = kOY;
        overlay->width = kOW;
        overlay->height = kOH;
        overlay->pixels = pixels;
        overlay->changed = changed;
        target->setOverlay(std::move(overlay));
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(kGenerousWaitMicros);
    // Drawn at once without pictures: waited for, so the swaps counted below are the pictures'.
    setOverlay(std::nullopt);
    while (target->swapCount() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Presents a pass of `draws` draws with the pipeline and waits for its swap.
    const auto present = [&](const std::shared_ptr<RenderPipelineState>& with, int draws) {
        auto drawable = layer.nextWindowDrawable(&error);
        ASSERT_TRUE(drawable) << error.localizedDescription;
        const std::uint64_t swaps = target->swapCount(), presented = layer.presentedCount();
        auto cb = dev->newCommandQueue()->commandBuffer();
        ASSERT_TRUE(cb);
        RenderPassDescriptor pass;
        pass.windowDrawable = drawable;
        auto encoder = cb->renderCommandEncoder(pass);
        ASSERT_TRUE(encoder);
        encoder->setRenderPipelineState(with);
        for (int i = 0; i < draws; ++i) encoder->drawPrimitives(PrimitiveType::Triangle, 0, 3);
        encoder->endEncoding();
        cb->presentDrawable(drawable);
        cb->commit();
        while ((target->swapCount() <= swaps || layer.presentedCount() <= presented) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_GT(target->swapCount(), swaps);
    };
    // What the window shows once two grabs in a row agree.
    const auto settled = [&] {
        std::optional<XGrab> last;
        while (std::chrono::steady_clock::now() < deadline) {
            auto grab = brimlo::testing::grabWindow(server().display(), window.id());
            if (grab && last && grab->width == kW && grab->rgb == last->rgb) return grab;
            last = std::move(grab);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return last;
    };

    // The overlay's own pass over the plain picture.
    ASSERT_NO_FATAL_FAILURE(present(plain, 1));
    const auto reference = settled();
    ASSERT_TRUE(reference && reference->width == kW && reference->height == kH);
    EXPECT_FALSE(target->overlayBlendedWithPictureByLastDraw());
    // The overlay shows: its texel (4, 0), 148 alpha, over the picture's
    // (118, 65, 117) at (44, 16).
    EXPECT_TRUE(near(reference->at(kOX + 4, kOY), 198, 27, 148));

    struct Case {
        const char* what;
        std::shared_ptr<RenderPipelineState> pipeline;
        int draws;
        bool inPicture;  // on a surface of 8 bits a channel
    };
    const Case cases[] = {
        {"one draw that can take the overlay", overlaid, 1, true},
        {"two draws: the overlay's own pass", overlaid, 2, false},
        {"a program that does not call it", plain, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(present(c.pipeline, c.draws));
        const bool inPicture = target->overlayBlendedWithPictureByLastDraw();
        EXPECT_TRUE(!inPicture || c.inPicture);
        if (c.inPicture && !inPicture) ADD_FAILURE() << "the overlay was not blended in the picture's pass";
        EXPECT_TRUE(showsBefore(server().display(), window.id(), kW, deadline,
                                [&](const XGrab& g) { return g.height == kH && g.rgb == reference->rgb; }));
    }

    // An overlay change alone over the picture that takes it: only the
    // changed block is drawn again (with the back buffer kept), as the plain
    // picture under the overlay's own pass then shows.
    ASSERT_NO_FATAL_FAILURE(present(overlaid, 1));
    for (int y = 10; y < 20; ++y)
        for (int x = 4; x < 30; ++x) pixels[y * kOW + x] = 0x80402010u + static_cast<std::uint32_t>(x);
    const std::uint64_t swaps = target->swapCount();
    setOverlay(WindowTarget::Overlay::Changed{4, 10, 26, 10});
    while (target->swapCount() <= swaps && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (target->keepsBackBuffer()) {
        EXPECT_EQ(target->picturePixelsDrawnByLastDraw(), 26u * 10u);
    }
    EXPECT_TRUE(target->overlayBlendedWithPictureByLastDraw());
    const auto partly = settled();
    ASSERT_TRUE(partly);
    ASSERT_NO_FATAL_FAILURE(present(plain, 1));
    EXPECT_FALSE(target->overlayBlendedWithPictureByLastDraw());
    EXPECT_TRUE(showsBefore(server().display(), window.id(), kW, deadline,
                            [&](const XGrab& g) { return g.height == kH && g.rgb == partly->rgb; }));

    // A mostly clear overlay (a card over an empty band): the picture's pass
    // takes it only over its used tiles, 32 pixels square: (1, 0), cut at
    // the window's edge to 24 x 32, and (0, 1), cut at the overlay's bottom
    // to 32 x 8. The window shows what the overlay's own pass shows.
    std::fill(pixels.begin(), pixels.end(), 0u);
    for (int y = 4; y < 12; ++y)
        for (int x = 36; x < 60; ++x) pixels[y * kOW + x] = 0xc0603020u + static_cast<std::uint32_t>(y);
    pixels[35 * kOW + 10] = 0xff00ff00u;
    setOverlay(std::nullopt);
    ASSERT_NO_FATAL_FAILURE(present(plain, 1));
    const auto sparse = settled();
    ASSERT_TRUE(sparse);
    ASSERT_NO_FATAL_FAILURE(present(overlaid, 1));
    EXPECT_TRUE(target->overlayBlendedWithPictureByLastDraw());
    EXPECT_EQ(target->overlayPixelsInPictureByLastDraw(), 24u * 32u + 32u * 8u);
    EXPECT_TRUE(showsBefore(server().display(), window.id(), kW, deadline,
                            [&](const XGrab& g) { return g.height == kH && g.rgb == sparse->rgb; }));
}

// The overlay blends over the picture however another pass on the device
// left the blend state (the particle strip renders with a maximum blend):
// half-covering black halves the red beneath it.
TEST_F(WindowTargetTest, AnOverlayBlendsOverThePictureWhateverBlendAPassBeforeLeft) {
    TestWindow window(server().display(), 64, 48);
    auto target = WindowTarget::createForX11Window(dev, window.id());
    ASSERT_TRUE(target);
    Layer layer;
    prepare(layer, 64, 48, target);
    auto drawable = layer.nextDrawableWithTimeout(kGenerousWaitMicros);
    ASSERT_TRUE(drawable);
    fillHalves(*drawable->texture());
    drawable->present();
    drawable.reset();
    ASSERT_TRUE(showsHalves(server().display(), window.id(), 64, 48));

    platform::Error error;
    auto library = dev->newLibraryWithSource(kPictureSource, &error);
    ASSERT_TRUE(library) << error.localizedDescription;
    RenderPipelineDescriptor descriptor;
    descriptor.vertexFunction = library->newFunction("pictureVertex", &error);
    descriptor.fragmentFunction = library->newFunction("pictureFragment", &error);
    auto& attachment = descriptor.colorAttachments[0];
    attachment.pixelFormat = PixelFormat::BGRA8Unorm;
    attachment.blendingEnabled = true;
    attachment.rgbBlendOperation = attachment.alphaBlendOperation = BlendOperation::Max;
    auto pipeline = dev->newRenderPipelineState(descriptor, &error);
    ASSERT_TRUE(pipeline) << error.localizedDescription;
    auto picture = dev->newTexture(TextureDescriptor::texture2D(PixelFormat::BGRA8Unorm, 16, 16, TextureUsageShaderRead));
    auto into = dev->newTexture(TextureDescriptor::texture2D(PixelFormat::BGRA8Unorm, 16, 16,
                                                              TextureUsageShaderRead | TextureUsageRenderTarget));
    ASSERT_TRUE(picture && into);
    fillHalves(*picture);
    auto cb = dev->newCommandQueue()->commandBuffer();
    ASSERT_TRUE(cb);
    RenderPassDescriptor pass;
    pass.colorAttachments[0] = {into, LoadAction::Clear, StoreAction::Store, {0, 0, 0, 0}};
    auto encoder = cb->renderCommandEncoder(pass);
    ASSERT_TRUE(encoder);
    encoder->setRenderPipelineState(pipeline);
    encoder->setFragmentTexture(picture, 0);
    encoder->drawPrimitives(PrimitiveType::Triangle, 0, 3);
    encoder->endEncoding();
    cb->commit();
    cb->waitUntilCompleted();

    auto black = std::make_shared<WindowTarget::Overlay>();
    black->x = 8;
    black->y = 8;
    black->width = 16;
    black->height = 8;
    black->pixels.assign(16 * 8, 0x80000000u);
    target->setOverlay(black);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(kGenerousWaitMicros);
    EXPECT_TRUE(showsBefore(server().display(), window.id(), 64, deadline, [](const XGrab& g) {
        return near(g.at(12, 10), 127, 0, 0) && near(g.at(30, 10), 255, 0, 0);
    }));
}

TEST_F(WindowTargetTest, AWindowThatDoesNotExistGivesAnErrorAndNoTarget) {
    platform::Error error;
    EXPECT_FALSE(WindowTarget::createForX11Window(dev, 0x7ffffff0u, &error));
    EXPECT_FALSE(error.localizedDescription.empty());
    EXPECT_FALSE(WindowTarget::createForX11Window(dev, 0, &error));
}

}  // namespace

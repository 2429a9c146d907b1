// The subtitle renderer over libass: ink present at cue times and absent
// between cues, the overlay drawn over the picture by the draw pass where the
// renderer placed it, the limits on simultaneous events, the watchdog that
// gives up a runaway render without the caller waiting for it, refused
// scripts, and the compositing rule.
#include "RenderSupport.hpp"

#include "output/QXMetalRenderer.hpp"
#include "output/QXSubtitleRenderer.hpp"
#include "output/SubmitMailbox.hpp"
#include "output/SubtitleBitmapComposite.hpp"

#include "platform/GpuLayer.hpp"
#include "platform/PixelFormat.hpp"
#include "platform/RunLoop.hpp"

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using qx::QXSubtitleRenderer;

constexpr int kW = 320, kH = 240;

// Two cues in a named font, so every machine renders the same glyphs.
const char* const kTwoCues =
    "[Script Info]\nScriptType: v4.00+\nPlayResX: 320\nPlayResY: 240\n\n[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
    "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
    "MarginR, MarginV, Encoding\n"
    "Style: Default,DejaVu Sans,24,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,2,10,10,"
    "10,1\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
    "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,First\n"
    "Dialogue: 0,0:00:03.00,0:00:04.00,Default,,0,0,0,,Second\n";

std::string manyEvents(int n) {
    std::string s(kTwoCues);
    s.resize(s.find("Dialogue:"));
    for (int i = 0; i < n; ++i) s += "Dialogue: 0,0:00:10.00,0:00:11.00,Default,,0,0,0,,{\\fs4}x\n";
    return s;
}

class SubtitleRender : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(outtest::device());
        subs = QXSubtitleRenderer::create(outtest::device(), 7);
    }
    bool load(const std::string& text) {
        std::optional<bool> result;
        subs->loadSubtitleText(text, [&](bool ok) { result = ok; });
        EXPECT_TRUE(loop.runUntil([&] { return result.has_value(); }, 20s));
        return result.value_or(false);
    }
    // What a steady request shows at t: the first request queues the render,
    // the next one after it finished returns its result.
    std::shared_ptr<platform::gpu::Texture> settled(std::int64_t tUs) {
        subs->textureForTime(tUs, kW, kH);
        subs->waitForWorkerForTesting();
        return subs->textureForTime(tUs, kW, kH);
    }
    // Pixels of the texture with any ink.
    static int inkedPixels(const platform::gpu::Texture& t) {
        std::vector<std::uint8_t> px(static_cast<std::size_t>(t.width()) * t.height() * 4);
        EXPECT_TRUE(t.getBytes(px.data(), static_cast<std::size_t>(t.width()) * 4,
                               platform::gpu::Region::make2D(0, 0, t.width(), t.height())));
        int n = 0;
        for (std::size_t i = 3; i < px.size(); i += 4) n += px[i] > 0;
        return n;
    }
    platform::RunLoop loop;
    std::shared_ptr<QXSubtitleRenderer> subs;
};

TEST_F(SubtitleRender, InkAtCueTimesAndNoneBetween) {
    ASSERT_TRUE(load(kTwoCues));
    const struct {
        std::int64_t us;
        bool ink;
    } cases[] = {{500000, false}, {1500000, true}, {2500000, false}, {3200000, true}, {3900000, true}, {4500000, false}};
    for (const auto& c : cases) {
        auto texture = settled(c.us);
        ASSERT_EQ(texture != nullptr, c.ink) << c.us;
        if (!texture) continue;
        const qx::PixelRect rect = subs->textureRect();
        EXPECT_GT(inkedPixels(*texture), 100) << c.us;
        // Bottom-centred (alignment 2) and only as large as the ink.
        EXPECT_GT(rect.y, kH / 2) << c.us;
        EXPECT_LT(rect.x, kW / 2);
        EXPECT_GT(rect.x + texture->width(), kW / 2);
        EXPECT_LT(texture->width(), kW / 2);
    }
}

// The overlay the renderer made lands where it said, over the picture.
TEST_F(SubtitleRender, DrawnOverThePictureAtItsRectangle) {
    ASSERT_TRUE(load(kTwoCues));
    auto texture = settled(1500000);
    ASSERT_TRUE(texture);
    const qx::PixelRect rect = subs->textureRect();

    auto layer = std::make_shared<platform::gpu::Layer>();
    platform::gpu::HeadlessPresenter presenter;
    layer->setEdrHeadroom(1.0, 1.0);
    layer->setDisplayColorProfile(nullptr);
    layer->setPresenter(presenter.presenter());
    auto r = qx::QXMetalRenderer::initWithLayer(layer, 7);
    ASSERT_TRUE(r);
    r->setViewportPixelSize(kW, kH);
    r->setSubtitleTexture(texture);
    r->setSubtitleRect({rect.x, rect.y, static_cast<double>(texture->width()), static_cast<double>(texture->height())});
    auto frame = outtest::makeFrame(platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, kW, kH,
                                    [](int, int) { return 16; }, [](int, int, int) { return 128; });
    ASSERT_TRUE(r->renderPixelBufferInline(frame.buffer));
    ASSERT_TRUE(presenter.waitForCount(1, 60'000'000));
    auto image = presenter.lastImage();
    int inside = 0, outside = 0;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            const bool white = image->pixels[static_cast<std::size_t>(y) * image->bytesPerRow + x * 4] > 200;
            const bool in = x >= rect.x && x < rect.x + texture->width() && y >= rect.y && y < rect.y + texture->height();
            (in ? inside : outside) += white;
        }
    EXPECT_GT(inside, 100);
    EXPECT_EQ(outside, 0);
    ASSERT_TRUE(loop.runUntil([&] { return !r->submitMailbox()->state().drainScheduled; }, 20s));
}

TEST_F(SubtitleRender, SimultaneousEventLimit) {
    const struct {
        int events;
        bool shown;
    } cases[] = {{200, true}, {201, false}};
    for (const auto& c : cases) {
        subs->resetTrack();
        ASSERT_TRUE(load(manyEvents(c.events)));
        EXPECT_EQ(settled(10500000) != nullptr, c.shown) << c.events;
    }
}

// A render past its budget is given up: the caller never waits for it, the
// track is disabled and the late result is never shown; a new track renders.
TEST_F(SubtitleRender, RunawayRenderIsDroppedNotWaitedFor) {
    ASSERT_TRUE(load(kTwoCues));
    subs->setRenderBudgetMsForTesting(30);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> inRender{false};
    subs->setBeforeRenderHookForTesting([&, released] {
        inRender = true;
        released.wait();
    });
    EXPECT_EQ(subs->textureForTime(1500000, kW, kH), nullptr);
    ASSERT_TRUE(loop.runUntil([&] { return inRender.load(); }, 10s));
    std::this_thread::sleep_for(60ms);  // past the budget; the render is still held
    // These calls return while the render is blocked: nothing waits for it.
    EXPECT_EQ(subs->textureForTime(1500000, kW, kH), nullptr);
    EXPECT_TRUE(subs->poisonedNow());
    EXPECT_EQ(subs->textureForTime(1600000, kW, kH), nullptr);
    release.set_value();
    subs->waitForWorkerForTesting();
    EXPECT_EQ(settled(1500000), nullptr);  // the late render was not published

    // The new track renders within the usual budget (a sanitizer's render can
    // take longer than the short one above).
    subs->setBeforeRenderHookForTesting(nullptr);
    subs->setRenderBudgetMsForTesting(qx::subtitleRenderBudgetMsFromEnvironment(std::getenv("QX_SUB_WATCHDOG_MS")));
    subs->resetTrack();
    EXPECT_FALSE(subs->poisonedNow());
    ASSERT_TRUE(load(kTwoCues));
    EXPECT_NE(settled(1500000), nullptr);
}

TEST_F(SubtitleRender, RefusedScriptsKeepTheCurrentTrack) {
    ASSERT_TRUE(load(kTwoCues));
    EXPECT_FALSE(load("[Script Info]\nScriptType: v4.00+\n"));  // no events
    EXPECT_FALSE(load("\x01\x02 binary noise \xff\xfe"));
    EXPECT_EQ(subs->trackEventCountForTesting(), 2);
    EXPECT_NE(settled(1500000), nullptr);
}

TEST_F(SubtitleRender, EmbeddedEventsAndSubRipText) {
    const struct {
        const char* name;
        std::function<void()> feed;
        int events;
    } cases[] = {
        {"chunks", [&] {
             const std::string e = "0,0,Default,,0,0,0,,Chunk";
             subs->processChunk(e.data(), e.size(), 1000000, 0);  // a zero duration lasts 100 ms
         }, 1},
        {"srt", [&] { EXPECT_TRUE(load("1\r\n00:00:01,000 --> 00:00:02,000\r\n<b>Bold</b>\r\n")); }, 1},
    };
    for (const auto& c : cases) {
        subs->resetTrack();
        c.feed();
        EXPECT_EQ(subs->trackEventCountForTesting(), c.events) << c.name;
        EXPECT_NE(settled(1050000), nullptr) << c.name;
    }
}

TEST(SubtitleLimits, DrawingsAndBudgetParsing) {
    EXPECT_TRUE(qx::subtitleTextHasDrawing("{\\p1}m 0 0", 10));
    EXPECT_FALSE(qx::subtitleTextHasDrawing("{\\p0}text", 9));
    EXPECT_FALSE(qx::subtitleTextHasDrawing("{\\pos(1,2)}", 11));
    const struct {
        const char* value;
        double ms;
    } cases[] = {{nullptr, 1500}, {"0", 1500}, {"-5", 1500}, {"abc", 1500}, {"inf", 1500}, {"250", 250}, {"12.5", 12.5}};
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(qx::subtitleRenderBudgetMsFromEnvironment(c.value), c.ms) << (c.value ? c.value : "unset");
}

TEST(SubtitleComposite, Rule) {
    const struct {
        std::uint8_t coverage;
        std::uint32_t colour;
        std::array<std::uint8_t, 4> before, after;  // B G R A
    } cases[] = {
        {255, 0xFF000000, {0, 0, 0, 0}, {0, 0, 255, 255}},          // opaque red
        {128, 0x00FF0000, {0, 0, 0, 0}, {0, 128, 0, 128}},          // half green on nothing
        {128, 0x0000FF00, {0, 0, 255, 255}, {128, 0, 127, 255}},    // half blue over red
        {255, 0xFFFFFFFF, {1, 2, 3, 4}, {1, 2, 3, 4}},              // fully transparent colour
        {0, 0xFFFFFF00, {9, 9, 9, 9}, {9, 9, 9, 9}},                // no coverage
        {255, 0xFFFFFF80, {0, 0, 0, 0}, {127, 127, 127, 127}},      // half-transparent white
    };
    for (const auto& c : cases) {
        // Nine pixels: the eight-wide skip and the single tail both meet the pixel under test.
        std::vector<std::uint8_t> dst(9 * 4), src(9, 0);
        for (int i = 0; i < 9; ++i) std::copy(c.before.begin(), c.before.end(), dst.begin() + i * 4);
        src[8] = c.coverage;
        qx::compositeSubtitleBitmap(dst.data(), dst.size(), src.data(), src.size(), 9, 1, c.colour);
        EXPECT_TRUE(std::equal(c.after.begin(), c.after.end(), dst.begin() + 32)) << int(c.coverage) << " " << c.colour;
        EXPECT_TRUE(std::equal(c.before.begin(), c.before.end(), dst.begin()));  // untouched neighbour
    }
}

}  // namespace

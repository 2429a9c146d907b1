// Render dumps and presentation statistics: a dump of a known picture holds
// the sRGB values the CPU conversion of the same picture gives, whatever
// colour space the layer is tagged with; a request with nothing drawing
// waits for the next draw; a link at the path is replaced, not followed; the
// peak line's figures of a half-float picture; the statistics' lines for
// intervals, unshown drawables and long gaps.
#include "RenderSupport.hpp"

#include "output/ColorDescription.hpp"
#include "output/PictureToSrgb.hpp"
#include "output/PresentationStatistics.hpp"
#include "output/QXMetalRenderer.hpp"
#include "output/RenderDump.hpp"
#include "output/SubmitMailbox.hpp"

#include "platform/GpuLayer.hpp"
#include "platform/PixelFormat.hpp"
#include "platform/RunLoop.hpp"

#include <png.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::gpu::PixelFormat;
using qx::QXMetalRenderer;
namespace fs = std::filesystem;

constexpr platform::OSType kNV12 = platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;

struct ScopedEnv {
    ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
    ~ScopedEnv() { unsetenv(name_); }
    const char* name_;
};

struct Png {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
};

std::optional<Png> readPng(const fs::path& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
    image.format = PNG_FORMAT_RGB;
    Png png{static_cast<int>(image.width), static_cast<int>(image.height), {}};
    png.rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, png.rgb.data(), 0, nullptr)) return std::nullopt;
    return png;
}

// Four quadrants of their own colour (limited-range codes): a dump that is
// upside down or mirrored shows them in the wrong place.
struct Quadrant {
    int y, cb, cr;
};
constexpr Quadrant kQuadrants[4] = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {180, 128, 128}};
constexpr int kW = 64, kH = 36;

outtest::TestFrame quadrants() {
    auto at = [](int x, int y) { return (y < kH / 2 ? 0 : 2) + (x < kW / 2 ? 0 : 1); };
    return outtest::makeFrame(
        kNV12, kW, kH, [at](int x, int y) { return kQuadrants[at(x, y)].y; },
        [at](int cx, int cy, int c) {
            const Quadrant& q = kQuadrants[at(cx * 2, cy * 2)];
            return c == 0 ? q.cb : q.cr;
        });
}

class RenderDump : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(outtest::device());
        dir = fs::temp_directory_path() / ("qx-render-dump-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        layer->setEdrHeadroom(1.0, 1.0);
        layer->setDrawableSize({kW, kH});
    }
    void TearDown() override {
        idle();
        fs::remove_all(dir);
    }
    // Background work of the renderer (a specialised build asked for by a
    // draw, a drain) ends before it goes.
    void idle() {
        if (r) {
            EXPECT_TRUE(loop.runUntil(
                [&] { return !r->specializedBuildRunning() && !r->submitMailbox()->state().drainScheduled; }, 60s));
        }
    }
    void make() {
        r = QXMetalRenderer::initWithLayer(layer, 5);
        ASSERT_TRUE(r);
        r->setViewportPixelSize(kW, kH);
    }
    // The stream's description, with the output mode made ready for it.
    void describe(int primaries, int transfer, int matrix) {
        r->setColorimetryWithPrimaries(primaries, transfer, matrix, 1, 1000);
        bool done = false;
        r->synchronizeOutputModeWithCompletion([&](bool) { done = true; });
        ASSERT_TRUE(loop.runUntil([&] { return done; }, 20s));
        loop.runFor(20ms);  // the layer's tag is applied on the main thread
    }
    platform::RunLoop loop;
    std::shared_ptr<platform::gpu::Layer> layer = std::make_shared<platform::gpu::Layer>();
    std::shared_ptr<QXMetalRenderer> r;
    fs::path dir;
};

// The dump holds what an sRGB display shows: for a BT.709 layer, a BT.2020
// layer (matched from its tagged space) and PQ content (tone-mapped by the
// program), the quadrants' centres are within a few steps of the CPU's
// conversion of the same picture.
TEST_F(RenderDump, DumpMatchesTheSrgbConversionOfThePicture) {
    ScopedEnv readable("QX_RENDERDUMP", "1");
    make();
    struct Case {
        const char* name;
        int primaries, transfer, matrix;
        int tolerance;
    };
    const Case cases[] = {
        {"BT.709", 1, 1, 1, 4},
        {"BT.2020", 9, 14, 9, 5},
        {"BT.2020 PQ", 9, 16, 9, 6},
    };
    const outtest::TestFrame frame = quadrants();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        describe(c.primaries, c.transfer, c.matrix);
        const fs::path path = dir / (std::string(c.name) + ".png");
        r->requestRenderDumpToPath(path.string());
        ASSERT_TRUE(r->renderPixelBufferInline(frame.buffer));
        EXPECT_FALSE(r->renderDumpPending());
        const auto png = readPng(path);  // written before the inline draw returns
        ASSERT_TRUE(png);
        ASSERT_EQ(png->width, kW);
        ASSERT_EQ(png->height, kH);
        const auto expected = qx::convertPictureToSrgb(
            *frame.buffer, qx::colorDescriptionFromStream(c.primaries, c.transfer, c.matrix, 1, 1000), {});
        ASSERT_TRUE(expected);
        const std::pair<int, int> centres[] = {
            {kW / 4, kH / 4}, {3 * kW / 4, kH / 4}, {kW / 4, 3 * kH / 4}, {3 * kW / 4, 3 * kH / 4}};
        for (const auto& [x, y] : centres) {
            const std::size_t i = (static_cast<std::size_t>(y) * kW + static_cast<std::size_t>(x)) * 3;
            for (std::size_t ch = 0; ch < 3; ++ch)
                EXPECT_NEAR(png->rgb[i + ch], expected->rgb[i + ch], c.tolerance)
                    << "at " << x << "," << y << " channel " << ch;
        }
    }
}

// Nothing is drawn for a request: it waits for the next draw (a redraw of a
// picture standing still), which replaces a link at the path without
// writing through it. Without readable drawables the request costs only its
// log line and the picture is still shown.
TEST_F(RenderDump, RequestWaitsForTheNextDrawAndReplacesALink) {
    {
        ScopedEnv readable("QX_RENDERDUMP", "1");
        make();
    }
    const outtest::TestFrame frame = quadrants();
    const fs::path victim = dir / "victim.txt", path = dir / "dump.png";
    { std::ofstream(victim) << "keep"; }
    fs::create_symlink(victim, path);

    r->requestRenderDumpToPath((dir / "replaced.png").string());
    r->requestRenderDumpToPath(path.string());  // the later path wins
    loop.runFor(50ms);
    EXPECT_TRUE(r->renderDumpPending());
    EXPECT_TRUE(fs::is_symlink(path));

    ASSERT_TRUE(r->renderPixelBufferInline(frame.buffer));
    EXPECT_FALSE(r->renderDumpPending());
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_TRUE(readPng(path));
    EXPECT_FALSE(fs::exists(dir / "replaced.png"));
    std::ifstream in(victim);
    std::string kept;
    in >> kept;
    EXPECT_EQ(kept, "keep");
    for (const auto& entry : fs::directory_iterator(dir))  // no temporary left behind
        EXPECT_TRUE(entry.path() == victim || entry.path() == path) << entry.path();

    // One more draw writes nothing.
    fs::remove(path);
    ASSERT_TRUE(r->renderPixelBufferInline(frame.buffer));
    EXPECT_FALSE(fs::exists(path));

    // Framebuffer-only drawables cannot be copied.
    idle();
    layer = std::make_shared<platform::gpu::Layer>();
    layer->setDrawableSize({kW, kH});
    make();
    r->requestRenderDumpToPath(path.string());
    EXPECT_TRUE(r->renderPixelBufferInline(frame.buffer));
    EXPECT_FALSE(r->renderDumpPending());
    EXPECT_FALSE(fs::exists(path));
}

// In a process of its own (both switches are read once per process): the
// drawables' presented handlers feed the statistics, 240 intervals make one
// line; debug mode logs the first presentation after the stream description
// and the mean GPU time of 120 frames.
[[noreturn]] void drawWithStatistics() {
    setenv("QX_VSTATS", "1", 1);
    setenv("QX_DEBUG", "1", 1);
    auto layer = std::make_shared<platform::gpu::Layer>();
    layer->setEdrHeadroom(1.0, 1.0);
    layer->setDrawableSize({kW, kH});
    platform::gpu::HeadlessPresenter presenter;
    layer->setPresenter(presenter.presenter());
    auto r = QXMetalRenderer::initWithLayer(layer, 6);
    if (!r) std::_Exit(2);
    r->setViewportPixelSize(kW, kH);
    r->setColorimetryWithPrimaries(1, 1, 1, 1, 100);
    const outtest::TestFrame frame = quadrants();
    for (std::uint64_t i = 1; i <= 241; ++i) {
        if (!r->renderPixelBufferInline(frame.buffer) || !presenter.waitForCount(i, 60'000'000)) std::_Exit(3);
    }
    // A drawable's presented handlers run before its image reaches the presenter.
    std::_Exit(0);
}

TEST(RenderStatisticsDeathTest, PresentedHandlersFeedTheStatistics) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(drawWithStatistics(), ::testing::ExitedWithCode(0),
                "\\[c6\\]\\[Renderer\\] first presentation: commit to presented [0-9.]+ ms.*"
                "\\[c6\\]\\[Renderer\\] GPU time mean=[0-9.]+ ms frames=120 pipeline=(specialised|generic).*"
                "\\[c6\\]\\[VStats\\] presented n=240 mean=[0-9.]+ ms sd=[0-9.]+ ms max=[0-9.]+ ms jitter=[0-9]+");
}

std::uint16_t half(float f) { return gputest::floatToHalf(f); }

// The peak line's figures of a half-float picture: the largest component and
// the share of pixels whose green is above reference white.
TEST(RenderDumpPeak, LargestComponentAndShareAboveWhite) {
    struct Case {
        const char* name;
        std::vector<std::array<float, 3>> pixels;
        float peak;
        double percent;
    };
    const Case cases[] = {
        {"all below white", {{0.2f, 0.5f, 1.0f}, {0.0f, 0.0f, 0.0f}}, 1.0f, 0.0},
        {"red peak, green not above", {{4.0f, 1.0f, 0.0f}, {0.1f, 0.1f, 0.1f}}, 4.0f, 0.0},
        {"green above in one of four", {{0.5f, 2.5f, 0.5f}, {1, 1, 1}, {0, 0, 0}, {0.9f, 0.9f, 0.9f}}, 2.5f, 25.0},
        {"negatives ignored", {{-3.0f, -1.0f, 0.25f}}, 0.25f, 0.0},
    };
    for (const Case& c : cases) {
        qx::DrawnPicture p;
        p.format = PixelFormat::RGBA16Float;
        p.width = static_cast<int>(c.pixels.size());
        p.height = 1;
        for (const auto& px : c.pixels)
            for (const float v : {px[0], px[1], px[2], 1.0f}) {
                const std::uint16_t h = half(v);
                p.pixels.push_back(static_cast<std::uint8_t>(h & 0xFF));
                p.pixels.push_back(static_cast<std::uint8_t>(h >> 8));
            }
        const auto peak = qx::extendedRangePeak(p);
        EXPECT_FLOAT_EQ(peak.peak, c.peak) << c.name;
        EXPECT_DOUBLE_EQ(peak.percentAboveWhite, c.percent) << c.name;
    }
    qx::DrawnPicture bgra;
    bgra.width = bgra.height = 1;
    bgra.pixels = {255, 255, 255, 255};
    EXPECT_EQ(qx::extendedRangePeak(bgra).peak, 0.0f);  // 8-bit pictures have no peak line
}

// Intervals, unshown drawables and long gaps, fed directly.
TEST(PresentationStatistics, LinesForIntervalsZeroTimesAndLongGaps) {
    std::vector<std::string> lines;
    qx::PresentationStatistics stats(4, [&](const std::string& line) { lines.push_back(line); });
    auto feed = [&](double start, int count, double step) {
        for (int i = 0; i < count; ++i) stats.addPresentedTime(start + i * step);
    };

    // 240 intervals of 1/60 s with every eighth one twice as long: one line,
    // then the count starts again.
    double t = 100.0;
    stats.addPresentedTime(t);
    for (int i = 1; i <= 240; ++i) stats.addPresentedTime(t += (i % 8 == 0 ? 2.0 : 1.0) / 60.0);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[c4][VStats] presented n=240"), std::string::npos) << lines[0];
    // mean = (210 + 30 x 2) / 240 / 60 s; max 33.333 ms; 30 jitter (12.5 %).
    EXPECT_NE(lines[0].find("mean=18.750 ms"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("max=33.333 ms"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("jitter=30 (12.5%)"), std::string::npos) << lines[0];
    EXPECT_EQ(stats.counts().intervals, 0u);
    feed(t + 0.01, 240, 0.01);  // 240 more intervals, counting the step from t
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("mean=10.000 ms sd=0.000 ms max=10.000 ms jitter=0 (0.0%)"), std::string::npos)
        << lines[1];

    // A gap of a second or more is counted and logged, never an interval; a
    // time earlier than the last adds nothing but is the next one's start.
    lines.clear();
    t = 200.0;
    for (const double at : {t, t + 1.5, t + 1.4, t + 1.41, t + 3.0}) stats.addPresentedTime(at);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("[c4][VStats] presentation gap "), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("gap 1.500 s gaps=2"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("gap 1.590 s gaps=3"), std::string::npos) << lines[2];
    EXPECT_EQ(stats.counts().longGaps, 3);
    EXPECT_EQ(stats.counts().intervals, 1u);

    // Unshown drawables: the first four and then every 240th are logged; they
    // do not break the intervals.
    lines.clear();
    for (int i = 0; i < 480; ++i) stats.addPresentedTime(0.0);
    EXPECT_EQ(lines.size(), 6u);
    EXPECT_NE(lines[3].find("count=4"), std::string::npos);
    EXPECT_NE(lines[4].find("count=240"), std::string::npos);
    EXPECT_NE(lines[5].find("count=480"), std::string::npos);
    EXPECT_EQ(stats.counts().zero, 480);
    stats.addPresentedTime(t + 3.02);
    EXPECT_EQ(stats.counts().intervals, 2u);
}

}  // namespace

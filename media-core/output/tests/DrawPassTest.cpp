// The draw pass and the mailbox on a headless layer, checked on presented
// pixels: orientation tables on an asymmetric picture, aspect and crop, the
// subtitle overlay captured with its frame, session ends and clearing to
// black, unsupported frames, a pipeline that cannot be built, and Dolby
// Vision frames: the status recorded per committed frame, the enhancement
// layer's sampling offsets in the bound block, the split view.
#include "RenderSupport.hpp"

#include "output/QXMetalRenderer.hpp"
#include "output/SubmitMailbox.hpp"
#include "output/VideoPipelines.hpp"

#include "dovi/DoviAttachmentKeys.hpp"
#include "dovi/DoviGpuBlock.hpp"

#include "platform/Bundle.hpp"
#include "platform/GpuLayer.hpp"
#include "platform/PixelFormat.hpp"
#include "platform/PlanarPixelFormats.hpp"
#include "platform/RunLoop.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::gpu::PresentedImage;
using qx::DrawOutcome;
using qx::QXMetalRenderer;
using Grid = std::vector<std::vector<int>>;

constexpr platform::OSType kNV12 = platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;

// The 8-bit value a limited-range grey luma code is shown as (SDR pass-through).
int shown(int code) { return static_cast<int>(std::lround((code - 16) / 219.0 * 255.0)); }

class DrawPass : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(outtest::device());
        layer->setEdrHeadroom(1.0, 1.0);
        // What the draw pass wrote, as it wrote it: the display's colour
        // matching after it has tests of its own.
        layer->setDisplayColorProfile(nullptr);
        layer->setPresenter(presenter.presenter());
        r = QXMetalRenderer::initWithLayer(layer, 3);
        ASSERT_TRUE(r);
    }
    // Background work of the renderer (a specialised build asked for by a
    // draw, a drain) ends before the process may exit.
    void TearDown() override {
        if (r) {
            EXPECT_TRUE(loop.runUntil(
                [&] { return !r->specializedBuildRunning() && !r->submitMailbox()->state().drainScheduled; }, 60s));
        }
    }
    // Draws on this thread and returns the presented picture.
    std::shared_ptr<const PresentedImage> drawInline(const platform::PixelBufferRef& frame) {
        const auto before = presenter.count();
        EXPECT_TRUE(r->renderPixelBufferInline(frame));
        // A hang guard only: the first draws build shader variants on the CPU.
        EXPECT_TRUE(presenter.waitForCount(before + 1, 60'000'000));
        return presenter.lastImage();
    }
    bool mailboxIdle() {
        return loop.runUntil([&] { return !r->submitMailbox()->state().drainScheduled; }, 20s);
    }
    static int red(const PresentedImage& im, int x, int y) {
        return im.pixels[static_cast<std::size_t>(y) * im.bytesPerRow + static_cast<std::size_t>(x) * 4];
    }
    platform::RunLoop loop;
    platform::gpu::HeadlessPresenter presenter;
    std::shared_ptr<platform::gpu::Layer> layer = std::make_shared<platform::gpu::Layer>();
    std::shared_ptr<QXMetalRenderer> r;
};

// Image operations on a grid of block numbers, row 0 at the top.
Grid turnCCW(const Grid& g) {
    const int h = static_cast<int>(g.size()), w = static_cast<int>(g[0].size());
    Grid out(w, std::vector<int>(h));
    for (int i = 0; i < w; ++i)
        for (int j = 0; j < h; ++j) out[i][j] = g[j][w - 1 - i];
    return out;
}
Grid mirrorH(Grid g) {
    for (auto& row : g) std::reverse(row.begin(), row.end());
    return g;
}
Grid mirrorV(Grid g) {
    std::reverse(g.begin(), g.end());
    return g;
}

// Every user rotation and mirror over every stream orientation: the stream's
// turns and flip come first, the user's rotation and mirror apply to the
// result. A 4 x 2 picture of blocks with their own grey levels shows each
// block where the same operations put it on the grid.
TEST_F(DrawPass, RotationAndMirrorTables) {
    constexpr int kBlock = 8, kShownBlock = 16;
    auto code = [](int block) { return 40 + 24 * block; };
    auto frame = outtest::makeFrame(
        kNV12, 4 * kBlock, 2 * kBlock, [&](int x, int y) { return code(y / kBlock * 4 + x / kBlock); },
        [](int, int, int) { return 128; });
    ASSERT_TRUE(frame.buffer);
    const Grid picture = {{0, 1, 2, 3}, {4, 5, 6, 7}};

    for (int turns = 0; turns < 4; ++turns)
        for (int hflip = 0; hflip < 2; ++hflip)
            for (int rotation = 0; rotation < 4; ++rotation)
                for (int mirror = 0; mirror < 3; ++mirror) {
                    Grid want = picture;
                    for (int i = 0; i < turns; ++i) want = turnCCW(want);
                    if (hflip) want = mirrorH(want);
                    for (int i = 0; i < rotation; ++i) want = turnCCW(want);
                    if (mirror == 1) want = mirrorH(want);
                    if (mirror == 2) want = mirrorV(want);
                    const int rows = static_cast<int>(want.size()), cols = static_cast<int>(want[0].size());

                    r->resetPictureTransform();
                    r->setStreamOrientationTurns(turns, hflip != 0);
                    r->setRotation(90 * rotation);
                    r->setMirror(mirror);
                    r->setViewportPixelSize(cols * kShownBlock, rows * kShownBlock);
                    auto image = drawInline(frame.buffer);
                    ASSERT_TRUE(image);
                    ASSERT_EQ(image->width, cols * kShownBlock);
                    for (int br = 0; br < rows; ++br)
                        for (int bc = 0; bc < cols; ++bc) {
                            const int v = red(*image, bc * kShownBlock + kShownBlock / 2,
                                              br * kShownBlock + kShownBlock / 2);
                            EXPECT_NEAR(v, shown(code(want[br][bc])), 3)
                                << "stream turns " << turns << " hflip " << hflip << ", rotation " << rotation
                                << " mirror " << mirror << ", block row " << br << " col " << bc;
                        }
                }
}

// A 16:9 picture with darker edge columns, in fit and fill mode, cropped and
// with a forced aspect on a quarter-turned stream.
TEST_F(DrawPass, AspectAndCrop) {
    constexpr int kBright = 200, kEdge = 100;
    auto frame = outtest::makeFrame(
        kNV12, 64, 36, [](int x, int) { return x < 8 || x >= 56 ? kEdge : kBright; },
        [](int, int, int) { return 128; });
    ASSERT_TRUE(frame.buffer);
    struct Point {
        int x, y, code;  // code -1: black
    };
    struct Case {
        const char* name;
        int viewW, viewH, aspectMode, turns;
        float forced, crop;
        std::vector<Point> points;
    };
    const Case cases[] = {
        {"fit leaves bars at top and bottom", 64, 48, 0, 0, 0, 0,
         {{32, 2, -1}, {32, 24, kBright}, {32, 45, -1}, {2, 24, kEdge}, {61, 24, kEdge}}},
        {"fill crops the sides", 64, 48, 4, 0, 0, 0, {{32, 2, kBright}, {32, 45, kBright}, {2, 24, kBright}}},
        {"square crop keeps the centre", 64, 48, 0, 0, 0, 1,
         {{4, 24, -1}, {11, 24, kBright}, {52, 24, kBright}, {60, 24, -1}, {32, 2, kBright}}},
        {"quarter turn with a forced 9:16 is portrait", 64, 64, 0, 1, 9.0f / 16, 0,
         {{6, 32, -1}, {32, 32, kBright}, {57, 32, -1}, {32, 2, kEdge}}},
    };
    for (const auto& c : cases) {
        r->resetPictureTransform();
        r->setAspectMode(c.aspectMode);
        r->setStreamOrientationTurns(c.turns, false);
        r->setForcedAspect(c.forced);
        r->setCropAspect(c.crop);
        r->setViewportPixelSize(c.viewW, c.viewH);
        auto image = drawInline(frame.buffer);
        ASSERT_TRUE(image);
        for (const auto& p : c.points)
            EXPECT_NEAR(red(*image, p.x, p.y), p.code < 0 ? 0 : shown(p.code), 4)
                << c.name << " at " << p.x << "," << p.y;
    }
}

platform::PixelBufferRef grey(int code) {
    return outtest::makeFrame(kNV12, 64, 36, [code](int, int) { return code; }, [](int, int, int) { return 128; })
        .buffer;
}

// A frame is drawn with the subtitle overlay current when it was submitted,
// even when the overlay changed before the draw.
TEST_F(DrawPass, SubtitleOverlayTravelsWithItsFrame) {
    r->setViewportPixelSize(64, 36);
    auto white = outtest::device()->newTexture(
        platform::gpu::TextureDescriptor::texture2D(platform::gpu::PixelFormat::BGRA8Unorm, 8, 8));
    ASSERT_TRUE(white);
    const std::vector<std::uint8_t> opaque(8 * 8 * 4, 255);
    ASSERT_TRUE(white->replaceRegion(platform::gpu::Region::make2D(0, 0, 8, 8), opaque.data(), 32));
    r->setSubtitleTexture(white);
    r->setSubtitleRect({4, 4, 8, 8});
    r->setSubmitsSuspended(true);
    ASSERT_TRUE(r->renderPixelBuffer(grey(60)));
    r->setSubtitleTexture(nullptr);
    r->setSubmitsSuspended(false);
    r->kickSubmitDrain();
    ASSERT_TRUE(loop.runUntil([&] { return presenter.count() == 1; }, 10s));
    auto image = presenter.lastImage();
    EXPECT_GT(red(*image, 8, 8), 250);            // inside the overlay
    EXPECT_NEAR(red(*image, 32, 20), shown(60), 3);  // the picture elsewhere
    EXPECT_EQ(r->lastDrawUniforms().uvals[qx::kUSubtitleBound], 1.0f);

    image = drawInline(grey(60));  // drawn after the overlay went
    EXPECT_NEAR(red(*image, 8, 8), shown(60), 3);
}

// Ending a session: a waiting frame of the old session is never presented,
// the window is cleared to black, a draw of an old epoch is stale.
TEST_F(DrawPass, SessionEndClearsToBlack) {
    r->setViewportPixelSize(64, 36);
    ASSERT_TRUE(r->renderPixelBuffer(grey(200)));
    ASSERT_TRUE(loop.runUntil([&] { return presenter.count() == 1; }, 10s));
    EXPECT_NEAR(red(*presenter.lastImage(), 32, 18), shown(200), 3);
    EXPECT_EQ(r->committedFrameCount(), 1u);

    const std::uint64_t oldEpoch = r->submitSessionEpoch();
    r->setSubmitsSuspended(true);
    ASSERT_TRUE(r->renderPixelBuffer(grey(150)));  // waits
    r->discardPendingSubmits();
    r->clearToBlack();  // drawn although suspended
    ASSERT_TRUE(loop.runUntil([&] { return presenter.count() == 2; }, 10s));
    auto image = presenter.lastImage();
    int brightest = 0;
    for (std::size_t i = 0; i < image->pixels.size(); i += 4) brightest = std::max<int>(brightest, image->pixels[i]);
    EXPECT_EQ(brightest, 0);

    r->setSubmitsSuspended(false);
    r->kickSubmitDrain();
    ASSERT_TRUE(mailboxIdle());
    EXPECT_EQ(presenter.count(), 2u);
    EXPECT_EQ(r->committedFrameCount(), 1u);
    EXPECT_EQ(r->renderPixelBufferOutcome(grey(150), {}, oldEpoch, false), DrawOutcome::stale);
    EXPECT_TRUE(r->clearToBlackInline());
}

// The window is resized while a draw waits for a drawable: the frame is drawn
// again at once, at the new size.
TEST_F(DrawPass, ResizeWhileWaitingForADrawable) {
    r->setViewportPixelSize(64, 36);
    std::vector<std::shared_ptr<platform::gpu::Drawable>> held;
    for (int i = 0; i < layer->maximumDrawableCount(); ++i) held.push_back(layer->nextDrawable());
    ASSERT_TRUE(r->renderPixelBuffer(grey(200)));
    std::this_thread::sleep_for(20ms);  // lets the draw reach its wait; either order ends the same
    r->setViewportPixelSize(48, 27);
    held.clear();
    ASSERT_TRUE(loop.runUntil([&] { return presenter.count() == 1 && !r->submitMailbox()->state().drainScheduled; },
                              20s));
    auto image = presenter.lastImage();
    EXPECT_EQ(image->width, 48);
    EXPECT_EQ(image->height, 27);
    EXPECT_NEAR(red(*image, 24, 13), shown(200), 3);
}

// With SDR boost on an EDR screen the first boosted frame carries the full
// target headroom; turning boost off resets it.
TEST_F(DrawPass, BoostHeadroomReachesTheUniforms) {
    layer->setEdrHeadroom(2.0, 4.0);
    r->updateOutputModeWithMaxEDR(2.0, 4.0);
    r->setViewportPixelSize(64, 36);
    r->setSDRBoostEnabled(true);
    loop.runFor(20ms);
    ASSERT_EQ(r->snapshot().outputMode, 1);
    auto image = drawInline(grey(120));
    EXPECT_EQ(image->pixelFormat, platform::gpu::PixelFormat::RGBA16Float);
    EXPECT_FLOAT_EQ(r->lastDrawUniforms().uvals[qx::kUBoostHeadroom], 1.7f);
    r->setSDRBoostEnabled(false);
    loop.runFor(20ms);
    drawInline(grey(120));
    EXPECT_EQ(r->lastDrawUniforms().uvals[qx::kUBoostHeadroom], 0.0f);
}

TEST_F(DrawPass, OnePlaneFramesAreNotDrawn) {
    platform::PixelBufferRef bgra;
    ASSERT_EQ(platform::PixelBuffer::create(16, 16, platform::kCVPixelFormatType_32BGRA, nullptr, &bgra),
              platform::kCVReturnSuccess);
    EXPECT_EQ(r->renderPixelBufferOutcome(bgra, {}, r->submitSessionEpoch(), false), DrawOutcome::failed);
    EXPECT_EQ(r->hardRenderFailureCount(), 1u);
    EXPECT_EQ(presenter.count(), 0u);
    EXPECT_FALSE(r->renderPixelBuffer(nullptr));
}

// 10-bit frames of both layouts show the same grey as their 8-bit equivalent.
TEST_F(DrawPass, TenBitLayouts) {
    platform::qxRegisterPlanarPixelFormats();
    r->setViewportPixelSize(64, 36);
    for (platform::OSType format : {platform::kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, platform::kPlanar16VideoRange}) {
        auto f = outtest::makeFrame(format, 64, 36, [](int, int) { return 4 * 150; }, [](int, int, int) { return 512; });
        ASSERT_TRUE(f.buffer);
        auto image = drawInline(f.buffer);
        EXPECT_NEAR(red(*image, 32, 18), shown(150), 3) << platform::fourCCString(format);
        EXPECT_EQ(r->snapshot().bits, 10);
    }
}

// The split comparison of frame interpolation: a generated frame has two
// planes, the real frame beside it may have three; the real frame is then
// compared through its bi-planar copy. A compare frame of another size or
// layout shows no split.
TEST_F(DrawPass, SplitComparisonOfThreePlaneRealFrames) {
    platform::qxRegisterPlanarPixelFormats();
    r->setViewportPixelSize(64, 36);
    r->setCompareSplitEnabled(true);
    struct Case {
        const char* name;
        platform::OSType current, compare;
        int compareWidth;
        bool split;
    };
    const Case cases[] = {
        {"8-bit three planes", kNV12, platform::kCVPixelFormatType_420YpCbCr8Planar, 64, true},
        {"16-bit three planes", platform::kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange,
         platform::kPlanar16VideoRange, 64, true},
        {"same layout", kNV12, kNV12, 64, true},
        {"another size", kNV12, platform::kCVPixelFormatType_420YpCbCr8Planar, 32, false},
        {"another depth", kNV12, platform::kPlanar16VideoRange, 64, false},
    };
    for (const Case& c : cases) {
        const int scale = c.compare == platform::kPlanar16VideoRange ? 4 : 1;
        const int currentScale = c.current == kNV12 ? 1 : 4;
        auto compare = outtest::makeFrame(
            c.compare, c.compareWidth, 36, [&](int, int) { return scale * 60; },
            [&](int, int, int) { return scale * 128; });
        auto current = outtest::makeFrame(
            c.current, 64, 36, [&](int, int) { return currentScale * 200; },
            [&](int, int, int) { return currentScale * 128; });
        ASSERT_TRUE(compare.buffer && current.buffer) << c.name;
        r->setCompareBuffer(compare.buffer);
        auto image = drawInline(current.buffer);
        ASSERT_TRUE(image) << c.name;
        EXPECT_NEAR(red(*image, 56, 18), shown(200), 3) << c.name << ": the current frame on the right";
        EXPECT_NEAR(red(*image, 8, 18), c.split ? shown(60) : shown(200), 3) << c.name << ": left half";
        // Drawn again with the same compare frame (its copy is kept), then without one.
        if (c.split) {
            image = drawInline(current.buffer);
            EXPECT_NEAR(red(*image, 8, 18), shown(60), 3) << c.name << ": drawn again";
        }
        r->setCompareBuffer(nullptr);
        image = drawInline(current.buffer);
        EXPECT_NEAR(red(*image, 8, 18), shown(200), 3) << c.name << ": no compare frame";
    }
}

// The Dolby Vision pipeline cannot be built: the frame waits for transitions
// that never make it drawable. The mailbox parks after the limit with one
// report instead of looping, new frames do not restart the loop, and once
// the pipeline can be built a kick draws the waiting frame.
TEST_F(DrawPass, UnbuildablePipelineParksTheMailboxOnce) {
    auto& pipelines = qx::VideoPipelines::shared();
    pipelines.failDoviPipelinesForTesting(true);
    r->submitMailbox()->setLimits({5, 1ms});
    r->setViewportPixelSize(64, 36);
    r->setDoviIPT(true);
    loop.runFor(20ms);
    ASSERT_FALSE(r->snapshot().doviPipeline);

    ASSERT_TRUE(r->renderPixelBuffer(grey(120)));
    ASSERT_TRUE(loop.runUntil([&] { return r->submitMailbox()->state().parked; }, 20s));
    EXPECT_EQ(r->submitMailbox()->state().parkReports, 1u);
    ASSERT_TRUE(r->renderPixelBuffer(grey(130)));
    loop.runFor(50ms);
    auto s = r->submitMailbox()->state();
    EXPECT_TRUE(s.parked);
    EXPECT_TRUE(s.framePending);
    EXPECT_EQ(s.parkReports, 1u);
    EXPECT_EQ(presenter.count(), 0u);

    pipelines.failDoviPipelinesForTesting(false);
    r->kickSubmitDrain();
    ASSERT_TRUE(loop.runUntil([&] { return r->committedFrameCount() == 1; }, 20s));
    EXPECT_TRUE(r->snapshot().doviPipeline);
}

// A frame of a Dolby Vision IPT stream that carries no parameter block is
// drawn with the stream's default IPT matrices: a mid grey shows as grey,
// not as the black a zero block gives.
TEST_F(DrawPass, IptStreamFrameWithoutItsBlockDrawsWithTheDefaultBlock) {
    r->setViewportPixelSize(64, 36);
    r->setDoviIPT(true);
    ASSERT_TRUE(loop.runUntil([&] { return static_cast<bool>(r->snapshot().doviPipeline); }, 20s));
    auto f = outtest::makeFrame(
        platform::kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, 64, 36, [](int, int) { return 600; },
        [](int, int, int) { return 512; });
    ASSERT_TRUE(f.buffer);
    auto image = drawInline(f.buffer);
    ASSERT_TRUE(image);
    const std::size_t at = 18 * image->bytesPerRow + 32 * 4;
    const int rgb[3] = {image->pixels[at], image->pixels[at + 1], image->pixels[at + 2]};
    EXPECT_GT(rgb[0], 60);
    EXPECT_NEAR(rgb[0], rgb[1], 2);
    EXPECT_NEAR(rgb[1], rgb[2], 2);
}

// Submissions from other threads while the main thread switches output modes
// (releasing and rebuilding the pipelines) never read a pipeline being
// released; the last frame is drawn in the final mode.
TEST_F(DrawPass, SubmitsRaceOutputModeSwitches) {
    layer->setEdrHeadroom(2.0, 4.0);
    r->updateOutputModeWithMaxEDR(2.0, 4.0);
    r->setViewportPixelSize(64, 36);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, f = grey(100 + t)] {
            while (!stop.load()) {
                r->renderPixelBuffer(f);
                std::this_thread::sleep_for(1ms);
            }
        });
    for (int i = 0; i < 10; ++i) {
        r->setSDRBoostEnabled(i % 2 == 0);
        loop.runFor(10ms);
    }
    stop = true;
    for (auto& t : threads) t.join();
    const auto before = presenter.count();
    ASSERT_TRUE(r->renderPixelBuffer(grey(100)));
    ASSERT_TRUE(loop.runUntil([&] { return presenter.count() > before && !r->submitMailbox()->state().drainScheduled; },
                              20s));
    EXPECT_EQ(r->snapshot().outputMode, 0);
    EXPECT_GT(r->committedFrameCount(), 0u);
}

// ------------------------------------------------------------ Dolby Vision frames

constexpr platform::OSType kP010 = platform::kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange;

// A 64 x 36 10-bit frame of one luma code carrying `block` (its first
// `bytes` bytes) and the given flags and enhancement layer.
struct DoviFrameMaking {
    const qx::DoviUniforms* block = nullptr;
    std::size_t bytes = sizeof(qx::DoviUniforms);
    bool reconstructed = false, missingFlag = false;
    const platform::PixelBufferRef* enhancement = nullptr;
    int luma = 600;
};
platform::PixelBufferRef doviFrame(const DoviFrameMaking& made) {
    auto f = outtest::makeFrame(kP010, 64, 36, [&](int, int) { return made.luma; }, [](int, int, int) { return 512; });
    if (!f.buffer) return nullptr;
    auto& att = f.buffer->attachments();
    constexpr auto keep = platform::AttachmentMode::ShouldPropagate;
    if (made.block) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(made.block->v);
        att.set(qx::kDoviMetadataAttachmentKey, platform::makeAttachmentBytes({p, p + made.bytes}), keep);
    }
    if (made.reconstructed) att.set(qx::kDoviReconstructedAttachmentKey, true, keep);
    if (made.missingFlag) att.set(qx::kDoviMissingEnhancementAttachmentKey, true, keep);
    if (made.enhancement) att.set(qx::kDoviEnhancementAttachmentKey, *made.enhancement, keep);
    return f.buffer;
}

// An enhancement layer of the given format and size with its chroma siting
// (top field; bottom field when given).
platform::PixelBufferRef enhancementLayer(platform::OSType format, int w, int h, const char* top = nullptr,
                                          const char* bottom = nullptr) {
    platform::PixelBufferRef b;
    if (platform::PixelBuffer::create(w, h, format, nullptr, &b) != platform::kCVReturnSuccess) return nullptr;
    constexpr auto keep = platform::AttachmentMode::ShouldPropagate;
    if (top) b->attachments().set(platform::kCVImageBufferChromaLocationTopFieldKey, std::string(top), keep);
    if (bottom) b->attachments().set(platform::kCVImageBufferChromaLocationBottomFieldKey, std::string(bottom), keep);
    return b;
}

class DoviDrawPass : public DrawPass {
protected:
    void SetUp() override {
        DrawPass::SetUp();
        r->setViewportPixelSize(64, 36);
        r->setDoviMappingEnabled(true);
        r->synchronizeOutputModeWithCompletion([](bool) {});
        ASSERT_TRUE(loop.runUntil([&] { return static_cast<bool>(r->snapshot().doviPipeline); }, 20s));
    }
    // Submits through the mailbox (a frame may wait for its output mode) and
    // waits until it was committed.
    bool present(const platform::PixelBufferRef& frame) {
        const auto before = r->committedFrameCount();
        const auto shown = presenter.count();
        return frame && r->renderPixelBuffer(frame) &&
               loop.runUntil([&] { return r->committedFrameCount() > before; }, 60s) && mailboxIdle() &&
               presenter.waitForCount(shown + 1, 60'000'000);
    }
    std::string status() const { return r->doviProcessingDescription().value_or("(none)"); }
    static std::string text(const char* key) { return platform::localizedString(key); }
};

// What the renderer says about each frame it committed: the block's size and
// validity, the enhancement layer's presence and format, the reconstructed
// flag, the decoder's missing-layer flag and the trims chosen.
TEST_F(DoviDrawPass, StatusAfterEachCommittedFrame) {
    using namespace qx::dovi_gpu;
    const qx::DoviUniforms plain = outtest::iptBlock();
    qx::DoviUniforms level1 = plain;
    level1.v[HasLevel1] = 1;
    qx::DoviUniforms noTarget = level1;
    noTarget.v[TrimCount] = 0.5f;  // not a whole count: no trim can be chosen
    qx::DoviUniforms invalid = plain;
    invalid.v[Valid] = 0;
    qx::DoviUniforms dual = plain;
    outtest::setEnhancement(dual, true, 0.5f);
    const auto el10 = enhancementLayer(kP010, 32, 18);
    const auto bgra = enhancementLayer(platform::kCVPixelFormatType_32BGRA, 32, 18);
    const auto threePlanes = enhancementLayer(platform::kPlanar16VideoRange, 32, 18);
    ASSERT_TRUE(el10 && bgra && threePlanes);

    EXPECT_EQ(status(), text("dovi.status.pending"));
    struct Case {
        const char* name;
        DoviFrameMaking frame;
        std::string want;
    };
    const Case cases[] = {
        {"3964-byte block", {.block = &plain, .bytes = sizeof(qx::DoviUniforms) - 4}, text("dovi.status.base")},
        {"block marked invalid", {.block = &invalid}, text("dovi.status.base")},
        {"no metadata", {.block = nullptr}, text("dovi.status.base")},
        {"decoder says the layer is missing", {.missingFlag = true}, text("dovi.status.missingEL")},
        {"metadata", {.block = &plain}, "BL + RPU"},
        {"level 1", {.block = &level1}, "BL + RPU \u00b7 L1"},
        {"no trim fits", {.block = &noTarget}, "BL + RPU \u00b7 " + text("dovi.status.unavailableTarget")},
        {"BGRA enhancement layer", {.block = &dual, .enhancement = &bgra}, text("dovi.status.missingEL")},
        {"three-plane enhancement layer", {.block = &dual, .enhancement = &threePlanes}, text("dovi.status.missingEL")},
        {"no enhancement layer", {.block = &dual}, text("dovi.status.missingEL")},
        {"10-bit enhancement layer", {.block = &dual, .enhancement = &el10}, "BL + EL + RPU"},
        {"reconstructed", {.block = &dual, .reconstructed = true}, "BL + EL + RPU"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(present(doviFrame(c.frame))) << c.name;
        EXPECT_EQ(status(), c.want) << c.name;
    }

    // The reconstructed frame was bound with its flag and without the
    // layer's slots; the 10-bit layer before it set them.
    qx::DoviUniforms bound = r->lastDrawDoviBlock();
    EXPECT_EQ(bound.v[Reconstructed], 1.0f);
    EXPECT_EQ(bound.v[EnhancementTenBit], 0.0f);
    EXPECT_EQ(bound.v[ElLumaOffsetX], 0.0f);

    // A new session reads as pending until its first frame is committed.
    r->discardPendingSubmits();
    EXPECT_EQ(status(), text("dovi.status.pending"));
    ASSERT_TRUE(present(doviFrame({.block = &level1})));
    EXPECT_EQ(status(), "BL + RPU \u00b7 L1");
    r->setDoviMappingEnabled(true);
    EXPECT_EQ(status(), text("dovi.status.pending"));

    // An IPT stream's frame without a block gets the fixed one.
    r->setDoviIPT(true);
    ASSERT_TRUE(present(doviFrame({.block = nullptr})));
    EXPECT_EQ(status(), text("dovi.status.fixed"));
    EXPECT_NEAR(r->lastDrawDoviBlock().v[MaxPq], 0.902564f, 1e-4f);

    r->setDoviMappingEnabled(false);
    EXPECT_FALSE(r->doviProcessingDescription());
}

// The enhancement layer's sampling offsets in the block bound for the draw:
// a layer of half the base width is sampled at the base layer's sample
// centres, its chroma moved by a siting both fields agree on.
TEST_F(DoviDrawPass, EnhancementSamplingOffsets) {
    using namespace qx::dovi_gpu;
    qx::DoviUniforms dual = outtest::iptBlock();
    outtest::setEnhancement(dual, false, 0.5f);
    constexpr float W = 64, w = 32, h = 18;
    struct Case {
        int width, height;
        const char *top, *bottom;
        float luma, chromaX, chromaY;
    };
    const Case cases[] = {
        {32, 18, "Left", nullptr, 0.5f / W, 0.5f / W + 0.5f / w, 0},
        {32, 18, "Left", "Left", 0.5f / W, 0.5f / W + 0.5f / w, 0},
        {32, 18, "TopLeft", nullptr, 0.5f / W, 0.5f / W + 0.5f / w, 0.5f / h},
        {32, 18, "Bottom", nullptr, 0.5f / W, 0.5f / W, -0.5f / h},
        {32, 18, "Center", nullptr, 0.5f / W, 0.5f / W, 0},
        {32, 18, "Left", "Top", 0.5f / W, 0.5f / W, 0},   // the fields disagree
        {32, 18, nullptr, nullptr, 0.5f / W, 0.5f / W, 0},
        {64, 36, "Left", nullptr, 0, 0, 0},                // full size: no offsets
    };
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.width) + " " + (c.top ? c.top : "-") + "/" +
                                 (c.bottom ? c.bottom : "-");
        auto el = enhancementLayer(platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, c.width, c.height,
                                   c.top, c.bottom);
        ASSERT_TRUE(present(doviFrame({.block = &dual, .enhancement = &el}))) << name;
        const qx::DoviUniforms bound = r->lastDrawDoviBlock();
        EXPECT_FLOAT_EQ(bound.v[ElLumaOffsetX], c.luma) << name;
        EXPECT_EQ(bound.v[ElLumaOffsetY], 0.0f) << name;
        EXPECT_FLOAT_EQ(bound.v[ElChromaOffsetX], c.chromaX) << name;
        EXPECT_FLOAT_EQ(bound.v[ElChromaOffsetY], c.chromaY) << name;
        EXPECT_EQ(bound.v[EnhancementTenBit], 0.0f) << name;
        EXPECT_EQ(bound.v[Reconstructed], 0.0f) << name;
        // Prepared for the frame: the block's one-pixel right offset became a bound.
        EXPECT_FLOAT_EQ(bound.v[ActiveRight], 63.0f / 64.0f) << name;
    }
}

// The split view of a Dolby Vision frame: a compare frame with the same block
// is drawn in the left half through its own copy; one with another block, or
// a block beside a frame without one, is not shown at all.
TEST_F(DoviDrawPass, CompareFrameNeedsTheSameBlock) {
    const qx::DoviUniforms block = outtest::iptBlock();
    qx::DoviUniforms other = block;
    other.v[qx::dovi_gpu::MaxPq] = 0.5f;
    r->setCompareSplitEnabled(true);
    auto leftRight = [&](const qx::DoviUniforms* compareBlock) {
        r->setCompareBuffer(doviFrame({.block = compareBlock, .luma = 200}));
        EXPECT_TRUE(present(doviFrame({.block = &block})));
        auto image = presenter.lastImage();
        return image ? std::pair{red(*image, 8, 18), red(*image, 56, 18)} : std::pair{-1, -1};
    };
    const auto same = leftRight(&block);
    EXPECT_LT(same.first + 20, same.second) << "the darker compare frame shows on the left";
    const auto differs = leftRight(&other);
    EXPECT_NEAR(differs.first, differs.second, 2) << "no split with another block";
    EXPECT_NEAR(differs.second, same.second, 2);
    const auto none = leftRight(nullptr);
    EXPECT_NEAR(none.first, none.second, 2) << "no split with a compare frame without a block";

    // The current frame without a block: a compare frame with one stays out,
    // a plain one splits.
    auto plainBeside = [&](const qx::DoviUniforms* compareBlock) {
        r->setCompareBuffer(doviFrame({.block = compareBlock, .luma = 200}));
        EXPECT_TRUE(present(doviFrame({.block = nullptr})));
        auto image = presenter.lastImage();
        return image ? std::pair{red(*image, 8, 18), red(*image, 56, 18)} : std::pair{-1, -1};
    };
    const auto blockBesidePlain = plainBeside(&block);
    EXPECT_NEAR(blockBesidePlain.first, blockBesidePlain.second, 2) << "no split with the current block absent";
    const auto plainBesidePlain = plainBeside(nullptr);
    EXPECT_LT(plainBesidePlain.first + 20, plainBesidePlain.second) << "two plain frames split";
}

// The block is prepared for the output it is drawn in: SDR output picks the
// 100-nit trim exactly, EDR output interpolates for the display's peak.
TEST_F(DoviDrawPass, TrimsFollowTheOutput) {
    using namespace qx::dovi_gpu;
    auto pq = [](double nits) {
        const double y = std::pow(nits / 10000.0, 0.1593017578125);
        return static_cast<float>(std::pow((0.8359375 + 18.8515625 * y) / (1.0 + 18.6875 * y), 78.84375));
    };
    qx::DoviReshape rec;
    rec.valid = true;
    rec.hasLevel1 = true;
    rec.trimCount = 2;
    rec.trims[0].targetMaxPq = pq(100);
    rec.trims[0].slope = 1.2f;
    rec.trims[1].targetMaxPq = pq(1000);
    rec.trims[1].slope = 0.8f;
    qx::DoviUniforms block{};
    qx::doviToGpuFloats(rec, block.v);

    ASSERT_TRUE(present(doviFrame({.block = &block})));
    EXPECT_EQ(r->snapshot().outputMode, QXMetalRenderer::kOutputSDR);
    EXPECT_EQ(status(), "BL + RPU \u00b7 L1 + L2");
    qx::DoviUniforms bound = r->lastDrawDoviBlock();
    EXPECT_EQ(bound.v[TrimEnabled], 1.0f);
    EXPECT_FLOAT_EQ(bound.v[TrimSlope], 1.2f);

    layer->setEdrHeadroom(4.0, 4.0);
    r->updateOutputModeWithMaxEDR(4.0, 4.0);
    ASSERT_TRUE(present(doviFrame({.block = &block})));
    EXPECT_EQ(r->snapshot().outputMode, QXMetalRenderer::kOutputEDR);
    EXPECT_EQ(status(), "BL + RPU \u00b7 L1 + L2");
    bound = r->lastDrawDoviBlock();
    EXPECT_EQ(bound.v[TrimEnabled], 1.0f);
    EXPECT_LT(bound.v[TrimSlope], 1.19f);
    EXPECT_GT(bound.v[TrimSlope], 0.81f);
}

}  // namespace

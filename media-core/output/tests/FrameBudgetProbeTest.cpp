// The motion probe's summary: hand-filled block records (motion, stills,
// unmatched blocks, level changes, flat pictures) and the benefit curve, then
// real pictures through the downsampling and block-match kernels on llvmpipe.
#include "RenderSupport.hpp"

#include "output/QXFrameBudgetMetal.hpp"
#include "output/QXFrameBudgetProbeSummary.hpp"

#include "platform/PixelFormat.hpp"

#include <cmath>
#include <functional>
#include <vector>

namespace {

using namespace platform;
using qx::QXBudgetProbeSummary;

// The defaults describe a clearly moving block: textured, two probe pixels to the right, a match
// ten times better than standing still, and no change of level. A case overrides only the fields
// it is about.
struct Block {
    float residual = 0.01f, still = 0.1f, dx = 2.0f, dy = 0.0f, texture = 0.1f, levelA = 0.5f, levelB = 0.5f;
};

std::vector<float> records(std::uint32_t bx, std::uint32_t by, const std::function<Block(std::uint32_t, std::uint32_t)>& at) {
    std::vector<float> out;
    for (std::uint32_t y = 0; y < by; ++y) {
        for (std::uint32_t x = 0; x < bx; ++x) {
            const Block b = at(x, y);
            // The field order has to stay that of the block-match kernel's records, eight floats
            // with the last one unused, because the summary reads both in the same way.
            out.insert(out.end(), {b.residual, b.still, b.dx, b.dy, b.texture, b.levelA, b.levelB, 0.0f});
        }
    }
    return out;
}

TEST(FrameBudgetProbe, BenefitFollowsTheMedianMotion) {
    struct Case {
        float motion, benefit;
    };
    // The samples trace the curve: zero up to 0.75, a straight rise to 1 at 5, where 2.875 gives
    // 2.125/4.25 = 0.5, level to 28, then a fall to 0.3 at 70, where 49 lies halfway at 0.65. It
    // holds 0.3 up to 96, and 97 is already zero.
    for (const Case c : {Case{0.5f, 0.0f}, Case{0.75f, 0.0f}, Case{2.875f, 0.5f}, Case{5.0f, 1.0f},
                         Case{16.0f, 1.0f}, Case{28.0f, 1.0f}, Case{49.0f, 0.65f}, Case{70.0f, 0.3f},
                         Case{96.0f, 0.3f}, Case{97.0f, 0.0f}}) {
        EXPECT_NEAR(qx::budgetMotionBenefit(c.motion), c.benefit, 1e-6f) << c.motion;
    }
}

// 4 x 4 blocks at factor 8 on a 1920-wide picture (8 pixels per probe pixel).
TEST(FrameBudgetProbe, SummaryOfHandFilledBlocks) {
    struct Case {
        const char* name;
        std::function<Block(std::uint32_t, std::uint32_t)> at;
        float score;
        bool cut;
        float motion;
    };
    // The expected scores behave as a product of moving share, coherence and benefit, with a cut
    // forcing score and motion to zero. A level jump counts only with texture: 0.5 to 0.8 is a
    // cut, while the flat case goes from 0.5 to 0.9 without one.
    const std::vector<Case> cases = {
        {"2 probe px of motion: 16 px, benefit 1", [](auto, auto) { return Block{}; }, 1.0f, false, 16.0f},
        {"still", [](auto, auto) { return Block{.dx = 0.0f}; }, 0.0f, false, 0.0f},
        {"best match no better than standing still", [](auto, auto) { return Block{.still = 0.015f}; }, 0.0f,
         false, 0.0f},
        {"half the textured blocks unmatched: no cut, half moving",
         [](std::uint32_t, std::uint32_t y) { return y < 2 ? Block{} : Block{.residual = 0.1f}; }, 0.5f, false,
         16.0f},
        {"more than half unmatched: a cut",
         [](std::uint32_t x, std::uint32_t y) {
             // Leaves 7 blocks matched and 9 of 16 unmatched, one more than the half that the case
             // above still accepts.
             return y < 2 && !(x == 0 && y == 1) ? Block{} : Block{.residual = 0.1f};
         },
         0.0f, true, 0.0f},
        {"the level changes by more than a quarter: a cut", [](auto, auto) { return Block{.levelB = 0.8f}; }, 0.0f,
         true, 0.0f},
        {"flat: nothing to interpolate and no cut", [](auto, auto) { return Block{.texture = 0.001f, .levelB = 0.9f}; },
         0.0f, false, 0.0f},
        {"neighbours disagree: coherence halves the score",
         [](std::uint32_t x, std::uint32_t y) { return Block{.dx = (x + y) % 2 ? 2.0f : -2.0f}; }, 0.5f, false,
         16.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = records(4, 4, c.at);
        // Factor 8 at width 1920 makes one probe pixel 8 picture pixels, so dx = 2 is reported as
        // a motion of 16.
        const QXBudgetProbeSummary s = qx::summarizeBudgetBlockRecords(r.data(), 4, 4, 8, 1920);
        EXPECT_TRUE(s.valid);
        EXPECT_NEAR(s.score, c.score, 1e-6f);
        EXPECT_EQ(s.cut, c.cut);
        EXPECT_NEAR(s.motion, c.motion, 1e-5f);
    }
    // With no blocks the null pointer is acceptable, and the result counts as valid but empty,
    // unlike the too-small buffer at the end of the last test.
    const QXBudgetProbeSummary none = qx::summarizeBudgetBlockRecords(nullptr, 0, 0, 8, 1920);
    EXPECT_TRUE(none.valid);
    EXPECT_EQ(none.score, 0.0f);
    EXPECT_EQ(none.textured, 0u);
}

// Real pictures through both kernels: a textured picture moved 4 pixels
// (2 probe pixels at factor 2, 24 pixels of a 1920-wide picture), the same
// picture twice, and two unrelated pictures.
TEST(FrameBudgetProbe, KernelsAndSummaryScoreRealPictures) {
    constexpr int kW = 320, kH = 240;
    const OSType format = kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
    auto metal = qx::QXFrameBudgetMetal::create(outtest::device(), nullptr, kW, kH, format, nullptr);
    ASSERT_TRUE(metal);
    // The picture is 320 wide, so motion is scaled by 1920/320 = 6 to the reference width: 2 probe
    // pixels x factor 2 x 6 = 24.
    auto texture = [](int x, int y) {
        return static_cast<int>(128 + 60 * std::sin(x * 0.31) * std::cos(y * 0.23) + 30 * std::sin((x + 2 * y) * 0.11));
    };
    auto other = [](int x, int y) {
        return static_cast<int>(128 + 70 * std::cos(x * 0.17 + y * 0.41) * std::sin(y * 0.07 - x * 0.29));
    };
    auto flat = [](int, int, int) { return 128; };
    auto a = outtest::makeFrame(format, kW, kH, texture, flat);
    auto moved = outtest::makeFrame(format, kW, kH, [&](int x, int y) { return texture(x - 4, y); }, flat);
    auto cut = outtest::makeFrame(format, kW, kH, other, flat);

    // Runs one pair of pictures through both kernels with fresh textures and results, so no score
    // depends on an earlier call. The order of the arguments matters: the vectors lead from the
    // first picture to the second.
    auto score = [&](const PixelBufferRef& earlier, const PixelBufferRef& later) {
        auto pa = metal->newProbeTexture(), pb = metal->newProbeTexture();
        auto blocks = metal->newBlockResultBuffer();
        qx::QXBudgetOwners owners;
        auto cb = metal->commandQueue()->commandBuffer();
        EXPECT_TRUE(metal->encodeDownsampleOfFrame(earlier, pa, *cb, owners));
        EXPECT_TRUE(metal->encodeDownsampleOfFrame(later, pb, *cb, owners));
        metal->encodeBlockMatchFrom(pa, pb, blocks, *cb);
        // The summary reads the records on the CPU, so the GPU work has to be complete before it
        // is called.
        gputest::commitAndWait(cb);
        return metal->summarizeBlockResults(*blocks);
    };
    const QXBudgetProbeSummary motion = score(a.buffer, moved.buffer);
    EXPECT_TRUE(motion.valid);
    EXPECT_FALSE(motion.cut);
    EXPECT_NEAR(motion.motion, 24.0f, 1e-4f);
    // Lower bounds, since blocks at the border may find no true match. A motion of 24 lies on the
    // level part of the benefit curve, so the score depends on the other two values: 0.8 x 0.9 =
    // 0.72, just above the 0.7 asked for below.
    EXPECT_GT(motion.moving, 0.8f);
    EXPECT_GT(motion.coherence, 0.9f);
    EXPECT_GT(motion.score, 0.7f);

    const QXBudgetProbeSummary still = score(a.buffer, a.buffer);
    EXPECT_FALSE(still.cut);
    // Matching a picture with itself gives zero vectors, so the result is exactly zero and needs
    // no tolerance.
    EXPECT_EQ(still.moving, 0.0f);
    EXPECT_EQ(still.score, 0.0f);

    const QXBudgetProbeSummary scene = score(a.buffer, cut.buffer);
    EXPECT_TRUE(scene.cut) << "unmatched " << scene.unmatched << " residual " << scene.residual << " coherence "
                           << scene.coherence;
    EXPECT_EQ(scene.score, 0.0f);

    // 64 bytes hold two records of 32 bytes, but this converter has 40 x 30 = 1200 blocks. A
    // buffer that is too short must give an invalid summary.
    auto small = metal->device()->newBuffer(64);
    EXPECT_FALSE(metal->summarizeBlockResults(*small).valid);
}

}  // namespace

// The frame-rate-conversion processor on llvmpipe: midpoints of known
// motion against the truth and the plain blend, a still pair, refusals, and
// the scripted fake.
#include "GpuTestSupport.hpp"

#include "platform/FakeFrameProcessor.hpp"
#include "platform/FrameProcessor.hpp"
#include "platform/PixelFormat.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <vector>

namespace {

// These tests run the conversion on whatever device the machine has,
// software rasterizers included.
const bool kSoftwareRendererAllowed = [] { return ::setenv("BRIMLO_FRC_SOFTWARE_RENDERER", "1", 1) == 0; }();

using namespace platform;

// The session, the full-size buffers and the comparison loops share this size. The refusal test
// provokes InvalidParameters by halving the width alone.
constexpr int kW = 160, kH = 112;

// Value noise on a 5-pixel lattice, bilinearly smoothed: texture everywhere,
// with no period a block search could mistake.
float noise(float x, float y, unsigned seed) {
    // Hashes a lattice point to 0..1 with no stored state, so a shifted scene samples the very
    // same field. Negative indices wrap in the cast to unsigned, which is well defined.
    auto lattice = [seed](int i, int j) {
        unsigned h = static_cast<unsigned>(i) * 374761393u + static_cast<unsigned>(j) * 668265263u + seed * 2246822519u;
        h = (h ^ (h >> 13)) * 1274126177u;
        return static_cast<float>((h ^ (h >> 16)) & 0xffff) / 65535.0f;
    };
    const float fx = x / 5.0f, fy = y / 5.0f;
    // floor, not a plain cast, because shifted scenes sample negative coordinates: x = -6 gives fx
    // = -1.2, i = -2 and u = 0.8. Truncation would give i = -1 and a weight of -0.2.
    const int i = static_cast<int>(std::floor(fx)), j = static_cast<int>(std::floor(fy));
    const float u = fx - static_cast<float>(i), v = fy - static_cast<float>(j);
    const float a = lattice(i, j), b = lattice(i + 1, j), c = lattice(i, j + 1), d = lattice(i + 1, j + 1);
    return (a * (1 - u) + b * u) * (1 - v) + (c * (1 - u) + d * u) * v;
}

using Picture = std::function<std::array<float, 3>(int x, int y)>;

PixelBufferRef rgbaBuffer(const Picture& picture) {
    PixelBufferRef out;
    EXPECT_EQ(PixelBuffer::create(kW, kH, kCVPixelFormatType_64RGBAHalf, nullptr, &out), kCVReturnSuccess);
    // An empty picture asks for a destination: the buffer goes back with no pixel written here.
    if (!picture) return out;
    for (int y = 0; y < kH; ++y) {
        // The row start comes from bytesPerRow, which counts bytes, so padding after the kW * 8
        // bytes of pixels does no harm.
        auto* row = reinterpret_cast<std::uint16_t*>(out->baseAddress() + y * out->bytesPerRow());
        for (int x = 0; x < kW; ++x) {
            const auto c = picture(x, y);
            for (int k = 0; k < 3; ++k) row[x * 4 + k] = gputest::floatToHalf(c[static_cast<std::size_t>(k)]);
            row[x * 4 + 3] = gputest::floatToHalf(1.0f);
        }
    }
    return out;
}

// Reads one half of an RGBA half-float buffer, k = 3 being alpha. Neither the format nor the
// coordinates are checked.
float channel(const PixelBuffer& b, int x, int y, int k) {
    const auto* row = reinterpret_cast<const std::uint16_t*>(b.baseAddress() + y * b.bytesPerRow());
    return gputest::halfToFloat(row[x * 4 + k]);
}

// Sampling at x - dx moves the content right by dx. Since the picture is a function and not a
// bitmap, the true midpoint can be evaluated at fractional shifts without resampling. Red and blue
// follow one noise field in opposite directions, green a second one, and all three stay between
// 0.2 and 0.8.
Picture scene(float dx, float dy) {
    return [dx, dy](int x, int y) {
        const float fx = static_cast<float>(x) - dx, fy = static_cast<float>(y) - dy;
        const float n = noise(fx, fy, 1);
        return std::array<float, 3>{0.2f + 0.6f * n, 0.3f + 0.4f * noise(fx, fy, 2), 0.7f - 0.5f * n};
    };
}

// A textured square crossing a still textured background.
Picture crossing(float squareX) {
    return [squareX](int x, int y) {
        // The square's texture is sampled relative to squareX, so it travels with the square,
        // while the background uses fixed coordinates. The motion is purely horizontal, so y needs
        // no offset.
        const float fx = static_cast<float>(x), fy = static_cast<float>(y);
        const bool inside = fx >= squareX && fx < squareX + 40.0f && fy >= 36.0f && fy < 76.0f;
        const float n = inside ? noise(fx - squareX, fy, 7) : noise(fx, fy, 3);
        return std::array<float, 3>{inside ? 0.9f * n : 0.3f + 0.4f * n, inside ? 0.2f : 0.5f * n, 0.4f * n};
    };
}

class FrameProcessorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Asked for first, since this helper sets the program cache folder before it gets the
        // device.
        ASSERT_TRUE(gputest::device());
        processor_ = FrameProcessor::create();
        auto configuration = FrameRateConversionConfiguration::make(kW, kH, false, 1, 1);
        ASSERT_TRUE(configuration);
        Error error;
        ASSERT_TRUE(processor_->startSession(*configuration, &error)) << error.localizedDescription;
    }
    // GoogleTest runs this even when SetUp failed, so processor_ can still be null. A test that
    // has ended the session itself makes this a second endSession.
    void TearDown() override {
        if (processor_) processor_->endSession();
    }

    // One pair at phase 0.5; the error the completion saw (empty domain: none).
    Error process(const PixelBufferRef& a, const PixelBufferRef& b, const PixelBufferRef& out) {
        FrameRateConversionParameters parameters;
        parameters.sourceFrame = {a, MediaTime::make(0, 48000)};
        parameters.nextFrame = {b, MediaTime::make(2002, 48000)};
        parameters.interpolationPhase = {0.5f};
        // 1001 is phase 0.5 of the 2002 ticks between the two source frames.
        parameters.destinationFrames = {{out, MediaTime::make(1001, 48000)}};
        std::promise<Error> done;
        int calls = 0;
        processor_->processWithParameters(parameters, [&](const FrameRateConversionParameters&, const Error* error) {
            // Counted before the promise is fulfilled, so the waiting thread sees the new count
            // once the future is ready.
            ++calls;
            done.set_value(error ? *error : Error{});
        });
        Error result = done.get_future().get();
        EXPECT_EQ(calls, 1);
        return result;
    }

    // Mean absolute difference to the truth (all channels) over pixels at
    // least margin from the edges, optionally only where mask holds.
    static double meanError(const PixelBuffer& got, const Picture& truth, int margin,
                            const std::function<bool(int, int)>& mask = nullptr) {
        // n counts channel samples, three to a pixel, so the mean is in units of full scale and
        // callers multiply by 255 for code values. A mask that selects nothing gives 0.0, so it
        // has to hold somewhere inside the margin.
        double sum = 0.0;
        int n = 0;
        for (int y = margin; y < kH - margin; ++y) {
            for (int x = margin; x < kW - margin; ++x) {
                if (mask && !mask(x, y)) continue;
                const auto want = truth(x, y);
                for (int k = 0; k < 3; ++k) sum += std::fabs(channel(got, x, y, k) - want[static_cast<std::size_t>(k)]);
                n += 3;
            }
        }
        return n ? sum / n : 0.0;
    }

    static Picture plainBlend(const Picture& a, const Picture& b) {
        // Captures copies of both pictures, because the returned function outlives the arguments.
        return [a, b](int x, int y) {
            const auto p = a(x, y), q = b(x, y);
            return std::array<float, 3>{(p[0] + q[0]) / 2, (p[1] + q[1]) / 2, (p[2] + q[2]) / 2};
        };
    }

    std::shared_ptr<FrameProcessor> processor_;
};

TEST_F(FrameProcessorTest, TranslatedTextureLandsHalfWay) {
    // Odd shifts put the midpoint between pixels: -13 and 7 become -6.5 and 3.5. The largest half
    // shift is 10.5, so the margin of 16 leaves out edge pixels whose content lies outside one of
    // the two frames.
    for (const auto& [dx, dy] : {std::pair{6.0f, 4.0f}, std::pair{-13.0f, 7.0f}, std::pair{21.0f, -2.0f}}) {
        const Picture a = scene(0, 0), b = scene(dx, dy), truth = scene(dx / 2, dy / 2);
        auto out = rgbaBuffer(nullptr);
        ASSERT_EQ(process(rgbaBuffer(a), rgbaBuffer(b), out).domain, "");
        const double ours = meanError(*out, truth, 16);
        // The blend goes through a half-float buffer too, so both errors include the same
        // rounding.
        auto blend = rgbaBuffer(plainBlend(a, b));
        const double blended = meanError(*blend, truth, 16);
        // A few code values of 255 inside the picture, far below the blend.
        EXPECT_LT(ours * 255.0, 2.0) << dx << "," << dy;
        EXPECT_LT(ours * 4.0, blended) << dx << "," << dy;
    }
}

TEST_F(FrameProcessorTest, StillPairComesBackUnchanged) {
    const Picture a = scene(0, 0);
    auto input = rgbaBuffer(a);
    auto out = rgbaBuffer(nullptr);
    ASSERT_EQ(process(input, input, out).domain, "");
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            // Compared exactly and with alpha, which meanError leaves out. ASSERT stops at the
            // first difference instead of reporting up to 71,680 of them.
            for (int k = 0; k < 4; ++k) ASSERT_EQ(channel(*out, x, y, k), channel(*input, x, y, k)) << x << "," << y;
        }
    }
}

// An object crossing a background: besides the object and background, the
// strips it uncovers and covers come out at least as well as the blend.
TEST_F(FrameProcessorTest, OcclusionTakesTheSideThatMatches) {
    // The square covers x 50 to 90 in the first frame, 62 to 102 in the second and 56 to 96 at the
    // midpoint.
    const Picture a = crossing(50), b = crossing(62), truth = crossing(56);
    auto out = rgbaBuffer(nullptr);
    ASSERT_EQ(process(rgbaBuffer(a), rgbaBuffer(b), out).domain, "");
    auto blend = rgbaBuffer(plainBlend(a, b));
    EXPECT_LT(meanError(*out, truth, 8) * 2.0, meanError(*blend, truth, 8));
    // Background that only one frame shows. At 50..56 the square still covers it in the first
    // frame, so it must come from the second; at 96..102 it is the other way round. The rows stay
    // 4 pixels inside the square's top and bottom.
    const auto strips = [](int x, int y) { return y >= 40 && y < 72 && ((x >= 50 && x < 56) || (x >= 96 && x < 102)); };
    EXPECT_LE(meanError(*out, truth, 8, strips), meanError(*blend, truth, 8, strips));
}

TEST(FrameRateConversionConfiguration, SoftwareRasterizersOnlyWhenAsked) {
    ASSERT_TRUE(kSoftwareRendererAllowed);
    struct Case {
        const char* renderer;
        bool allowed, offered;
    };
    // The AMD name contains "LLVM" as well, so that word alone must not mark a software
    // rasterizer.
    for (const Case& c : {Case{"llvmpipe (LLVM 15.0.6, 256 bits)", false, false},
                          Case{"softpipe", false, false},
                          Case{"llvmpipe (LLVM 15.0.6, 256 bits)", true, true},
                          Case{"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49)", false, true},
                          Case{"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false, true}}) {
        if (c.allowed)
            ::setenv("BRIMLO_FRC_SOFTWARE_RENDERER", "1", 1);
        else
            ::unsetenv("BRIMLO_FRC_SOFTWARE_RENDERER");
        // The same llvmpipe name is expected to be refused and later accepted, so the answer has
        // to follow the variable at each call, not a value kept from the first.
        EXPECT_EQ(FrameRateConversionConfiguration::runsOnRenderer(c.renderer), c.offered) << c.renderer;
    }
    ::setenv("BRIMLO_FRC_SOFTWARE_RENDERER", "1", 1);
}

TEST_F(FrameProcessorTest, RefusalsCompleteOnceWithTheirCodes) {
    EXPECT_FALSE(FrameRateConversionConfiguration::make(15, 64, false, 1, 1));
    EXPECT_FALSE(FrameRateConversionConfiguration::make(64, 64, true, 1, 1));
    EXPECT_TRUE(FrameRateConversionConfiguration::isSupported());

    auto a = rgbaBuffer(scene(0, 0));
    PixelBufferRef small;
    // Height and format match the session, which leaves the width as the only reason to refuse.
    ASSERT_EQ(PixelBuffer::create(kW / 2, kH, kCVPixelFormatType_64RGBAHalf, nullptr, &small), kCVReturnSuccess);
    Error error = process(a, a, small);
    EXPECT_EQ(error.domain, kFrameProcessorErrorDomain);
    EXPECT_EQ(error.code, static_cast<std::int64_t>(FrameProcessorError::InvalidParameters));

    processor_->endSession();
    // The buffers are valid this time, so the ended session is the only thing left to report.
    error = process(a, a, rgbaBuffer(nullptr));
    EXPECT_EQ(error.code, static_cast<std::int64_t>(FrameProcessorError::SessionNotStarted));
}

TEST(FakeFrameProcessor, FollowsItsScript) {
    auto record = std::make_shared<FakeFrameProcessorRecord>();
    FakeFrameProcessorScript script;
    // Each step is a delay in microseconds and whether the request fails.
    script.steps = {{2000, false}, {0, true}, {60'000'000, false}};
    // The factory is replaced only around create(), so later tests get the real processor again.
    FrameProcessor::setFactoryForTesting(FakeFrameProcessor::factory(script, record));
    auto processor = FrameProcessor::create();
    FrameProcessor::setFactoryForTesting(nullptr);
    auto configuration = FrameRateConversionConfiguration::make(kW, kH, false, 1, 1);
    ASSERT_TRUE(processor->startSession(*configuration, nullptr));

    auto a = rgbaBuffer(scene(0, 0)), b = rgbaBuffer(scene(3, 0));
    // Sized up front: the completions hold references to these elements, which growing the vector
    // would invalidate.
    std::vector<std::promise<std::int64_t>> results(3);
    std::vector<PixelBufferRef> outs;
    for (auto& result : results) {
        outs.push_back(rgbaBuffer(nullptr));
        FrameRateConversionParameters parameters{
            {a, {}}, {b, {}}, {0.5f}, FrameRateConversionSubmissionMode::Random, {{outs.back(), {}}}};
        processor->processWithParameters(parameters, [&result](const FrameRateConversionParameters&, const Error* e) {
            result.set_value(e ? e->code : 0);
        });
    }
    EXPECT_EQ(results[0].get_future().get(), 0);
    // A scripted success is expected to carry the first source frame's value, not a midpoint.
    EXPECT_EQ(channel(*outs[0], 5, 5, 0), channel(*a, 5, 5, 0));
    EXPECT_EQ(results[1].get_future().get(), static_cast<std::int64_t>(FrameProcessorError::ScriptedFailure));
    // The third would wait a minute: ending the session completes it now.
    processor->endSession();
    EXPECT_EQ(results[2].get_future().get(), static_cast<std::int64_t>(FrameProcessorError::SessionNotStarted));
    EXPECT_EQ(record->sessionsStarted.load(), 1);
    EXPECT_EQ(record->sessionsEnded.load(), 1);
    // Success, scripted failure and the request cut short by endSession each count as a
    // completion.
    EXPECT_EQ(record->completions.load(), 3);

    script.failStart = true;
    // Built directly, without the factory. It shares the record, so the counts are checked before
    // this point.
    FakeFrameProcessor refusing(script, record);
    Error error;
    EXPECT_FALSE(refusing.startSession(*configuration, &error));
    EXPECT_EQ(error.code, static_cast<std::int64_t>(FrameProcessorError::ScriptedFailure));
}

}  // namespace

// Screenshots of the presented picture, decoded by the real decoders: the PNG
// has the picture's native size, shows the frame on screen (found among the
// fixture's frames decoded independently), and stands upright for a clip
// with a display rotation.
#include "CoreTestFixture.hpp"

#include "BrimloPlayerZovudArod/QXScreenshotFile.hpp"
#include "BrimloPlayerZovudArod/QXScreenshotPNG.hpp"
#include "RealDecodingComponents.hpp"
#include "platform/PixelFormat.hpp"
#include "brimlo/testing/ReferenceFrames.hpp"


#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

namespace coretest {
namespace {

using Rgb = brimlo::testing::RgbImage;
using Match = brimlo::testing::FrameMatch;
using brimlo::testing::closestFrame;
using brimlo::testing::decodeEveryFrame;
using brimlo::testing::decodePNG;

// The picture turned a quarter turn counter-clockwise.
Rgb turnedCounterClockwise(const Rgb& in) {
    Rgb out{in.height, in.width, std::vector<std::uint8_t>(in.pixels.size())};
    for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < in.width; ++x)
            for (int c = 0; c < 3; ++c)
                out.pixels[(static_cast<std::size_t>(in.width - 1 - x) * out.width + y) * 3 + c] =
                    in.pixels[(static_cast<std::size_t>(y) * in.width + x) * 3 + c];
    return out;
}

class ScreenshotTest : public CoreTest {
protected:
    std::unique_ptr<QXPlayerCore> makeRealCore() {
        view = std::make_shared<QXHeadlessHostView>();
        auto core = qx::makePlayerCoreForTesting(view, true, std::make_shared<qx::RealDecodingComponents>());
        core->setDelegate(delegate);
        return core;
    }

    // Opens the clip, pauses on its first picture, seeks precisely to `atSeconds` and takes the screenshot.
    struct Shot {
        Rgb image;
        std::int64_t ptsUs = -1;
        QXPlayerCore::PresentedPicture picture;
    };
    std::optional<Shot> shoot(QXPlayerCore& core, const std::string& fixture, double atSeconds) {
        if (!openAndSettle(core, brimlo::testing::fixturePath(fixture))) return std::nullopt;
        if (core.state() != S::QXPlayerStatePlaying) return std::nullopt;
        auto& signals = qx::sharedSignalsForTesting(core);
        if (!loop.runUntil([&] { return !signals.decode.firstFramePending.load(); }, std::chrono::seconds(20)))
            return std::nullopt;
        core.transport().pause();
        core.transport().seekTo(atSeconds);
        if (!loop.runUntil([&] { return core.transport().seekSettled() && qx::lastPresentedFrameForTesting(core).buffer; },
                           std::chrono::seconds(20)))
            return std::nullopt;
        Shot shot;
        shot.picture = core.lastPresentedPicture();
        shot.ptsUs = qx::lastPresentedFrameForTesting(core).ptsUs;
        std::string error;
        const auto png = QXScreenshotPNG(shot.picture, &error);
        EXPECT_TRUE(png) << error;
        if (!png) return std::nullopt;
        auto image = decodePNG(*png);
        EXPECT_TRUE(image) << "the bytes are a PNG";
        if (!image) return std::nullopt;
        shot.image = std::move(*image);
        return shot;
    }
};

TEST_F(ScreenshotTest, NoPictureYetGivesNoScreenshotWithAReason) {
    auto core = makeRealCore();
    const QXPlayerCore::PresentedPicture none = core->lastPresentedPicture();
    EXPECT_EQ(none.buffer, nullptr);
    std::string error;
    EXPECT_FALSE(QXScreenshotPNG(none, &error));
    EXPECT_EQ(error, "no picture has been shown yet");
}

TEST_F(ScreenshotTest, TheScreenshotIsThePresentedFrameAtItsNativeSize) {
    const std::vector<Rgb> frames = decodeEveryFrame(brimlo::testing::fixturePath("h264_aac.mp4").string());
    ASSERT_EQ(frames.size(), 50u);
    auto core = makeRealCore();
    const auto shot = shoot(*core, "h264_aac.mp4", 1.0);
    ASSERT_TRUE(shot);
    EXPECT_EQ(shot->image.width, 320);
    EXPECT_EQ(shot->image.height, 240);
    EXPECT_EQ(shot->picture.quarterTurns, 0);
    EXPECT_FALSE(shot->picture.mirrored);
    // The frame on screen, told apart from its neighbours by the drawn frame number
    // and the moving pattern (the sRGB encoding leaves a small even difference).
    const Match m = closestFrame(shot->image, frames);
    EXPECT_EQ(static_cast<std::int64_t>(m.index), (shot->ptsUs + 20000) / 40000) << "pts " << shot->ptsUs;
    EXPECT_LT(m.best, 12.0);
    EXPECT_LT(m.best * 1.2, m.second);
    core->stop();
    // A stop forgets the picture.
    EXPECT_EQ(core->lastPresentedPicture().buffer, nullptr);
}

TEST_F(ScreenshotTest, ARotatedClipGivesAnUprightScreenshot) {
    std::vector<Rgb> frames = decodeEveryFrame(brimlo::testing::fixturePath("h264_rot90.mp4").string());
    ASSERT_EQ(frames.size(), 50u);
    std::vector<Rgb> turned;
    for (const Rgb& f : frames) turned.push_back(turnedCounterClockwise(f));
    auto core = makeRealCore();
    const auto shot = shoot(*core, "h264_rot90.mp4", 0.4);
    ASSERT_TRUE(shot);
    EXPECT_EQ(shot->picture.quarterTurns, 1);
    EXPECT_FALSE(shot->picture.mirrored);
    // Turned the way the display matrix says: 240 wide, 320 high, the frame number's box at the bottom left.
    ASSERT_EQ(shot->image.width, 240);
    ASSERT_EQ(shot->image.height, 320);
    const Match m = closestFrame(shot->image, turned);
    EXPECT_EQ(static_cast<std::int64_t>(m.index), (shot->ptsUs + 20000) / 40000) << "pts " << shot->ptsUs;
    EXPECT_LT(m.best, 12.0);
    core->stop();
}

// Scripted runs write screenshots to fixed names in shared folders: what
// stands at the path is replaced by a new file, never written through.
TEST(ScreenshotFileReplace, ALinkAtThePathIsReplacedNotFollowed) {
    brimlo::testing::ScratchDir dir;
    platform::PixelBufferRef buffer;
    ASSERT_EQ(platform::PixelBuffer::create(2, 1, platform::kCVPixelFormatType_32BGRA, nullptr, &buffer), 0);
    buffer->lockBaseAddress(0);
    const std::uint8_t pixels[8] = {0, 0, 255, 255, 255, 0, 0, 255};  // red, blue (BGRA)
    std::memcpy(buffer->baseAddress(), pixels, sizeof pixels);
    buffer->unlockBaseAddress(0);
    const QXPlayerCore::PresentedPicture picture{buffer, 0, false};

    const auto victim = dir.path() / "victim.txt";
    std::ofstream(victim) << "keep";
    const auto shotPath = dir.path() / "qx_shot.png";
    std::filesystem::create_symlink(victim, shotPath);

    const QXScreenshotFileResult result = QXWriteScreenshotFile(picture, shotPath.string(), false);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.path, shotPath.string());
    EXPECT_FALSE(std::filesystem::is_symlink(shotPath));
    std::ifstream kept(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), std::istreambuf_iterator<char>()), "keep");
    std::ifstream in(shotPath, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto image = decodePNG(bytes);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->pixels, (std::vector<std::uint8_t>{255, 0, 0, 0, 0, 255}));
    // A directory at the path is left alone and reported.
    std::filesystem::remove(shotPath);
    std::filesystem::create_directory(shotPath);
    EXPECT_FALSE(QXWriteScreenshotFile(picture, shotPath.string(), false).ok);
    EXPECT_TRUE(std::filesystem::is_directory(shotPath));
}

}  // namespace
}  // namespace coretest

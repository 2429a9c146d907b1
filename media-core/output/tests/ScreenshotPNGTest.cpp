// Screenshots of small made-up pictures: every orientation turns the pixels
// the way the window shows them, and PQ pictures are tone-mapped to SDR
// (black stays black, the HDR reference white lands in the upper mid-tones,
// the format's peak becomes white).
#include "BrimloPlayerZovudArod/QXScreenshotFile.hpp"
#include "BrimloPlayerZovudArod/QXScreenshotPNG.hpp"

#include "brimlo/testing/Fixtures.hpp"

#include "platform/PixelFormat.hpp"

#include <gtest/gtest.h>
#include <png.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

using Pixel = std::array<std::uint8_t, 3>;

struct Image {
    int width = 0, height = 0;
    std::vector<Pixel> pixels;  // rows
    Pixel at(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)]; }
};

Image decode(const std::vector<std::uint8_t>& bytes) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    EXPECT_TRUE(png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()));
    image.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(image));
    EXPECT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr));
    Image out{static_cast<int>(image.width), static_cast<int>(image.height), {}};
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) out.pixels.push_back({rgb[i], rgb[i + 1], rgb[i + 2]});
    return out;
}

// A BGRA picture from RGB pixels.
platform::PixelBufferRef bgra(const Image& in) {
    platform::PixelBufferRef buffer;
    EXPECT_EQ(platform::PixelBuffer::create(in.width, in.height, platform::kCVPixelFormatType_32BGRA, nullptr, &buffer), 0);
    buffer->lockBaseAddress(0);
    for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < in.width; ++x) {
            std::uint8_t* p = buffer->baseAddress() + static_cast<std::size_t>(y) * buffer->bytesPerRow() + 4 * x;
            const Pixel c = in.at(x, y);
            p[0] = c[2], p[1] = c[1], p[2] = c[0], p[3] = 255;
        }
    buffer->unlockBaseAddress(0);
    return buffer;
}

Image turnedCounterClockwise(const Image& in) {
    Image out{in.height, in.width, std::vector<Pixel>(in.pixels.size())};
    for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < in.width; ++x) out.pixels[static_cast<std::size_t>((in.width - 1 - x) * out.width + y)] = in.at(x, y);
    return out;
}

Image mirrored(const Image& in) {
    Image out = in;
    for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < in.width; ++x) out.pixels[static_cast<std::size_t>(y * in.width + x)] = in.at(in.width - 1 - x, y);
    return out;
}

TEST(ScreenshotPNG, EveryOrientationShowsThePictureAsTheWindowDoes) {
    // Saturated colours: they come through the sRGB encoding unchanged.
    const Image picture{3, 2, {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}, {0, 255, 255}, {255, 0, 255}}};
    const auto buffer = bgra(picture);
    for (int turns = 0; turns < 4; ++turns)
        for (bool mirror : {false, true}) {
            SCOPED_TRACE(::testing::Message() << turns << " turns, mirror " << mirror);
            Image expected = picture;
            for (int i = 0; i < turns; ++i) expected = turnedCounterClockwise(expected);
            if (mirror) expected = mirrored(expected);
            std::string error;
            const auto png = QXScreenshotPNG({buffer, turns, mirror}, &error);
            ASSERT_TRUE(png) << error;
            const Image shot = decode(*png);
            EXPECT_EQ(shot.width, expected.width);
            EXPECT_EQ(shot.height, expected.height);
            EXPECT_EQ(shot.pixels, expected.pixels);
        }
}

TEST(ScreenshotPNG, VideoRangeYCbCrReachesBlackAndWhite) {
    // A 4:2:0 video-range picture: the left half at the range's black, the right half at its white.
    platform::PixelBufferRef buffer;
    const platform::OSType format = platform::PixelBuffer::formatForAVPixelFormat(AV_PIX_FMT_YUV420P, false);
    ASSERT_EQ(platform::PixelBuffer::create(4, 2, format, nullptr, &buffer), 0);
    buffer->lockBaseAddress(0);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) buffer->baseAddressOfPlane(0)[y * buffer->bytesPerRowOfPlane(0) + x] = x < 2 ? 16 : 235;
    for (std::size_t plane : {1u, 2u}) std::memset(buffer->baseAddressOfPlane(plane), 128, buffer->bytesPerRowOfPlane(plane));
    buffer->unlockBaseAddress(0);
    std::string error;
    const auto png = QXScreenshotPNG({buffer, 0, false}, &error);
    ASSERT_TRUE(png) << error;
    const Image shot = decode(*png);
    // Expanded to the full scale (libswscale's fixed-point expansion may end one code short of white).
    for (int c = 0; c < 3; ++c) {
        EXPECT_LE(shot.at(0, 0)[c], 1) << c;
        EXPECT_GE(shot.at(3, 1)[c], 254) << c;
    }
}

TEST(ScreenshotPNG, PQPicturesAreToneMappedToSDR) {
    // Grey at PQ codes for 0 nits, the 203-nit reference white and 10000 nits.
    const Image picture{3, 1, {{0, 0, 0}, {148, 148, 148}, {255, 255, 255}}};
    const auto sdr = decode(*QXScreenshotPNG({bgra(picture), 0, false}));
    const auto pqBuffer = bgra(picture);
    pqBuffer->setAttachment(platform::kCVImageBufferTransferFunctionKey,
                            std::string(platform::kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ),
                            platform::AttachmentMode::ShouldPropagate);
    const auto hdr = decode(*QXScreenshotPNG({pqBuffer, 0, false}));
    EXPECT_EQ(hdr.at(0, 0), (Pixel{0, 0, 0}));
    EXPECT_EQ(hdr.at(2, 0), (Pixel{255, 255, 255}));
    // The reference white sits in the upper mid-tones, brighter than the same code read as SDR.
    EXPECT_GT(hdr.at(1, 0)[1], 170);
    EXPECT_LT(hdr.at(1, 0)[1], 215);
    EXPECT_GT(hdr.at(1, 0)[1], sdr.at(1, 0)[1] + 10);
}

// The file form: the given path written as it is, or the first free name
// beside it; nothing written without a picture or where no file may be made.
TEST(ScreenshotFile, WritesTheGivenPathOrTheFirstFreeNameBesideIt) {
    brimlo::testing::ScratchDir dir;
    const Image picture{2, 1, {{255, 0, 0}, {0, 0, 255}}};
    const QXPlayerCore::PresentedPicture shot{bgra(picture), 0, false};
    const std::string movie = (dir.path() / "movie.png").string();
    std::ofstream(movie) << "taken";

    const auto second = QXWriteScreenshotFile(shot, movie, true);
    EXPECT_TRUE(second.ok);
    EXPECT_EQ(second.path, (dir.path() / "movie_2.png").string());
    const auto third = QXWriteScreenshotFile(shot, movie, true);
    EXPECT_EQ(third.path, (dir.path() / "movie_3.png").string());
    std::ifstream in(third.path, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(decode(bytes).pixels, picture.pixels);

    const auto replaced = QXWriteScreenshotFile(shot, movie, false);
    EXPECT_TRUE(replaced.ok);
    EXPECT_EQ(replaced.path, movie);
    EXPECT_GT(std::filesystem::file_size(movie), 5u) << "written over as given";

    const auto none = QXWriteScreenshotFile({}, (dir.path() / "empty.png").string(), true);
    EXPECT_FALSE(none.ok);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "empty.png"));
    const auto nowhere = QXWriteScreenshotFile(shot, (dir.path() / "missing" / "a.png").string(), true);
    EXPECT_FALSE(nowhere.ok);
    EXPECT_EQ(nowhere.path, (dir.path() / "missing" / "a.png").string());
}

}  // namespace

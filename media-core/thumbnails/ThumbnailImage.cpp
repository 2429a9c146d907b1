/*
 * Turns a decoded video frame into a small opaque RGBA picture, and moves such pictures to and
 * from JPEG. renderThumbnail drives the frame path: it settles the colour description, looks for
 * black bars on the luma plane, works out the output size from the coded size and sample aspect,
 * and hands crop, size and turn to the sRGB conversion. The converted pixels are then repacked
 * with an alpha byte. The dust colour and the JPEG encoder work on the finished picture alone. The
 * functions share no state between calls; a fatal libjpeg error comes back through a long jump and
 * ends as an empty result.
 */
#include "thumbnails/ThumbnailImage.hpp"

#include "output/PictureToSrgb.hpp"

#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace qxthumb {

namespace {

int evenAtLeast2(double v) { return std::max(2, static_cast<int>(std::lround(v)) & ~1); }

// The biggest picture a preview JPEG may decode to: far above the box, far
// below what a hostile header could ask for.
constexpr int kMaxDecodedSide = 4096;

}  // namespace

ThumbSize thumbnailSize(int codedWidth, int codedHeight, int sarNum, int sarDen, int quarterTurns) {
    // An unknown coded size counts as 2, which keeps the scale divisions below away from zero.
    double w = codedWidth > 0 ? codedWidth : 2;
    const double h = codedHeight > 0 ? codedHeight : 2;
    if (sarNum > 0 && sarDen > 0) w = w * sarNum / sarDen;
    const bool odd = (quarterTurns & 1) != 0;
    // The result is in coded orientation, before the turn, so for a sideways picture the box is
    // turned instead.
    const double boxW = odd ? kBoxHeight : kBoxWidth, boxH = odd ? kBoxWidth : kBoxHeight;
    // The 1.0 stops upscaling. Coded 720 x 576 with sample aspect 16:11 is 1047.3 wide as
    // displayed; the width ratio 0.3667 is the smaller one, giving 384 x 211.2, which is rounded
    // to 384 x 210.
    const double scale = std::min({boxW / w, boxH / h, 1.0});
    return {evenAtLeast2(w * scale), evenAtLeast2(h * scale)};
}

BlackBars detectBlackBarsInPlane(const std::uint8_t* plane, std::size_t stride, int width, int height,
                                 int bytesPerSample, bool fullRange, bool lowTenBits) {
    BlackBars none;
    if (!plane || width < 16 || height < 16 || (bytesPerSample != 1 && bytesPerSample != 2)) return none;
    // Limited-range black sits at 16 and full-range black at 0, so both thresholds leave four
    // steps above black.
    const int threshold = fullRange ? 4 : 20;
    // The high byte of a little-endian 16-bit sample, or its top eight of ten
    // low bits.
    const auto sample = [&](int x, int y) -> int {
        const std::uint8_t* at = plane + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * bytesPerSample;
        // Dropping two bits brings ten-bit values to the 8-bit scale of the threshold:
        // limited-range black 64 becomes 16.
        if (lowTenBits && bytesPerSample == 2) return ((at[0] | (at[1] << 8)) >> 2) & 0xff;
        return at[bytesPerSample - 1];
    };
    const auto rowBlack = [&](int y) {
        // Compares the mean of every fourth sample with the threshold, multiplied out to avoid a
        // division. Being a mean, it lets a little noise in a dark row pass as black.
        long sum = 0, n = 0;
        for (int x = 0; x < width; x += 4, ++n) sum += sample(x, y);
        return n > 0 && sum <= static_cast<long>(threshold) * n;
    };
    const auto columnBlack = [&](int x) {
        long sum = 0, n = 0;
        for (int y = 0; y < height; y += 4, ++n) sum += sample(x, y);
        return n > 0 && sum <= static_cast<long>(threshold) * n;
    };
    // Each side may lose at most a quarter, 270 rows of 1080, so opposite bars cannot meet.
    const int maxRows = height / 4, maxCols = width / 4;
    BlackBars b;
    while (b.top < maxRows && rowBlack(b.top)) ++b.top;
    while (b.bottom < maxRows && rowBlack(height - 1 - b.bottom)) ++b.bottom;
    while (b.left < maxCols && columnBlack(b.left)) ++b.left;
    while (b.right < maxCols && columnBlack(width - 1 - b.right)) ++b.right;
    // An all-black picture, such as a fade, runs into all four limits; it is kept whole instead of
    // being cropped to its middle.
    const bool allAtLimit = b.top == maxRows && b.bottom == maxRows && b.left == maxCols && b.right == maxCols;
    const bool enoughLeft = (width - b.left - b.right) * 2 >= width && (height - b.top - b.bottom) * 2 >= height;
    if (!b.any() || allAtLimit || !enoughLeft) return none;
    return b;
}

BlackBars detectBlackBars(platform::PixelBuffer& buffer, bool fullRange) {
    if (!buffer.isPlanar() || buffer.planeCount() < 2) return {};
    const qx::VideoFormatTraits traits = qx::videoFormatTraits(buffer.pixelFormatType());
    if (!traits.supported) return {};
    const int bytesPerSample = traits.bits > 8 ? 2 : 1;
    // Plane addresses may be read only while the buffer is locked, so a failed lock gives no bars.
    if (buffer.lockBaseAddress(platform::kCVPixelBufferLock_ReadOnly) != 0) return {};
    // Planar formats above 8 bits are read as ten low bits, other two-byte formats by their high
    // byte.
    const BlackBars bars = detectBlackBarsInPlane(buffer.baseAddressOfPlane(0), buffer.bytesPerRowOfPlane(0),
                                                  buffer.widthOfPlane(0), buffer.heightOfPlane(0), bytesPerSample,
                                                  fullRange, traits.planar && traits.bits > 8);
    buffer.unlockBaseAddress(platform::kCVPixelBufferLock_ReadOnly);
    return bars;
}

std::optional<QXTimelinePreviewImage> renderThumbnail(platform::PixelBuffer& frame, const ThumbInput& input,
                                                      std::string* error) {
    const int fw = frame.width(), fh = frame.height();
    if (fw < 1 || fh < 1) {
        if (error) *error = "empty picture";
        return std::nullopt;
    }
    // Works on a copy, so the stream's description in input stays as it was. This has to be
    // settled before the bar search, whose black threshold depends on fullRange.
    qx::ColorDescription color = input.color;
    color.fullRange = qx::videoFormatTraits(frame.pixelFormatType()).fullRange;
    qx::refineColorDescriptionFromFrame(frame.attachments(), color);

    const BlackBars bars = detectBlackBars(frame, color.fullRange);
    const int regionW = fw - bars.left - bars.right, regionH = fh - bars.top - bars.bottom;
    // The whole frame's output size from the stream's coded size and sample
    // aspect; the region keeps its share of it.
    const ThumbSize full = thumbnailSize(input.codedWidth > 0 ? input.codedWidth : fw,
                                         input.codedHeight > 0 ? input.codedHeight : fh, input.sarNum, input.sarDen,
                                         input.orientation.quarterTurns);
    qx::SrgbConversion conversion;
    if (bars.any()) {
        conversion.cropX = bars.left;
        conversion.cropY = bars.top;
        conversion.cropWidth = regionW;
        conversion.cropHeight = regionH;
    }
    // The region gets its share of the full size, so cropping does not change the picture's scale.
    // With 138 black rows at top and bottom of 1920 x 1080, 804 rows remain: 216 * 804 / 1080 =
    // 160.8, rounded to 160, beside a width of 384.
    conversion.scaledWidth = evenAtLeast2(static_cast<double>(full.width) * regionW / fw);
    conversion.scaledHeight = evenAtLeast2(static_cast<double>(full.height) * regionH / fh);
    conversion.quarterTurns = input.orientation.quarterTurns;
    conversion.mirrored = input.orientation.mirrored;
    std::optional<qx::SrgbPicture> srgb = qx::convertPictureToSrgb(frame, color, conversion, error);
    if (!srgb) return std::nullopt;

    return previewImageFromSrgb(*srgb);
}

// Expects tightly packed RGB rows: pixel i is read at byte 3 * i, with no allowance for row
// padding.
QXTimelinePreviewImage previewImageFromSrgb(const qx::SrgbPicture& srgb) {
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(srgb.width) *
                                                              static_cast<std::size_t>(srgb.height) * 4);
    for (std::size_t i = 0, n = pixels->size() / 4; i < n; ++i) {
        (*pixels)[4 * i] = srgb.rgb[3 * i];
        (*pixels)[4 * i + 1] = srgb.rgb[3 * i + 1];
        (*pixels)[4 * i + 2] = srgb.rgb[3 * i + 2];
        (*pixels)[4 * i + 3] = 255;
    }
    QXTimelinePreviewImage image;
    image.width = srgb.width;
    image.height = srgb.height;
    image.stride = static_cast<std::size_t>(srgb.width) * 4;
    image.pixels = std::move(pixels);
    return image;
}

// Sorts the sampled pixels into 24 hue bins weighted by saturation times luma, finds the strongest
// bin after smoothing, and averages the hue over that bin and its two neighbours. Grey and dark
// pixels therefore have little or no say in the hue. An unusable image gives valid = false.
DustColor dustColor(const QXTimelinePreviewImage& image) {
    DustColor out;
    if (!image.pixels || image.width < 1 || image.height < 1 || image.stride < static_cast<std::size_t>(image.width) * 4)
        return out;
    const std::vector<std::uint8_t>& px = *image.pixels;
    constexpr int kBins = 24;
    double a[kBins] = {}, s[kBins] = {}, l[kBins] = {};
    double lumaSum = 0;
    long samples = 0;
    for (int y = 0; y < image.height; y += 2) {
        const std::size_t rowStart = static_cast<std::size_t>(y) * image.stride;
        // A buffer shorter than the height promises ends the sampling here; the rows read so far
        // still count.
        if (rowStart + static_cast<std::size_t>(image.width) * 4 > px.size()) break;
        for (int x = 0; x < image.width; x += 2) {
            const std::uint8_t* p = px.data() + rowStart + static_cast<std::size_t>(x) * 4;
            const double r = p[0] / 255.0, g = p[1] / 255.0, b = p[2] / 255.0;
            const double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
            // Counted before the grey test below, so the mean luma covers the colourless pixels
            // too.
            lumaSum += luma;
            ++samples;
            const double mx = std::max({r, g, b}), mn = std::min({r, g, b});
            const double chroma = mx - mn;
            const double sat = mx > 0 ? chroma / mx : 0;
            // Near-grey pixels have no steady hue: a spread of 7 steps of 255 is skipped, 8 is
            // used. This also keeps chroma from being zero in the divisions below.
            if (chroma <= 0.03) continue;
            double h;
            if (mx == r)
                h = (g - b) / chroma;
            else if (mx == g)
                h = (b - r) / chroma + 2;
            else
                h = (r - g) / chroma + 4;
            if (h < 0) h += 6;
            // The hue h runs from 0 to 6, four bins to a unit: pure blue has h = 4 and lands in
            // bin 16. The clamp catches a tiny negative hue that rounds to exactly 6 once 6 is
            // added.
            const int bin = std::clamp(static_cast<int>(std::floor(h * 4)), 0, kBins - 1);
            a[bin] += sat * luma;
            s[bin] += sat * luma;
            l[bin] += luma;
        }
    }
    if (samples == 0) return out;
    // The smoothing wraps around the circle, so a red spread over bins 23 and 0 counts as one
    // peak.
    double smooth[kBins];
    for (int i = 0; i < kBins; ++i)
        smooth[i] = 0.5 * a[i] + 0.25 * (a[(i + kBins - 1) % kBins] + a[(i + 1) % kBins]);
    int peak = 0;
    for (int i = 1; i < kBins; ++i)
        if (smooth[i] > smooth[peak]) peak = i;
    double weighted = 0, weight = 0, sSum = 0, lSum = 0;
    // Positions may run below 0 or past 24 here. With equal weight in bins 23 and 0 and the peak
    // at 0, the positions -0.5 and 0.5 average to 0, which is red; 23.5 and 0.5 would average to
    // 12, the opposite hue.
    for (int d = -1; d <= 1; ++d) {
        const int bin = (peak + d + kBins) % kBins;
        const double position = peak + d + 0.5;  // unwrapped around the peak
        weighted += position * a[bin];
        weight += a[bin];
        sSum += s[bin];
        lSum += l[bin];
    }
    // A picture with no coloured sample has no weight: it stays valid, with the middle of bin 0 as
    // hue and a saturation of 0.
    double hue = weight > 0 ? weighted / weight : peak + 0.5;
    // fmod keeps the sign, so a negative position still needs a full turn added to end in the
    // range from 0 to 1.
    hue = std::fmod(hue, static_cast<double>(kBins));
    if (hue < 0) hue += kBins;
    out.valid = true;
    out.hue = static_cast<float>(hue / kBins);
    out.sat = static_cast<float>(lSum > 0 ? sSum / lSum : 0);
    out.luma = static_cast<float>(lumaSum / static_cast<double>(samples));
    return out;
}

namespace {

// libjpeg reports fatal errors through error_exit, which must not return.
struct JpegError {
    // Has to stay the first member: libjpeg hands back a pointer to mgr, and jpegErrorExit casts
    // that to the whole JpegError.
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

void jpegErrorExit(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }
// Replaces the default handler, which prints libjpeg's messages to stderr.
void jpegSilence(j_common_ptr) {}

// Plain C data only between setjmp and longjmp.
bool encodeRows(const std::uint8_t* rgb, int width, int height, int quality, unsigned char** out,
                unsigned long* outSize) {
    jpeg_compress_struct info;
    JpegError err;
    info.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpegErrorExit;
    err.mgr.output_message = jpegSilence;
    // Set before the first libjpeg call that can fail. A fatal error lands here with a nonzero
    // value, and the object is destroyed before leaving.
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&info);
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, out, outSize);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // The defaults are chosen from the input colour space, so the fields above come first; the
    // quality comes after, because the defaults would overwrite it.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        // libjpeg's row type is not const, but the compressor only reads the row. next_scanline
        // moves on with each written row and so ends the loop.
        JSAMPROW row = const_cast<JSAMPROW>(rgb + static_cast<std::size_t>(info.next_scanline) * width * 3);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

// rgba lives in the caller's frame, so a long jump out of libjpeg skips no destructor.
bool decodeRows(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& rgba, int* width, int* height) {
    jpeg_decompress_struct info;
    JpegError err;
    info.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpegErrorExit;
    err.mgr.output_message = jpegSilence;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    // Has to stand between reading the header, which sets a default output format, and starting
    // the decompression. This libjpeg-turbo format fills the alpha byte with 255.
    info.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&info);
    const std::size_t w = info.output_width, h = info.output_height;
    // Checked before the buffer is sized, so the decoded pixels take at most 4096 * 4096 * 4
    // bytes, 64 MiB.
    if (w < 1 || h < 1 || w > kMaxDecodedSide || h > kMaxDecodedSide || info.output_components != 4) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    rgba.resize(w * h * 4);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = rgba.data() + static_cast<std::size_t>(info.output_scanline) * w * 4;
        jpeg_read_scanlines(&info, &row, 1);
    }
    // A fatal error here still jumps back and gives false, so the caller's width and height are
    // written only after the finish succeeds.
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    *width = static_cast<int>(w);
    *height = static_cast<int>(h);
    return true;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encodeJpeg(const QXTimelinePreviewImage& image, double quality) {
    if (!image.pixels || image.width < 1 || image.height < 1 ||
        image.pixels->size() < image.stride * static_cast<std::size_t>(image.height))
        return std::nullopt;
    // encodeRows takes rows without padding or alpha, so the stride and every fourth byte are
    // dropped here.
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 3);
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            std::memcpy(&rgb[(static_cast<std::size_t>(y) * image.width + x) * 3],
                        image.pixels->data() + static_cast<std::size_t>(y) * image.stride + static_cast<std::size_t>(x) * 4, 3);
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    // 0.85 becomes 85; a quality of 0 is raised to 1, the lowest step libjpeg uses.
    const int q = std::clamp(static_cast<int>(std::lround(quality * 100)), 1, 100);
    const bool ok = encodeRows(rgb.data(), image.width, image.height, q, &out, &outSize);
    std::optional<std::vector<std::uint8_t>> result;
    if (ok && out && outSize > 0) result.emplace(out, out + outSize);
    // The memory destination allocates with malloc, so the bytes are copied into the vector first
    // and the buffer is then released with free.
    std::free(out);
    return result;
}

std::optional<QXTimelinePreviewImage> decodeJpeg(const std::vector<std::uint8_t>& data) {
    if (data.size() < 4) return std::nullopt;
    auto pixels = std::make_shared<std::vector<std::uint8_t>>();
    int w = 0, h = 0;
    if (!decodeRows(data.data(), data.size(), *pixels, &w, &h)) return std::nullopt;
    QXTimelinePreviewImage image;
    image.width = w;
    image.height = h;
    image.stride = static_cast<std::size_t>(w) * 4;
    image.pixels = std::move(pixels);
    return image;
}

}  // namespace qxthumb

/*
 * Turns a picture into upright 8-bit sRGB in two stages. First the wanted region becomes rows of
 * 16-bit non-linear RGB: readRgb48() does this for pixel buffers, through libswscale or a direct
 * BGRA copy, while convertRgbWordsToSrgb() copies words already in memory. Both paths then go to
 * encodeSrgb(), which undoes the transfer, tone-maps PQ and HLG, converts the primaries and writes
 * each pixel to its turned and mirrored place. Scaling therefore happens on non-linear values,
 * before the transfer is undone. Reported failures come back as an empty optional, with a reason
 * in *error if the caller passed one.
 */
#include "output/PictureToSrgb.hpp"

extern "C" {
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

namespace qx {

namespace {

using Matrix3 = std::array<float, 9>;  // rows

// Linear-RGB primaries conversions to BT.709 (row-major).
Matrix3 toBt709(std::int32_t gamut) {
    // Each row sums to 1 within rounding, so equal R, G and B, and with them white, pass through
    // unchanged. An unlisted gamut gets the identity, which treats it as BT.709.
    switch (gamut) {
    case kGamutBT2020:
        return {1.660491f, -0.587641f, -0.072850f, -0.124550f, 1.132900f, -0.008349f, -0.018151f, -0.100579f, 1.118730f};
    case kGamutSMPTEC:
        return {0.939542f, 0.050181f, 0.010277f, 0.017772f, 0.965793f, 0.016435f, -0.001622f, -0.004370f, 1.005991f};
    case kGamutEBU3213:
        return {1.044043f, -0.044043f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.011793f, 0.988207f};
    case kGamutP3D65:
        return {1.224940f, -0.224940f, 0.0f, -0.042057f, 1.042057f, 0.0f, -0.019638f, -0.078636f, 1.098274f};
    case kGamutDCIP3:
        return {1.157516f, -0.154962f, -0.002554f, -0.041500f, 1.045568f, -0.004068f, -0.018050f, -0.078578f, 1.096628f};
    default:
        return {1, 0, 0, 0, 1, 0, 0, 0, 1};
    }
}

// PQ code value to light, 1.0 being 10000 nits. At e = 1 both numerator and denominator are
// 0.1640625, giving 1; codes too small to reach c1 are held at 0.
float pqEotf(float e) {
    constexpr float m1 = 0.1593017578125f, m2 = 78.84375f, c1 = 0.8359375f, c2 = 18.8515625f, c3 = 18.6875f;
    const float ep = std::pow(std::max(e, 0.0f), 1.0f / m2);
    return std::pow(std::max(ep - c1, 0.0f) / (c2 - c3 * ep), 1.0f / m1);
}

// Square law up to 0.5, exponential above. The two meet at e = 0.5, where each gives 1/12, and e =
// 1 gives 1.
float hlgInverseOetf(float e) {
    constexpr float a = 0.17883277f, b = 1.0f - 4.0f * a;
    const float c = 0.5f - a * std::log(4.0f * a);
    return e <= 0.5f ? e * e / 3.0f : (std::exp((e - c) / a) + b) / 12.0f;
}

float sdrGamma(std::int32_t transfer) {
    if (transfer == kTransferGamma22) return 2.2f;
    if (transfer == kTransferGamma28) return 2.8f;
    if (transfer == kTransferST428) return 2.6f;
    return 1.9609375f;
}

// Non-linear sample (0-1) to linear light: relative to 10000 nits for PQ and
// HLG (before HLG's system gamma), relative to reference white otherwise.
float eotf(float e, std::int32_t transfer) {
    switch (transfer) {
    case kTransferPQ: return pqEotf(e);
    case kTransferHLG: return hlgInverseOetf(e);
    case kTransferLinear: return e;
    case kTransferSRGB: return e <= 0.04045f ? e / 12.92f : std::pow((e + 0.055f) / 1.055f, 2.4f);
    // The straight line e / 16 wins near black, where the power curve falls below it: with the
    // 1.9609375 exponent that is below about e = 0.056. The inner max keeps a negative base out of
    // pow.
    default: return std::max(std::pow(std::max(e, 0.0f), sdrGamma(transfer)), e / 16.0f);
    }
}

float srgbOetf(float l) {
    // The clamp catches what the primaries conversion or the tone curve pushes outside 0-1, so the
    // caller can round straight to 0-255.
    l = std::clamp(l, 0.0f, 1.0f);
    return l <= 0.0031308f ? 12.92f * l : 1.055f * std::pow(l, 1.0f / 2.4f) - 0.055f;
}

// The renderer's SDR tone curve: linear relative to 10000 nits in, 1 = target out.
float toneMap(float lin, float contentPeak, float target) {
    const float x = lin * 10000.0f / target;
    // w is the content peak in units of the target, and x = w comes out as 1. With a peak of 1000
    // and a target of 203, w is about 4.93, and 203-nit input (x = 1) gives (1 + 0.041) / 2, about
    // 0.52. With w near 1 the curve is almost the identity.
    const float w = std::max(contentPeak / target, 1.0001f);
    return x * (1.0f + x / (w * w)) / (1.0f + x);
}

int swsColorspace(std::int32_t matrix) {
    switch (matrix) {
    case kMatrixBT2020: return SWS_CS_BT2020;
    case kMatrixBT601: return SWS_CS_ITU601;
    case kMatrixSMPTE240M: return SWS_CS_SMPTE240M;
    default: return SWS_CS_ITU709;
    }
}

struct SwsDeleter {
    void operator()(SwsContext* c) const { sws_freeContext(c); }
};

void fail(std::string* error, const char* why) {
    if (error) *error = why;
}

// The region's samples as 16-bit non-linear RGB at the output size, rows of
// outW x 3 words.
bool readRgb48(platform::PixelBuffer& buffer, const ColorDescription& color, int x0, int y0, int cw, int ch, int outW,
               int outH, std::vector<std::uint16_t>& out, std::string* error) {
    const auto srcFormat = static_cast<AVPixelFormat>(platform::PixelBuffer::avPixelFormatForFormat(buffer.pixelFormatType()));
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(srcFormat);
    if (srcFormat == AV_PIX_FMT_NONE || !descriptor) {
        fail(error, "the picture's pixel format cannot be read");
        return false;
    }
    const bool whole = x0 == 0 && y0 == 0 && cw == buffer.width() && ch == buffer.height();
    const bool unscaled = outW == cw && outH == ch;
    // The filter matters even without a size change, since subsampled chroma still has to be
    // brought up to the luma size.
    const int flags = unscaled ? SWS_BICUBIC | SWS_FULL_CHR_H_INT | SWS_ACCURATE_RND
                               : SWS_LANCZOS | SWS_FULL_CHR_H_INT | SWS_ACCURATE_RND;
    std::unique_ptr<SwsContext, SwsDeleter> sws(
        sws_getContext(cw, ch, srcFormat, outW, outH, AV_PIX_FMT_GBRPF32, flags, nullptr, nullptr, nullptr));
    if (!sws) {
        fail(error, "the picture's pixel format cannot be converted");
        return false;
    }
    // The matrix and range apply to YCbCr pictures; RGB ones are copied as they are.
    const bool rgbSource = (descriptor->flags & AV_PIX_FMT_FLAG_RGB) != 0;
    if (!rgbSource) {
        const int* coefficients = sws_getCoefficients(swsColorspace(color.matrix));
        sws_setColorspaceDetails(sws.get(), coefficients, color.fullRange ? 1 : 0,
                                 sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    }

    // Locked only after the checks that can return early; once the lock succeeds, each way out has
    // to unlock.
    if (buffer.lockBaseAddress(platform::kCVPixelBufferLock_ReadOnly) != 0) {
        fail(error, "the picture could not be read");
        return false;
    }
    out.assign(static_cast<std::size_t>(outW) * static_cast<std::size_t>(outH) * 3, 0);
    if (srcFormat == AV_PIX_FMT_BGRA && whole && unscaled) {
        // Read directly: exact, and no conversion needed.
        for (int y = 0; y < ch; ++y) {
            const std::uint8_t* row = buffer.baseAddress() + static_cast<std::size_t>(y) * buffer.bytesPerRow();
            std::uint16_t* dst = out.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(cw) * 3;
            for (int x = 0; x < cw; ++x) {
                // Bytes lie as B, G, R, A. Multiplying by 257 spreads 8 bits over the full 16-bit
                // range: 255 becomes 65535, 128 becomes 32896.
                dst[3 * x] = static_cast<std::uint16_t>(row[4 * x + 2] * 257);
                dst[3 * x + 1] = static_cast<std::uint16_t>(row[4 * x + 1] * 257);
                dst[3 * x + 2] = static_cast<std::uint16_t>(row[4 * x] * 257);
            }
        }
        buffer.unlockBaseAddress(platform::kCVPixelBufferLock_ReadOnly);
        return true;
    }
    const std::uint8_t* planes[4] = {};
    int strides[4] = {};
    if (buffer.isPlanar()) {
        for (std::size_t i = 0; i < std::min<std::size_t>(buffer.planeCount(), 4); ++i) {
            planes[i] = buffer.baseAddressOfPlane(i);
            strides[i] = static_cast<int>(buffer.bytesPerRowOfPlane(i));
        }
    } else {
        planes[0] = buffer.baseAddress();
        strides[0] = static_cast<int>(buffer.bytesPerRow());
    }
    // The region's origin in every plane (chroma planes are subsampled).
    for (int p = 0; p < 4; ++p) {
        if (!planes[p]) continue;
        for (int c = 0; c < descriptor->nb_components; ++c) {
            if (descriptor->comp[c].plane != p) continue;
            const bool chroma = !rgbSource && (c == 1 || c == 2);
            // For NV12 with x0 = 100 and y0 = 50, luma moves 50 rows and 100 bytes, while the
            // chroma plane moves 25 rows and 50 steps of 2 bytes. The shifts lose nothing, as
            // convertPictureToSrgb() has put the origin on the chroma grid.
            const int px = chroma ? x0 >> descriptor->log2_chroma_w : x0;
            const int py = chroma ? y0 >> descriptor->log2_chroma_h : y0;
            planes[p] += static_cast<std::ptrdiff_t>(py) * strides[p] +
                         static_cast<std::ptrdiff_t>(px) * descriptor->comp[c].step;
            // One shift per plane: components sharing a plane, such as NV12's U and V, must not
            // move it twice.
            break;
        }
    }
    // Planar float output: libswscale's 16-bit integer output widens 8-bit
    // samples by a shift, which leaves white short of full scale.
    const std::size_t planeSize = static_cast<std::size_t>(outW) * static_cast<std::size_t>(outH);
    std::vector<float> planar(planeSize * 3);
    std::uint8_t* dst[4] = {reinterpret_cast<std::uint8_t*>(planar.data()),
                            reinterpret_cast<std::uint8_t*>(planar.data() + planeSize),
                            reinterpret_cast<std::uint8_t*>(planar.data() + 2 * planeSize), nullptr};
    const int dstStrides[4] = {outW * 4, outW * 4, outW * 4, 0};
    const int rows = sws_scale(sws.get(), planes, strides, 0, ch, dst, dstStrides);
    buffer.unlockBaseAddress(platform::kCVPixelBufferLock_ReadOnly);
    if (rows != outH) {
        fail(error, "the picture could not be converted");
        return false;
    }
    // GBR planes to RGB 16-bit codes.
    const float* g = planar.data();
    const float* b = g + planeSize;
    const float* r = b + planeSize;
    // Filter overshoot can leave values below 0 or above 1; without the clamp they would not fit
    // the 16-bit code.
    auto code = [](float v) { return static_cast<std::uint16_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 65535.0f)); };
    for (std::size_t i = 0; i < planeSize; ++i) {
        out[3 * i] = code(r[i]);
        out[3 * i + 1] = code(g[i]);
        out[3 * i + 2] = code(b[i]);
    }
    return true;
}

// Non-linear RGB words (rows of w x 3) to upright 8-bit sRGB: the transfer
// undone, HDR tone-mapped, the primaries mapped, the turns and mirror applied.
SrgbPicture encodeSrgb(const std::vector<std::uint16_t>& rgb48, int w, int h, const ColorDescription& color,
                       int quarterTurns, bool mirrored) {
    const int turns = quarterTurns & 3;
    SrgbPicture out;
    out.width = (turns & 1) ? h : w;
    out.height = (turns & 1) ? w : h;
    out.rgb.assign(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 3, 0);

    // Linear light for every 16-bit code of the transfer, once.
    std::vector<float> linearOf(65536);
    for (std::size_t i = 0; i < linearOf.size(); ++i)
        linearOf[i] = eotf(static_cast<float>(i) / 65535.0f, color.transfer);
    const Matrix3 m = toBt709(color.gamut);
    const bool hlg = color.transfer == kTransferHLG;
    const bool hdr = color.transfer == kTransferPQ || hlg;
    // HLG uses a 1000-nit peak to match the system gamma below, so color.peakNits counts for PQ
    // but not for HLG. The floor of 203 keeps a low or zero peak from falling under the
    // tone-mapping target.
    const float contentPeak = std::max(hlg ? 1000.0f : color.peakNits, 203.0f);

    for (int y = 0; y < h; ++y) {
        const std::uint16_t* row = rgb48.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(w) * 3;
        for (int x = 0; x < w; ++x) {
            float l[3] = {linearOf[row[3 * x]], linearOf[row[3 * x + 1]], linearOf[row[3 * x + 2]]};
            if (hlg) {
                // HLG system gamma of 1.2: each channel is scaled by luminance to the power 0.2,
                // and 0.1 places the 1000-nit peak on the 10000-nit scale. White has ys = 1 and
                // becomes 0.1; a grey signal of 0.75 is about 0.265 linear and becomes about
                // 0.0203, or 203 nits.
                const float ys = 0.2627f * l[0] + 0.6780f * l[1] + 0.0593f * l[2];
                const float gain = std::pow(std::max(ys, 1e-6f), 0.2f) * 0.1f;
                for (float& c : l) c *= gain;
            }
            if (hdr)
                for (float& c : l) c = toneMap(c, contentPeak, 203.0f);
            // Counter-clockwise quarter turns, then the horizontal mirror.
            int ox = x, oy = y;
            // With w = 4 and h = 3, one turn gives a 3 x 4 output: the top left (0, 0) goes to (0,
            // 3) and the top right (3, 0) to (0, 0).
            switch (turns) {
            case 1: ox = y, oy = w - 1 - x; break;
            case 2: ox = w - 1 - x, oy = h - 1 - y; break;
            case 3: ox = h - 1 - y, oy = x; break;
            default: break;
            }
            // The mirror uses the output width, since it acts on the picture after its turns.
            if (mirrored) ox = out.width - 1 - ox;
            std::uint8_t* px = out.rgb.data() + (static_cast<std::size_t>(oy) * static_cast<std::size_t>(out.width) +
                                                 static_cast<std::size_t>(ox)) * 3;
            for (int c = 0; c < 3; ++c) {
                const float v = m[3 * c] * l[0] + m[3 * c + 1] * l[1] + m[3 * c + 2] * l[2];
                px[c] = static_cast<std::uint8_t>(std::lround(srgbOetf(v) * 255.0f));
            }
        }
    }
    return out;
}

}  // namespace

std::optional<SrgbPicture> convertPictureToSrgb(platform::PixelBuffer& buffer, const ColorDescription& color,
                                                const SrgbConversion& conversion, std::string* error) {
    const auto srcFormat = static_cast<AVPixelFormat>(platform::PixelBuffer::avPixelFormatForFormat(buffer.pixelFormatType()));
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(srcFormat);
    if (srcFormat == AV_PIX_FMT_NONE || !descriptor) {
        fail(error, "the picture's pixel format cannot be read");
        return std::nullopt;
    }
    // The region, on the chroma grid.
    int x0 = 0, y0 = 0, cw = buffer.width(), ch = buffer.height();
    if (conversion.cropWidth > 0 && conversion.cropHeight > 0) {
        const int gx = 1 << descriptor->log2_chroma_w, gy = 1 << descriptor->log2_chroma_h;
        // For 4:2:0, cropX = 101 and cropWidth = 50 give x0 = 100 and cw = (50 + 1 + 1) / 2 * 2 =
        // 52: columns 100 to 151 cover the wanted 101 to 150. The result can thus be slightly
        // larger than asked.
        x0 = conversion.cropX / gx * gx;
        y0 = conversion.cropY / gy * gy;
        cw = (conversion.cropWidth + (conversion.cropX - x0) + gx - 1) / gx * gx;
        ch = (conversion.cropHeight + (conversion.cropY - y0) + gy - 1) / gy * gy;
        if (x0 < 0 || y0 < 0 || cw < 1 || ch < 1 || x0 + cw > buffer.width() || y0 + ch > buffer.height()) {
            fail(error, "the region lies outside the picture");
            return std::nullopt;
        }
    }
    // Both scaled sizes must be positive, otherwise the region's own size is used. They apply
    // before the turns: 320 x 180 with one quarter turn comes out as 180 x 320.
    const int w = conversion.scaledWidth > 0 && conversion.scaledHeight > 0 ? conversion.scaledWidth : cw;
    const int h = conversion.scaledWidth > 0 && conversion.scaledHeight > 0 ? conversion.scaledHeight : ch;

    std::vector<std::uint16_t> rgb48;
    if (!readRgb48(buffer, color, x0, y0, cw, ch, w, h, rgb48, error)) return std::nullopt;

    return encodeSrgb(rgb48, w, h, color, conversion.quarterTurns, conversion.mirrored);
}

std::optional<SrgbPicture> convertRgbWordsToSrgb(const std::uint16_t* words, std::size_t wordsPerRow, int channels,
                                                 int width, int height, const ColorDescription& color,
                                                 const SrgbConversion& conversion, std::string* error) {
    // wordsPerRow counts 16-bit words, not bytes: 1920 pixels of 4 channels need at least 7680.
    // Larger values allow for row padding.
    if (!words || width < 1 || height < 1 || channels < 3 ||
        wordsPerRow < static_cast<std::size_t>(width) * static_cast<std::size_t>(channels)) {
        fail(error, "the picture cannot be read");
        return std::nullopt;
    }
    int x0 = 0, y0 = 0, cw = width, ch = height;
    // RGB has no chroma grid, so the crop is taken exactly as given.
    if (conversion.cropWidth > 0 && conversion.cropHeight > 0) {
        x0 = conversion.cropX;
        y0 = conversion.cropY;
        cw = conversion.cropWidth;
        ch = conversion.cropHeight;
        if (x0 < 0 || y0 < 0 || x0 + cw > width || y0 + ch > height) {
            fail(error, "the region lies outside the picture");
            return std::nullopt;
        }
    }
    std::vector<std::uint16_t> rgb48(static_cast<std::size_t>(cw) * static_cast<std::size_t>(ch) * 3);
    for (int y = 0; y < ch; ++y) {
        const std::uint16_t* row = words + static_cast<std::size_t>(y0 + y) * wordsPerRow;
        for (int x = 0; x < cw; ++x)
            for (int c = 0; c < 3; ++c)
                rgb48[(static_cast<std::size_t>(y) * cw + x) * 3 + c] =
                    row[static_cast<std::size_t>(x0 + x) * static_cast<std::size_t>(channels) + c];
    }
    // The matrix and range in color play no part on this path; a word of 65535 is read as full
    // signal.
    return encodeSrgb(rgb48, cw, ch, color, conversion.quarterTurns, conversion.mirrored);
}

}  // namespace qx

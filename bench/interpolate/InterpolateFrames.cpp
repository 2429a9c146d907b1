// interpolate_frames W H [--blend] < source.rgba64 > between.rgba64
//
// Reads raw RGBA frames of 16-bit little-endian words (ffmpeg's rgba64le),
// W x H each, and writes for every consecutive pair the picture half way
// between them, in the same form: through the frame-rate-conversion
// processor, or with --blend the plain mean of the two. Prints the time per
// pair (uploads, GPU work and the copy back; not the pipes) to stderr.
// interpolate_quality.sh feeds it and measures the result.
#include "platform/Clock.hpp"
#include "platform/FrameProcessor.hpp"
#include "platform/PixelFormat.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>

namespace {

using namespace platform;

// The result is exponent << 10 | mantissa with no sign bit, so input must not be negative. At or
// below 2^-14 the value is simply counted in steps of 2^-24: a 16-bit sample of 1 (1/65535)
// becomes 256. At exactly 2^-14 the count is 1024, which is already the code of the smallest
// normal half, so the two branches meet without a gap.
std::uint16_t toHalf(float f) {
    // Values here are within [0, 1]: normal halves or zero.
    if (f <= 6.1035156e-05f) return static_cast<std::uint16_t>(std::lround(f * 16777216.0f));
    int e;
    // frexp gives m in [0.5, 1), so m * 2 is the 1.x significand and e - 1 its exponent, biased by
    // 15. For 0.5, m is 0.5 and e is 0: exponent 14, mantissa 0, code 0x3800.
    const float m = std::frexp(f, &e);
    std::uint32_t mant = static_cast<std::uint32_t>(std::lround((m * 2.0f - 1.0f) * 1024.0f));
    std::uint32_t exponent = static_cast<std::uint32_t>(e - 1 + 15);
    // Rounding can carry out of the ten mantissa bits: 0.9999 gives 1023.8, rounded to 1024. The
    // carry moves into the exponent, making 0x3C00, which is 1.0.
    if (mant == 1024) {
        mant = 0;
        ++exponent;
    }
    return static_cast<std::uint16_t>((exponent << 10) | mant);
}

// Inverse of toHalf that also takes a sign. Normal codes get their implicit leading bit back
// through | 1024: 0x3C00 has exponent 15, so 1024 * 2^-10 = 1. Exponent 31 gets no special case,
// so the result is always finite; writeFrame clamps whatever lies above 1.
float fromHalf(std::uint16_t h) {
    const int exponent = (h >> 10) & 31, mantissa = h & 1023;
    const float v = exponent == 0 ? std::ldexp(static_cast<float>(mantissa), -24)
                                  : std::ldexp(static_cast<float>(mantissa | 1024), exponent - 25);
    return (h & 0x8000) ? -v : v;
}

// False means the input ended, whether cleanly between frames or inside one. In the second case
// the upper rows of the target are already overwritten, so its content must not be used.
bool readFrame(int w, int h, const PixelBufferRef& into) {
    std::vector<std::uint16_t> row(static_cast<std::size_t>(w) * 4);
    for (int y = 0; y < h; ++y) {
        if (std::fread(row.data(), 2, row.size(), stdin) != row.size()) return false;
        // Rows are addressed through bytesPerRow because a buffer's stride may be larger than w *
        // 8 bytes.
        auto* out = reinterpret_cast<std::uint16_t*>(into->baseAddress() + y * into->bytesPerRow());
        for (std::size_t i = 0; i < row.size(); ++i) out[i] = toHalf(row[i] / 65535.0f);
    }
    return true;
}

void writeFrame(int w, int h, const PixelBuffer& from) {
    std::vector<std::uint16_t> row(static_cast<std::size_t>(w) * 4);
    for (int y = 0; y < h; ++y) {
        const auto* in = reinterpret_cast<const std::uint16_t*>(from.baseAddress() + y * from.bytesPerRow());
        for (std::size_t i = 0; i < row.size(); ++i) {
            // Alpha is written as opaque whatever the buffer holds. Colours are clamped before
            // scaling, since a value outside [0, 1] would not fit the 16-bit word.
            const float v = i % 4 == 3 ? 1.0f : fromHalf(in[i]);
            row[i] = static_cast<std::uint16_t>(std::lround(std::fmin(std::fmax(v, 0.0f), 1.0f) * 65535.0f));
        }
        std::fwrite(row.data(), 2, row.size(), stdout);
    }
}

// Averages decoded values, not half codes: 0 and 1.0 give 0.5, whereas the mean of their codes,
// 0x1E00, would be about 0.006. All three buffers must have the same size, though each keeps its
// own stride.
void blend(const PixelBuffer& a, const PixelBuffer& b, PixelBuffer& out) {
    for (int y = 0; y < a.height(); ++y) {
        const auto* p = reinterpret_cast<const std::uint16_t*>(a.baseAddress() + y * a.bytesPerRow());
        const auto* q = reinterpret_cast<const std::uint16_t*>(b.baseAddress() + y * b.bytesPerRow());
        auto* o = reinterpret_cast<std::uint16_t*>(out.baseAddress() + y * out.bytesPerRow());
        for (int i = 0; i < a.width() * 4; ++i) o[i] = toHalf((fromHalf(p[i]) + fromHalf(q[i])) * 0.5f);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The engine runs on whatever device the machine has, software rasterizers included.
    ::setenv("BRIMLO_FRC_SOFTWARE_RENDERER", "1", 1);
    if (argc < 3) {
        std::fprintf(stderr, "usage: interpolate_frames W H [--blend] < frames > between\n");
        return 2;
    }
    const int w = std::atoi(argv[1]), h = std::atoi(argv[2]);
    const bool plain = argc > 3 && std::string(argv[3]) == "--blend";
    // Made in blend mode as well, so both modes refuse the same sizes.
    auto configuration = FrameRateConversionConfiguration::make(w, h, false, 1, 1);
    if (!configuration) {
        std::fprintf(stderr, "interpolate_frames: size %dx%d refused\n", w, h);
        return 2;
    }
    auto processor = FrameProcessor::create();
    Error error;
    if (!plain && !processor->startSession(*configuration, &error)) {
        std::fprintf(stderr, "interpolate_frames: %s\n", error.localizedDescription.c_str());
        return 1;
    }
    PixelBufferRef previous, current, out;
    for (PixelBufferRef* b : {&previous, &current, &out}) {
        if (PixelBuffer::create(w, h, kCVPixelFormatType_64RGBAHalf, nullptr, b) != kCVReturnSuccess) return 1;
    }
    // The loop needs a frame in hand before it can form a pair. Empty input therefore fails here,
    // while a single frame ends normally with 0 pairs.
    if (!readFrame(w, h, previous)) return 1;
    double totalUs = 0.0;
    int pairs = 0;
    while (readFrame(w, h, current)) {
        const std::int64_t start = clock::uptimeMicros();
        if (plain) {
            blend(*previous, *current, *out);
        } else {
            // The output time 1001 is half of 2002 and so agrees with the 0.5 phase.
            FrameRateConversionParameters parameters{{previous, MediaTime::make(0, 48000)},
                                                     {current, MediaTime::make(2002, 48000)},
                                                     {0.5f},
                                                     FrameRateConversionSubmissionMode::Sequential,
                                                     {{out, MediaTime::make(1001, 48000)}}};
            // Turns the completion callback into a blocking wait. The callback holds a reference
            // to this local, and waiting here keeps it alive until the result is in; it also means
            // the output is finished before it is written.
            std::promise<std::string> done;
            processor->processWithParameters(parameters, [&done](const FrameRateConversionParameters&, const Error* e) {
                done.set_value(e ? e->localizedDescription : std::string());
            });
            const std::string failure = done.get_future().get();
            if (!failure.empty()) {
                std::fprintf(stderr, "interpolate_frames: %s\n", failure.c_str());
                return 1;
            }
        }
        totalUs += static_cast<double>(clock::uptimeMicros() - start);
        ++pairs;
        writeFrame(w, h, *out);
        // Exchanges the handles, not the pixels: the newer frame becomes the first of the next
        // pair, and the older buffer is refilled by the next read.
        std::swap(previous, current);
    }
    if (!plain) processor->endSession();
    std::fprintf(stderr, "interpolate_frames: %d pairs, %.1f ms per pair\n", pairs,
                 pairs ? totalUs / pairs / 1000.0 : 0.0);
    return 0;
}

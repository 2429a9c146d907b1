#include "core/policies/DecoderThreads.hpp"

#include <algorithm>
#include <cmath>

namespace qx {
namespace {
// Pixels a second one decoder thread is counted to decode: a quarter of what
// one core decodes of 4K 10-bit HEVC on a current desktop processor, so a
// slower processor and pictures harder than average still keep up.
constexpr double kPixelsPerThreadPerSecond = 80e6;
constexpr double kFallbackFps = 30.0;
constexpr int kMinThreads = 2, kMaxThreads = 16;
}  // namespace

int decoderThreadCount(int width, int height, double fps, unsigned cores) {
    const double w = std::max(width, 1), h = std::max(height, 1);
    const double rate = fps > 0 && std::isfinite(fps) ? std::min(fps, 1000.0) : kFallbackFps;
    const double wanted = std::ceil(w * h * rate / kPixelsPerThreadPerSecond);
    const int ceiling = std::clamp(static_cast<int>(std::min(cores, 1024u)), kMinThreads, kMaxThreads);
    return static_cast<int>(std::clamp(wanted, static_cast<double>(kMinThreads), static_cast<double>(ceiling)));
}

}  // namespace qx

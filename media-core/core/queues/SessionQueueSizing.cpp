/*
 * Turns stream facts into queue capacities by dividing a byte or time budget by the size of one
 * item and clamping the result. Each function replaces unknown or non-positive facts with a
 * fallback before it divides, so odd container values still give a usable size. The four functions
 * share only the constants below and keep no state, so they can be called in any order.
 */
#include "core/queues/SessionQueueSizing.hpp"

#include <algorithm>
#include <cmath>

namespace qx {
namespace {
constexpr std::int64_t kFrameQueueWantBytes = 78643200;     // 75 MiB
constexpr std::int64_t kFrameQueueCeilingBytes = 157286400;  // 150 MiB
constexpr int kFrameQueueMinFrames = 2, kFrameQueueMaxFrames = 8;
constexpr int kFramesPerEighthUnknownFps = 4;

constexpr std::int64_t kVideoQueueLocalBytes = 33554432;    // 32 MiB
constexpr std::int64_t kVideoQueueRemoteBytes = 134217728;  // 128 MiB
constexpr std::size_t kVideoQueueLocalMax = 48, kVideoQueueRemoteMax = 192;
constexpr std::size_t kVideoQueueMin = 2;
constexpr std::size_t kVideoQueueDefault = 48, kVideoQueueRemoteDefault = 96;
constexpr double kFallbackFps = 30.0;
// A file's average rate includes its audio and container: count 85 % as video.
constexpr double kVideoShareOfFileRate = 0.85;

constexpr std::size_t kAudioQueueMin = 768, kAudioQueueMax = 16384;
constexpr double kAudioQueueSeconds = 8.0;
constexpr std::int64_t kTrueHdPacketUs = 833;

constexpr double kFoldMinSeconds = 0.5;
constexpr double kFoldEndMarginSeconds = 1.0;
}  // namespace

FrameQueueSizing frameQueueSizing(int width, int height, double fps) {
    FrameQueueSizing s;
    // Sides below 2 count as 1, which keeps the divisions below away from zero; the 64-bit type
    // keeps width × height × 3 from overflowing int.
    const std::int64_t w = width < 2 ? 1 : width, h = height < 2 ? 1 : height;
    s.bytesPerFrame = w * h * 3;
    // An eighth of a second in frames, rounded up: 30 fps gives 4. The cap comes before the cast
    // because a huge or infinite rate would not fit an int.
    const int eighth = fps > 0 ? static_cast<int>(std::min(std::ceil(fps * 0.125), 1e6)) : kFramesPerEighthUnknownFps;
    // The 75 MiB share decides for small frames, the eighth of a second for large ones, but no
    // further than 150 MiB. 3840 × 2160 at 30 fps: 24883200 bytes a frame, so max(3, min(6, 4)) =
    // 4. 1920 × 1080 gets 12 from the first term, clamped to 8.
    const std::int64_t want = std::max<std::int64_t>(kFrameQueueWantBytes / s.bytesPerFrame,
                                                     std::min<std::int64_t>(kFrameQueueCeilingBytes / s.bytesPerFrame, eighth));
    s.wanted = static_cast<int>(std::clamp<std::int64_t>(want, kFrameQueueMinFrames, kFrameQueueMaxFrames));
    s.minimum = std::clamp(eighth, kFrameQueueMinFrames, kFrameQueueMaxFrames);
    return s;
}

std::size_t videoPacketCapacity(bool hasVideo, bool remoteVolume, double fps, std::int64_t bitRate,
                                std::int64_t fileSizeBytes, double durationSeconds) {
    if (!hasVideo) return kVideoQueueDefault;
    // Written as a negation so that NaN also takes the fallback.
    if (!(fps > 0)) fps = kFallbackFps;
    double bytesPerFrame = 0;
    // A bit rate that yields less than one byte a frame is treated as unknown, and the file's
    // average rate is tried instead.
    if (bitRate > 0 && bitRate / 8.0 / fps >= 1) bytesPerFrame = bitRate / 8.0 / fps;
    else if (fileSizeBytes > 0 && durationSeconds > 0) {
        const double estimate = static_cast<double>(fileSizeBytes) / durationSeconds * kVideoShareOfFileRate / fps;
        if (estimate >= 1) bytesPerFrame = estimate;
    }
    if (!(bytesPerFrame >= 1) || !std::isfinite(bytesPerFrame))
        return remoteVolume ? kVideoQueueRemoteDefault : kVideoQueueDefault;
    const double budget = static_cast<double>(remoteVolume ? kVideoQueueRemoteBytes : kVideoQueueLocalBytes);
    // At 400 Mbit/s and 25 fps a frame takes 2000000 bytes, so 16 packets fit locally and 67
    // remotely. At 20 Mbit/s the quotients 335 and 1342 are cut to 48 and 192.
    const double capacity = std::floor(budget / bytesPerFrame);
    const double ceiling = static_cast<double>(remoteVolume ? kVideoQueueRemoteMax : kVideoQueueLocalMax);
    return static_cast<std::size_t>(std::clamp(capacity, static_cast<double>(kVideoQueueMin), ceiling));
}

std::size_t audioPacketCapacity(std::int64_t packetDurationUs, const std::string& codecName) {
    std::int64_t d = packetDurationUs;
    if (d <= 0) {
        if (codecName != "mlp" && codecName != "truehd") return kAudioQueueMin;
        d = kTrueHdPacketUs;
    }
    // 833 µs packets give 9604. Packets of 21333 µs would need only 376 and are raised to 768.
    const double capacity = std::ceil(1e6 / static_cast<double>(d) * kAudioQueueSeconds);
    return static_cast<std::size_t>(
        std::clamp(capacity, static_cast<double>(kAudioQueueMin), static_cast<double>(kAudioQueueMax)));
}

FoldedStart foldedStart(double startSeconds, double durationSeconds, std::int64_t frameIntervalUs,
                        std::int64_t videoStartUs) {
    FoldedStart f;
    const double s = startSeconds, d = durationSeconds;
    if (s > kFoldMinSeconds && d > 0 && s < d - kFoldEndMarginSeconds) {
        f.folded = true;
        f.activeStartSeconds = s;
        f.audioNextPtsUs = static_cast<std::int64_t>(s * 1e6);
        // The display target stays two frame intervals before the end, while the audio keeps the
        // requested start. With d = 100, s = 98.5 and a 1 s interval, the target is 98000000 and
        // the audio 98500000.
        const std::int64_t endGuard = static_cast<std::int64_t>(d * 1e6) - 2 * std::max<std::int64_t>(frameIntervalUs, 0);
        f.displayTargetUs = std::max<std::int64_t>(std::min(f.audioNextPtsUs, endGuard), 0);
    } else {
        // Not folded: displayTargetUs keeps its default of -1, and a negative stream start is
        // raised to 0.
        f.audioNextPtsUs = std::max<std::int64_t>(videoStartUs, 0);
    }
    return f;
}

}  // namespace qx

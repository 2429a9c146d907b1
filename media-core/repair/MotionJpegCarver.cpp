// Motion JPEG images of an mdat without a movie box: one complete JPEG image
// per frame, found from its start of image (FF D8 FF) by walking its marker
// segments and its entropy-coded data to the end of image (FF D9).
#include "repair/FrameCarving.hpp"
#include "repair/JpegFrame.hpp"

#include <algorithm>
#include <cstring>

namespace qxresil {

namespace {

constexpr std::int64_t kScanSpan = 1LL << 30;
constexpr std::int64_t kSearchSpan = 8 << 20;
constexpr std::int64_t kWindow = 4 << 20;
constexpr int kMeasureTries = 4;  // 4, 8, 16 and 32 MiB

// Reads [x, x + n) of the payload through one buffer, refilled only when it
// does not already hold what is asked.
class ByteWindow {
public:
    ByteWindow(const qx::PositionalReader& reader, std::int64_t end) : reader_(reader), end_(end) {}

    // The bytes at x, up to n of them (fewer at the end of the payload or of
    // what could be read); *available receives how many.
    const std::uint8_t* view(std::int64_t x, std::int64_t n, std::int64_t* available) {
        n = std::max<std::int64_t>(0, std::min(n, end_ - x));
        if (!(at_ >= 0 && x >= at_ && x + n <= at_ + held_)) {
            bytes_.resize(static_cast<std::size_t>(n));
            held_ = 0;
            at_ = x;
            while (held_ < n) {
                const std::int64_t got = reader_(x + held_, bytes_.data() + held_, static_cast<std::uint64_t>(n - held_));
                if (got <= 0) break;
                held_ += got;
            }
        }
        *available = std::min(n, at_ + held_ - x);
        return bytes_.data() + (x - at_);
    }

    // What the buffer already holds from x on, without reading; null when it
    // does not hold x.
    const std::uint8_t* peek(std::int64_t x, std::int64_t* available) const {
        if (at_ < 0 || x < at_ || x >= at_ + held_) return nullptr;
        *available = at_ + held_ - x;
        return bytes_.data() + (x - at_);
    }

private:
    const qx::PositionalReader& reader_;
    std::int64_t end_;
    std::vector<std::uint8_t> bytes_;
    std::int64_t at_ = -1;
    std::int64_t held_ = 0;
};

}  // namespace

bool carveMotionJpegFrames(const qx::PositionalReader& reader, std::int64_t start, std::int64_t end,
                           CarvedVideoTrack& track, const AbortTest& abort, bool* aborted) {
    if (aborted) *aborted = false;
    const auto stop = [&] { return abort && abort(); };
    const std::int64_t limit = std::min(start + kScanSpan, end);
    ByteWindow window(reader, end);
    std::vector<CarvedFrame> frames;
    JpegImage first;
    std::int64_t p = start;
    bool scanning = true;
    while (scanning && frames.size() < kCarveMaxFrames && p + 4 <= limit) {
        if (stop()) {
            if (aborted) *aborted = true;
            return false;
        }
        // The next start of image followed by a marker.
        const std::int64_t bound = std::min(p + kSearchSpan, limit);
        std::int64_t s = -1;
        for (std::int64_t w = p; w < bound && s < 0;) {
            if (stop()) {
                scanning = false;
                break;
            }
            std::int64_t n = 0;
            const std::uint8_t* b = window.peek(w, &n);
            if (!b || n < 3) b = window.view(w, std::min(kWindow, bound - w), &n);
            n = std::min(n, bound - w);
            if (n < 3) break;
            for (std::int64_t i = 0; i + 2 < n; ++i) {
                const void* hit = std::memchr(b + i, 0xFF, static_cast<std::size_t>(n - 2 - i));
                if (!hit) break;
                i = static_cast<const std::uint8_t*>(hit) - b;
                if (b[i + 1] == 0xD8 && b[i + 2] == 0xFF) {
                    s = w + i;
                    break;
                }
            }
            w += n - 2;
        }
        if (!scanning || s < 0 || s >= bound) break;

        // Measure the image in a window that grows only while the image may
        // simply be longer than the window; a malformed image is given up at once.
        // What the buffer already holds decides first: an image found or
        // malformed there is the same in any larger window.
        bool found = false;
        JpegImage image;
        std::int64_t held = 0;
        const std::uint8_t* inBuffer = window.peek(s, &held);
        const JpegMeasure quick = inBuffer ? measureJpegImage(inBuffer, held, image) : JpegMeasure::NeedMore;
        found = quick == JpegMeasure::Frame;
        std::int64_t size = kWindow;
        for (int attempt = 0; quick == JpegMeasure::NeedMore && attempt < kMeasureTries; ++attempt, size *= 2) {
            const std::int64_t want = std::min(size, end - s);
            std::int64_t n = 0;
            const std::uint8_t* b = window.view(s, want, &n);
            const JpegMeasure m = measureJpegImage(b, n, image);
            if (m == JpegMeasure::Frame) {
                found = true;
                break;
            }
            if (m == JpegMeasure::Malformed || n < size) break;
        }
        if (found && (frames.empty() || (image.width == first.width && image.height == first.height))) {
            if (frames.empty()) first = image;
            frames.push_back({s, static_cast<std::uint32_t>(image.length)});
            p = s + image.length;
        } else {
            p = s + 2;
        }
    }
    if (frames.size() < 2) return false;
    track.frames = std::move(frames);
    track.width = static_cast<std::int32_t>(first.width);
    track.height = static_cast<std::int32_t>(first.height);
    std::memcpy(track.sampleEntryType, "jpeg", 5);
    track.frameRateNum = 25;
    track.frameRateDen = 1;
    track.frameRateFromStream = false;
    track.codecName = "mjpeg";
    track.syncFrames.clear();
    track.configBox.clear();
    return true;
}

}  // namespace qxresil

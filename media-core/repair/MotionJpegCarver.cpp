// Motion JPEG images of an mdat without a movie box: one complete JPEG image
// per frame, found from its start of image (FF D8 FF) by walking its marker
// segments and its entropy-coded data to the end of image (FF D9).
#include "repair/FrameCarving.hpp"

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

enum class Measure { Frame, Malformed, NeedMore };

struct Image {
    std::int64_t length = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

bool isStartOfFrame(std::uint8_t m, std::uint32_t length) {
    switch (m) {
        case 0xC0: case 0xC1: case 0xC2: case 0xC3: case 0xC5: case 0xC6: case 0xC7:
        case 0xC9: case 0xCA: case 0xCB:
            return length >= 7;
        case 0xCD: case 0xCE: case 0xCF:
            return length > 6;
        default:
            return false;
    }
}

std::uint32_t be16(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }

// One JPEG image at b[0], within the n bytes available. NeedMore only when
// the bytes ran out: a larger window may still hold the whole image.
Measure measureImage(const std::uint8_t* b, std::int64_t n, Image& image) {
    if (n < 4 || b[0] != 0xFF || b[1] != 0xD8) return n < 4 ? Measure::NeedMore : Measure::Malformed;
    std::int64_t q = 2;
    std::uint32_t width = 0, height = 0;
    // Marker segments up to the start of scan.
    for (;;) {
        if (q + 2 > n) return Measure::NeedMore;
        if (b[q] != 0xFF) return Measure::Malformed;
        const std::uint8_t m = b[q + 1];
        if (m == 0xFF) {
            q += 1;  // fill byte
        } else if (m >= 0xD0 && m <= 0xD8) {
            q += 2;
        } else if (m == 0xD9) {
            return Measure::Malformed;  // end of image before any scan
        } else {
            if (q + 4 > n) return Measure::NeedMore;
            const std::uint32_t length = be16(b + q + 2);
            if (length < 2) return Measure::Malformed;
            if (q + 2 + length > n) return Measure::NeedMore;
            if (isStartOfFrame(m, length)) {
                height = be16(b + q + 5);
                width = be16(b + q + 7);
            }
            q += 2 + length;
            if (m == 0xDA) break;
        }
        if (q + 4 > n) return Measure::NeedMore;
    }
    // Entropy-coded data, with restart markers and further scans, to the end of image.
    while (q < n) {
        if (b[q] != 0xFF) {
            const void* next = std::memchr(b + q, 0xFF, static_cast<std::size_t>(n - q));
            if (!next) return Measure::NeedMore;
            q = static_cast<const std::uint8_t*>(next) - b;
            continue;
        }
        if (q + 2 > n) return Measure::NeedMore;
        const std::uint8_t m = b[q + 1];
        if (m == 0x00 || (m >= 0xD0 && m <= 0xD7)) {
            q += 2;
        } else if (m == 0xFF) {
            q += 1;
        } else if (m == 0xC4 || (m >= 0xDA && m <= 0xDD)) {
            if (q + 4 > n) return Measure::NeedMore;
            const std::uint32_t length = be16(b + q + 2);
            if (length < 2) return Measure::Malformed;
            if (q + 2 + length > n) return Measure::NeedMore;
            q += 2 + length;
        } else if (m == 0xD9) {
            if (width == 0 || height == 0) return Measure::Malformed;
            image = {q + 2, width, height};
            return Measure::Frame;
        } else {
            return Measure::Malformed;
        }
    }
    return Measure::NeedMore;
}

}  // namespace

bool carveMotionJpegFrames(const qx::PositionalReader& reader, std::int64_t start, std::int64_t end,
                           CarvedVideoTrack& track, const AbortTest& abort, bool* aborted) {
    if (aborted) *aborted = false;
    const auto stop = [&] { return abort && abort(); };
    const std::int64_t limit = std::min(start + kScanSpan, end);
    ByteWindow window(reader, end);
    std::vector<CarvedFrame> frames;
    Image first;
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
        Image image;
        std::int64_t held = 0;
        const std::uint8_t* inBuffer = window.peek(s, &held);
        const Measure quick = inBuffer ? measureImage(inBuffer, held, image) : Measure::NeedMore;
        found = quick == Measure::Frame;
        std::int64_t size = kWindow;
        for (int attempt = 0; quick == Measure::NeedMore && attempt < kMeasureTries; ++attempt, size *= 2) {
            const std::int64_t want = std::min(size, end - s);
            std::int64_t n = 0;
            const std::uint8_t* b = window.view(s, want, &n);
            const Measure m = measureImage(b, n, image);
            if (m == Measure::Frame) {
                found = true;
                break;
            }
            if (m == Measure::Malformed || n < size) break;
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

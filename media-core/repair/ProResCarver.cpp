// ProRes frames of an mdat without a movie box. Every frame begins with a
// frame header (its size, "icpf", the header size, the picture size and the
// chroma format), so the carver walks from one frame to the next by the size
// the header states, and searches for the next "icpf" over a damaged stretch.
#include "repair/FrameCarving.hpp"
#include "repair/ProResFrameHeader.hpp"

#include "io/PatternSearch.hpp"
#include "platform/ByteOrder.hpp"

#include <cstring>

namespace qxresil {

namespace {

constexpr std::uint32_t kMinFrame = 32;
constexpr std::uint32_t kMaxFrame = 64u << 20;
constexpr std::uint32_t kMaxDimension = 16384;
constexpr int kMaxResyncs = 4096;
constexpr std::int64_t kResyncSpan = 8 << 20;
constexpr std::uint8_t kIcpf[4] = {'i', 'c', 'p', 'f'};

// Frames per second as num / den. Entry 0 of the table only fills the index, since the carver
// looks up codes 1 to 11.
struct RateCode {
    std::uint32_t num, den;
};
// frame_rate_code 1 to 11.
constexpr RateCode kRates[12] = {{0, 1},     {24000, 1001}, {24, 1}, {25, 1},         {30000, 1001}, {30, 1},
                                 {50, 1},    {60000, 1001}, {60, 1}, {100, 1},        {120000, 1001}, {120, 1}};

struct FrameHeader {
    std::uint32_t size = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int chroma = 0;
    int rateCode = 0;
};

// Accepts a frame only if its whole stated size fits before end. h is written on success alone,
// and a short read counts as no frame.
bool readFrameHeader(const qx::PositionalReader& reader, std::int64_t p, std::int64_t end, FrameHeader& h) {
    std::uint8_t b[kProResFrameHeaderMin];
    if (reader(p, b, sizeof b) != static_cast<std::int64_t>(sizeof b)) return false;
    ProResFrameHeader f;
    if (!readProResFrameHeader(b, sizeof b, f)) return false;
    if (f.frameSize < kMinFrame || f.frameSize > kMaxFrame || f.frameSize > end - p) return false;
    // frameSize is at least 32 by now, so the subtraction cannot wrap; the 8 bytes are the size
    // field and the tag.
    if (f.headerSize < 20 || f.headerSize > f.frameSize - 8) return false;
    if (f.version > 1) return false;  // reserved byte 0, bit stream version 0 or 1
    if (f.width < 1 || f.width > kMaxDimension || f.height < 1 || f.height > kMaxDimension) return false;
    if (f.chromaFormat < 2) return false;  // 4:2:2 or 4:4:4
    h = {f.frameSize, f.width, f.height, f.chromaFormat, f.rateCode};
    return true;
}

}  // namespace

bool carveProResFrames(const qx::PositionalReader& reader, std::int64_t start, std::int64_t end,
                       CarvedVideoTrack& track, const AbortTest& abort) {
    std::vector<CarvedFrame> frames;
    FrameHeader first;
    bool rateChanged = false;
    int resyncs = 0;
    PatternSearchCache cache;
    std::int64_t p = start;
    while (p + 24 <= end && frames.size() < kCarveMaxFrames) {
        if (abort && abort()) return false;
        FrameHeader h;
        bool isFrame = readFrameHeader(reader, p, end, h);
        // A frame with other dimensions than the first is treated as damage, because the track
        // holds one width and height.
        if (isFrame && !frames.empty() && (h.width != first.width || h.height != first.height)) isFrame = false;
        if (isFrame) {
            if (frames.empty()) first = h;
            else if (h.rateCode != first.rateCode) rateChanged = true;
            frames.push_back({p, h.size});
            p += h.size;
            continue;
        }
        if (resyncs >= kMaxResyncs) break;
        std::int64_t hit = -1;
        // The tag sits 4 bytes into a frame, so a search from p + 4 could find the rejected frame
        // again. With p = 1000 the search starts at 1005, and a hit at 5004 moves p to 5000.
        const std::int64_t from = p + 5;
        const std::int64_t until = std::min(p + kResyncSpan, end);
        // A failed search ends the walk but keeps the frames found so far. The last test makes p
        // grow on each resync.
        if (from >= until || !findPatternForward(reader, from, until, kIcpf, hit, &abort, &cache) || hit - 4 <= p)
            break;
        p = hit - 4;
        ++resyncs;
    }
    // Asks again because an abort can also end the search above. The track is still untouched at
    // this point.
    if ((abort && abort()) || frames.size() < 2) return false;

    track.frames = std::move(frames);
    track.width = static_cast<std::int32_t>(first.width);
    track.height = static_cast<std::int32_t>(first.height);
    // Five bytes copy the four characters and the closing zero.
    std::memcpy(track.sampleEntryType, first.chroma == 3 ? "ap4h" : "apch", 5);
    if (!rateChanged && first.rateCode >= 1 && first.rateCode <= 11) {
        track.frameRateNum = kRates[first.rateCode].num;
        track.frameRateDen = kRates[first.rateCode].den;
        track.frameRateFromStream = true;
    } else {
        // Reached when the code is out of range or varies between frames; the false flag marks 24
        // as assumed, not read.
        track.frameRateNum = 24;
        track.frameRateDen = 1;
        track.frameRateFromStream = false;
    }
    track.codecName = "prores";
    track.syncFrames.clear();
    track.configBox.clear();
    return true;
}

}  // namespace qxresil

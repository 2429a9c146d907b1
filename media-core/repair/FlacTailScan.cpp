#include "repair/FlacTailScan.hpp"

#include "repair/FlacFrameHeader.hpp"

#include "platform/ByteOrder.hpp"

#include <algorithm>
#include <cstring>

namespace qx {

namespace {

constexpr std::size_t kId3v1Bytes = 128;
constexpr std::size_t kApeFooterBytes = 32;
constexpr std::uint32_t kApeHasHeaderFlag = 0x80000000u;
// The search starts this many bytes before the end: the smallest frame.
constexpr std::size_t kSmallestFrameBytes = 9;
// Fewer bytes than this left after the tags hold no frame worth searching.
constexpr std::size_t kMinTailBytes = 16;

// The end of the audio data once trailing tags are set aside; false when an
// APE footer states an impossible size.
bool audioEnd(const std::uint8_t* tail, std::size_t length, std::size_t* end) {
    std::size_t e = length;
    if (e >= kId3v1Bytes && std::memcmp(tail + e - kId3v1Bytes, "TAG", 3) == 0) e -= kId3v1Bytes;
    if (e >= kApeFooterBytes && std::memcmp(tail + e - kApeFooterBytes, "APETAGEX", 8) == 0) {
        const std::uint8_t* footer = tail + e - kApeFooterBytes;
        std::uint64_t size = platform::readLe32(footer + 12);  // items and footer
        if (size < kApeFooterBytes) return false;
        if (platform::readLe32(footer + 20) & kApeHasHeaderFlag) size += kApeFooterBytes;
        if (size > e) return false;
        e -= static_cast<std::size_t>(size);
    }
    *end = e;
    return true;
}

bool agrees(const FlacFrameHeader& h, const FlacStreamInfo& info, std::uint64_t* outSample) {
    if (h.channels != info.channels) return false;
    if (h.sampleRate != 0 && h.sampleRate != info.sampleRate) return false;
    if (h.bitsPerSample != 0 && h.bitsPerSample != info.bitsPerSample) return false;
    if (h.variableBlockSize) {
        *outSample = h.codedNumber + h.blockSize;
        return true;
    }
    if (info.minBlockSize == 0 || info.minBlockSize != info.maxBlockSize) return false;
    *outSample = h.codedNumber * info.maxBlockSize + h.blockSize;
    return true;
}

}  // namespace

std::int64_t flacFrameSizeBound(const FlacStreamInfo& info) {
    const std::int64_t channels = std::clamp<std::int64_t>(info.channels, 1, 8);
    const std::int64_t bits = std::clamp<std::int64_t>(info.bitsPerSample, 1, 32);
    const std::int64_t block = info.maxBlockSize ? info.maxBlockSize : 65535;
    const std::int64_t computed = channels * ((block * (bits + 1) + 7) / 8 + 5) + 19;
    if (info.maxFrameSize != 0 && info.maxFrameSize <= computed) return info.maxFrameSize;
    return computed;
}

std::int64_t flacTailReadLength(const FlacStreamInfo& info, std::int64_t fileSize) {
    return std::min({flacFrameSizeBound(info) + kFlacTailSlackBytes, kFlacTailMaxBytes, std::max<std::int64_t>(fileSize, 0)});
}

bool flacLastFrameEndSampleInTail(const std::uint8_t* tail, std::size_t length, const FlacStreamInfo& info,
                                  const std::function<bool()>& aborted, std::uint64_t* outSample) {
    std::size_t end = 0;
    if (!tail || !outSample || !audioEnd(tail, length, &end) || end < kMinTailBytes) return false;

    // The whole tail read is searched, not just the last frame-size bound: when
    // the last frame was cut short, the one before it begins further back.
    // Headers met so far (nearest to the end first): a frame may end where a
    // later one begins when the last frame of the file was cut short.
    std::size_t later[kFlacTailMaxCrcChecks] = {};
    int checks = 0;
    for (std::size_t p = end - kSmallestFrameBytes + 1; p-- > 0;) {
        if (tail[p] != 0xFF || (tail[p + 1] & 0xFE) != 0xF8) continue;
        FlacFrameHeader h;
        if (!parseFlacFrameHeader(tail + p, end - p, &h)) continue;
        if (end - p < h.headerLength + 2u) continue;
        if (checks == kFlacTailMaxCrcChecks) return false;
        if (aborted && aborted()) return false;
        bool complete = flacFrameCrcValid(tail + p, end - p);
        for (int i = checks - 1; i >= 0 && !complete; --i)
            complete = later[i] - p >= h.headerLength + 2u && flacFrameCrcValid(tail + p, later[i] - p);
        later[checks++] = p;
        if (complete) return agrees(h, info, outSample);
    }
    return false;
}

}  // namespace qx

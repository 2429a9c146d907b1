// FLAC STREAMINFO (the codec configuration of a FLAC stream, 34 bytes,
// big-endian): block and frame size bounds, the sample format, the total
// sample count the encoder declared and the MD5 signature of the decoded
// audio. The session start keeps it for the end-of-file check of the demux
// thread and for deciding whether the audio decoder verifies the signature.
// Pure values; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace qx {

inline constexpr std::size_t kFlacStreamInfoBytes = 34;

struct FlacStreamInfo {
    std::uint16_t minBlockSize = 0, maxBlockSize = 0;
    std::uint32_t minFrameSize = 0, maxFrameSize = 0;  // 24 bits each
    std::uint32_t sampleRate = 0;                      // 20 bits
    std::uint8_t channels = 0;                         // 1 … 8
    std::uint8_t bitsPerSample = 0;                    // 1 … 32
    std::uint64_t totalSamples = 0;                    // 36 bits; 0 when unknown
    std::array<std::uint8_t, 16> md5{};
    std::array<std::uint8_t, kFlacStreamInfoBytes> raw{};

    bool hasMd5() const;
};

// Null when fewer than 34 bytes are given (longer data: the first 34 count).
std::optional<FlacStreamInfo> parseFlacStreamInfo(const std::uint8_t* data, std::size_t size);

}  // namespace qx

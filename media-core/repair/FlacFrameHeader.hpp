// FLAC frame headers: the parser (sync code, block size, sample rate, channel
// assignment, sample size, the UTF-8-style coded frame or sample number and
// the header's CRC-8) and the frame CRC-16 check. Shared by the player core's
// FLAC integrity check and the FLAC tail scan of the demuxer.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx {

struct FlacFrameHeader {
    std::uint32_t blockSize = 0;
    std::uint32_t sampleRate = 0;     // 0: STREAMINFO gives it
    std::uint32_t channels = 0;
    std::uint32_t bitsPerSample = 0;  // 0: STREAMINFO gives it
    bool variableBlockSize = false;   // codedNumber is a sample number, else a frame number
    std::uint64_t codedNumber = 0;
    std::uint32_t headerLength = 0;   // bytes, the CRC-8 included
};

// The smallest header: sync (2), codes (2), one-byte number, CRC-8.
inline constexpr std::size_t kFlacMinHeaderBytes = 6;

// True when a complete, valid frame header with a correct CRC-8 starts at
// data within `available` bytes. out (may be null) is zeroed first.
bool parseFlacFrameHeader(const std::uint8_t* data, std::size_t available, FlacFrameHeader* out);

// True when the `length` bytes of a whole frame, its two CRC bytes included,
// have a correct CRC-16.
bool flacFrameCrcValid(const std::uint8_t* frame, std::size_t length);

// CRC-8 of FLAC frame headers: polynomial 0x07, initial 0, most significant bit first.
std::uint8_t flacCrc8(const std::uint8_t* data, std::size_t length);

}  // namespace qx

// The fields of a ProRes frame header, as the frame carver and the decode
// thread's frame check both read them: the 32-bit frame size, "icpf", then
// the frame header (its size counted from byte 8). What counts as plausible
// is each caller's own rule.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qxresil {

struct ProResFrameHeader {
    std::uint32_t frameSize = 0;    // bytes 0-3
    std::uint32_t headerSize = 0;   // bytes 8-9, counted from byte 8
    std::uint32_t version = 0;      // bytes 10-11
    std::uint32_t width = 0;        // bytes 16-17
    std::uint32_t height = 0;       // bytes 18-19
    int chromaFormat = 0;           // byte 20, bits 6-7 (2: 4:2:2, 3: 4:4:4)
    int interlaceMode = 0;          // byte 20, bits 2-3 (0: progressive)
    int rateCode = 0;               // byte 21, bits 0-3
    int alphaInfo = 0;              // byte 25, bits 0-3 (0 without alpha; 0 when not read)
    int matrixFlags = 0;            // byte 27: bit 1 luma, bit 0 chroma matrix follows (0 when not read)
};

// The frame header bytes the fields come from.
inline constexpr std::size_t kProResFrameHeaderMin = 24, kProResFrameHeaderFull = 28;

// Reads the fields from size bytes at data (at least kProResFrameHeaderMin;
// alpha and matrix flags need kProResFrameHeaderFull); false without "icpf".
bool readProResFrameHeader(const std::uint8_t* data, std::size_t size, ProResFrameHeader& header);

}  // namespace qxresil

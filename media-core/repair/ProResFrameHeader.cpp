/*
 * Unpacks big-endian and bit-packed ProRes frame header fields into a struct, refusing null, short
 * or untagged input.
 */
#include "repair/ProResFrameHeader.hpp"

#include "platform/ByteOrder.hpp"

#include <cstring>

namespace qxresil {

bool readProResFrameHeader(const std::uint8_t* b, std::size_t size, ProResFrameHeader& h) {
    if (!b || size < kProResFrameHeaderMin || std::memcmp(b + 4, "icpf", 4) != 0) return false;
    h.frameSize = platform::readBe32(b);
    h.headerSize = platform::readBe16(b + 8);
    h.version = platform::readBe16(b + 10);
    h.width = platform::readBe16(b + 16);
    h.height = platform::readBe16(b + 18);
    h.chromaFormat = b[20] >> 6;
    h.interlaceMode = (b[20] >> 2) & 3;
    h.rateCode = b[21] & 0x0F;
    // Bytes 25 and 27 lie past the 24-byte minimum, so a 24 to 27 byte buffer succeeds with both
    // fields zero.
    h.alphaInfo = size >= kProResFrameHeaderFull ? b[25] & 0x0F : 0;
    h.matrixFlags = size >= kProResFrameHeaderFull ? b[27] & 0x03 : 0;
    return true;
}

}  // namespace qxresil

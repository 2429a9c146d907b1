/*
 * Decodes a FLAC frame header from raw bytes and checks the two checksums a frame carries. The
 * parser follows the bit stream in order, because the coded number and the optional block-size and
 * sample-rate bytes shift everything behind them, and it accepts a header only when its CRC-8
 * agrees. The whole-frame check is separate, since it needs the frame's full length, which the
 * header does not state.
 */
#include "repair/FlacFrameHeader.hpp"

#include "repair/Crc16.hpp"

namespace qx {

namespace {

// The zeros at 0, 6 and 7 are never used as sizes: code 0 is rejected, and 6 and 7 read the size
// from the header.
constexpr std::uint32_t kBlockSizes[16] = {0,   192, 576,  1152, 2304, 4608,  0,     0,
                                           256, 512, 1024, 2048, 4096, 8192, 16384, 32768};
// Rate code 0, like sample-size code 0 below, yields 0, meaning that the frame leaves the value to
// the stream's own header.
constexpr std::uint32_t kSampleRates[12] = {0, 88200, 176400, 192000, 8000, 16000, 22050, 24000, 32000, 44100,
                                            48000, 96000};
constexpr std::uint32_t kSampleSizes[8] = {0, 8, 12, 0, 16, 20, 24, 32};

}  // namespace

std::uint8_t flacCrc8(const std::uint8_t* data, std::size_t length) {
    std::uint8_t crc = 0;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b) crc = static_cast<std::uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

bool parseFlacFrameHeader(const std::uint8_t* data, std::size_t available, FlacFrameHeader* out) {
    // Resets the result first, so a failed parse leaves defaults and no half-filled header.
    if (out) *out = FlacFrameHeader{};
    if (!data || available < kFlacMinHeaderBytes) return false;
    if (data[0] != 0xFF || (data[1] & 0xFE) != 0xF8) return false;
    FlacFrameHeader h;
    h.variableBlockSize = (data[1] & 1) != 0;

    const unsigned blockCode = data[2] >> 4;
    const unsigned rateCode = data[2] & 0x0F;
    if (blockCode == 0 || rateCode == 15) return false;
    const unsigned assignment = data[3] >> 4;
    const unsigned sizeCode = (data[3] >> 1) & 7;
    if (assignment > 10 || sizeCode == 3 || (data[3] & 1) != 0) return false;
    // Assignments 8 to 10 are the stereo modes that code a side channel, so they still mean two
    // channels.
    h.channels = assignment >= 8 ? 2 : assignment + 1;
    h.bitsPerSample = kSampleSizes[sizeCode];

    // The coded number: a first byte with n leading one bits (2..7) and n - 1
    // continuation bytes 10xxxxxx; a first byte below 0x80 is the whole number.
    std::size_t pos = 4;
    const std::uint8_t first = data[pos++];
    if (first < 0x80) {
        h.codedNumber = first;
    } else {
        int n = 0;
        while (n < 8 && (first & (0x80 >> n))) ++n;
        if (n < 2 || n > 7) return false;
        // Keeps the bits below the length marker. For 0xC4 0x80, n is 2, the first byte gives 4
        // and the result is 4 * 64 + 0 = 256.
        std::uint64_t value = first & ((1u << (7 - n)) - 1);
        for (int i = 1; i < n; ++i) {
            if (pos >= available || (data[pos] & 0xC0) != 0x80) return false;
            value = (value << 6) | (data[pos++] & 0x3F);
        }
        h.codedNumber = value;
    }

    if (blockCode == 6) {
        if (pos + 1 > available) return false;
        // Stored as size minus one, so 0xFF means 256 samples.
        h.blockSize = data[pos] + 1u;
        pos += 1;
    } else if (blockCode == 7) {
        if (pos + 2 > available) return false;
        h.blockSize = ((static_cast<std::uint32_t>(data[pos]) << 8) | data[pos + 1]) + 1u;
        pos += 2;
    } else {
        h.blockSize = kBlockSizes[blockCode];
    }

    if (rateCode <= 11) {
        h.sampleRate = kSampleRates[rateCode];
    } else if (rateCode == 12) {
        if (pos + 1 > available) return false;
        h.sampleRate = data[pos] * 1000u;
        pos += 1;
    } else {
        if (pos + 2 > available) return false;
        const std::uint32_t v = (static_cast<std::uint32_t>(data[pos]) << 8) | data[pos + 1];
        // Code 14 counts in tens of hertz: 4410 means 44100.
        h.sampleRate = rateCode == 13 ? v : v * 10u;
        pos += 2;
    }

    if (pos + 1 > available) return false;  // the CRC-8 byte
    h.headerLength = static_cast<std::uint32_t>(pos + 1);
    // Running the CRC over the header and its stored CRC byte gives 0 when they agree.
    if (flacCrc8(data, h.headerLength) != 0) return false;
    if (out) *out = h;
    return true;
}

// The length must end exactly behind the frame's two CRC bytes, or the remainder is not expected
// to be 0.
bool flacFrameCrcValid(const std::uint8_t* frame, std::size_t length) {
    return frame && length >= kFlacMinHeaderBytes + 2 && crc16Msb8005(frame, length) == 0;
}

}  // namespace qx

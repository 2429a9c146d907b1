#include "io/ConfigRecordSuspicion.hpp"

#include "io/Mp4BoxParser.hpp"
#include "platform/ByteOrder.hpp"

namespace qx {

namespace {

// Data beginning with a zero byte is start-code framed when its first
// non-zero byte among bytes 1 to 3 (byte 4 when those are all zero) is a 1 at
// index 2, 3 or 4.
bool startsWithStartCode(const std::uint8_t* d, std::size_t n) {
    std::size_t i = 1;
    while (i <= 3 && i < n && d[i] == 0) ++i;
    if (i >= n) return false;
    return i >= 2 && i <= 4 && d[i] == 1;
}

// Whether units with lengthSize-byte big-endian lengths fill the packet
// exactly, none with its forbidden (top) bit set.
bool unitsWalkPacket(const std::uint8_t* p, std::size_t n, int lengthSize) {
    std::size_t q = 0;
    while (q < n) {
        if (q + static_cast<std::size_t>(lengthSize) > n) return false;
        const std::size_t length = platform::readBe(p + q, lengthSize);
        q += static_cast<std::size_t>(lengthSize);
        if (length == 0 || length > n - q || (p[q] & 0x80) != 0) return false;
        q += length;
    }
    return true;
}

}  // namespace

ConfigRecordVerdict judgeConfigRecord(bool hevc, const std::uint8_t* extradata, std::size_t extradataSize,
                                      const std::uint8_t* packet, std::size_t packetSize) {
    const std::uint8_t* d = extradata;
    const std::size_t n = d ? extradataSize : 0;
    if (n == 0) return ConfigRecordVerdict::sound;
    if (d[0] == 0) return startsWithStartCode(d, n) ? ConfigRecordVerdict::sound : ConfigRecordVerdict::malformed;
    const std::size_t minimum = hevc ? 23 : 7;
    if (d[0] != 1 || n < minimum) return ConfigRecordVerdict::malformed;
    if (!(hevc ? hevcConfigRecordValid(d, n) : avcConfigRecordValid(d, n))) return ConfigRecordVerdict::brokenLists;
    const int lengthSize = (d[hevc ? 21 : 4] & 3) + 1;
    if (!packet || packetSize == 0) return ConfigRecordVerdict::sound;
    return unitsWalkPacket(packet, packetSize, lengthSize) ? ConfigRecordVerdict::sound
                                                            : ConfigRecordVerdict::packetMismatch;
}

}  // namespace qx

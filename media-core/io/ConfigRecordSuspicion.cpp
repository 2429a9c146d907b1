#include "io/ConfigRecordSuspicion.hpp"

namespace qx {

namespace {

std::uint32_t be16(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }

// Data beginning with a zero byte is start-code framed when its first
// non-zero byte among bytes 1 to 3 (byte 4 when those are all zero) is a 1 at
// index 2, 3 or 4.
bool startsWithStartCode(const std::uint8_t* d, std::size_t n) {
    std::size_t i = 1;
    while (i <= 3 && i < n && d[i] == 0) ++i;
    if (i >= n) return false;
    return i >= 2 && i <= 4 && d[i] == 1;
}

// One list of an avcC record at q: count units with 2-byte lengths, each of
// NAL unit type `type`; q moves past it. False when a unit is empty, runs
// past the end or has another type.
bool avcList(const std::uint8_t* d, std::size_t n, std::size_t& q, int count, int type) {
    for (int i = 0; i < count; ++i) {
        if (q + 2 > n) return false;
        const std::uint32_t length = be16(d + q);
        q += 2;
        if (length == 0 || q + length > n || (d[q] & 0x1F) != type) return false;
        q += length;
    }
    return true;
}

bool avcListsHold(const std::uint8_t* d, std::size_t n) {
    const int sps = d[5] & 0x1F;
    if (sps == 0) return false;
    std::size_t q = 6;
    if (!avcList(d, n, q, sps, 7) || q >= n) return false;
    const int pps = d[q++];
    return pps != 0 && avcList(d, n, q, pps, 8);
}

bool hevcArraysHold(const std::uint8_t* d, std::size_t n) {
    const int arrays = d[22];
    std::size_t q = 23;
    bool sps = false, pps = false;
    for (int a = 0; a < arrays; ++a) {
        if (q + 3 > n) return false;
        const int type = d[q] & 0x3F;
        const std::uint32_t count = be16(d + q + 1);
        q += 3;
        for (std::uint32_t i = 0; i < count; ++i) {
            if (q + 2 > n) return false;
            const std::uint32_t length = be16(d + q);
            q += 2;
            if (length < 2 || q + length > n || ((d[q] >> 1) & 0x3F) != type) return false;
            q += length;
        }
        sps = sps || (type == 33 && count > 0);
        pps = pps || (type == 34 && count > 0);
    }
    return arrays == 0 || (sps && pps);
}

// Whether units with lengthSize-byte big-endian lengths fill the packet
// exactly, none with its forbidden (top) bit set.
bool unitsWalkPacket(const std::uint8_t* p, std::size_t n, int lengthSize) {
    std::size_t q = 0;
    while (q < n) {
        if (q + static_cast<std::size_t>(lengthSize) > n) return false;
        std::size_t length = 0;
        for (int i = 0; i < lengthSize; ++i) length = (length << 8) | p[q + i];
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
    if (!(hevc ? hevcArraysHold(d, n) : avcListsHold(d, n))) return ConfigRecordVerdict::brokenLists;
    const int lengthSize = (d[hevc ? 21 : 4] & 3) + 1;
    if (!packet || packetSize == 0) return ConfigRecordVerdict::sound;
    return unitsWalkPacket(packet, packetSize, lengthSize) ? ConfigRecordVerdict::sound
                                                            : ConfigRecordVerdict::packetMismatch;
}

}  // namespace qx

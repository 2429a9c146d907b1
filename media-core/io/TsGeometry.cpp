/*
 * Finds a file's transport stream packet layout by reading four packets' worth of bytes for each
 * candidate row and testing for sync bytes at that row's stride.
 */
#include "io/TsGeometry.hpp"

namespace qxresil {

bool tsSyncBytesAt(const std::uint8_t* buffer, std::size_t length, std::size_t at, std::size_t stride, int run) {
    if (!buffer) return false;
    for (int k = 0; k < run; ++k) {
        const std::size_t pos = at + static_cast<std::size_t>(k) * stride;
        if (pos >= length || buffer[pos] != kTsSyncByte) return false;
    }
    return true;
}

TsGeometry tsDetectGeometry(const qx::PositionalReader& reader, std::int64_t start, std::int64_t end) {
    if (!reader || start < 0) return {};
    std::array<std::uint8_t, 204 * kTsGeometryProbePackets> buffer{};
    for (const TsGeometry& g : kTsGeometries) {
        const std::int64_t need = std::int64_t{g.packetSize} * kTsGeometryProbePackets;
        // Subtracting need from end keeps a huge start from overflowing a sum. For 188-byte
        // packets need is 752, so start may be at most end - 752.
        if (start > end - need) continue;
        if (reader(start, buffer.data(), static_cast<std::uint64_t>(need)) != need) continue;
        if (tsSyncBytesAt(buffer.data(), static_cast<std::size_t>(need), static_cast<std::size_t>(g.syncOffset),
                          static_cast<std::size_t>(g.packetSize), kTsGeometryProbePackets))
            return g;
    }
    return {};
}

}  // namespace qxresil

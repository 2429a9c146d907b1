// qxresil::TsGeometry: how the packets of an MPEG transport stream are laid
// out in a file: 188-byte packets, 192-byte packets whose 4-byte prefix
// precedes the sync byte, or 204-byte packets with 16 trailing parity bytes.
// One table of the three layouts, tried in the same order by the repairs'
// detector at a known packet start and by the content scanner's search for a
// run of sync bytes anywhere in a buffer.
//
// Pure functions; any thread.
#pragma once

#include "io/PositionalReader.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace qxresil {

// Packet size 188, 192 or 204 and the sync byte's offset inside each packet;
// packetSize 0: unknown.
struct TsGeometry {
    std::int32_t packetSize = 0;
    std::int32_t syncOffset = 0;

    // Packed into one 64-bit value, packetSize in the low half.
    std::uint64_t packed() const {
        return static_cast<std::uint32_t>(packetSize) | (std::uint64_t{static_cast<std::uint32_t>(syncOffset)} << 32);
    }
    friend bool operator==(const TsGeometry&, const TsGeometry&) = default;
};

inline constexpr std::int32_t kTsPacketBytes = 188;
inline constexpr std::uint8_t kTsSyncByte = 0x47;

// The layouts in the order they are tried: data that passes the 188-byte test
// is taken as 188-byte packets even when another row would pass too.
inline constexpr std::array<TsGeometry, 3> kTsGeometries{{{188, 0}, {192, 4}, {204, 0}}};

// Sync bytes a detection wants in consecutive packets.
inline constexpr int kTsGeometryProbePackets = 4;

// True when buffer[at + k * stride] is the sync byte for k in [0, run), all
// inside the buffer.
bool tsSyncBytesAt(const std::uint8_t* buffer, std::size_t length, std::size_t at, std::size_t stride, int run);

// The first row of kTsGeometries whose sync byte stands in four consecutive
// packets from start (all four packets inside [start, end)); zero when none
// fits or a read comes back short.
TsGeometry tsDetectGeometry(const qx::PositionalReader& reader, std::int64_t start, std::int64_t end);

}  // namespace qxresil

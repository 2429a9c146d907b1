/*
 * Compares the three bytes after a VP8 frame tag with the start code and records a one-byte patch
 * if a single bit differs. The packet itself is not changed.
 */
#include "repair/Vp8StartCodeRepair.hpp"

#include <bit>

namespace qxresil {

void checkVp8Packet(const std::uint8_t* packet, std::size_t size, qx::PacketRepairRecords& out) {
    if (!packet || size <= 10) return;
    const std::uint32_t tag = packet[0] | (std::uint32_t{packet[1]} << 8) | (std::uint32_t{packet[2]} << 16);
    const bool interFrame = (tag & 1) != 0;
    const bool highVersion = (tag & 8) != 0;
    const std::uint32_t firstPartition = tag >> 5;
    const unsigned width = (packet[6] | (unsigned{packet[7]} << 8)) & 0x3FFF;
    const unsigned height = (packet[8] | (unsigned{packet[9]} << 8)) & 0x3FFF;
    // The tag, start code and dimensions take 10 bytes, so the first partition can fill at most
    // size - 10.
    if (interFrame || highVersion || firstPartition > size - 10 || width == 0 || height == 0) return;
    static constexpr std::uint8_t kStartCode[3] = {0x9D, 0x01, 0x2A};
    int wrongBits = 0;
    std::size_t wrongByte = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        // Bits are summed over all three bytes, so a total of one also makes wrongByte
        // unambiguous: 9D 01 2B gives byte 5, patched to 2A.
        const int bits = std::popcount(static_cast<unsigned>(packet[3 + i] ^ kStartCode[i]));
        if (bits) wrongByte = 3 + i;
        wrongBits += bits;
    }
    if (wrongBits != 1) return;
    qx::PacketRepairRecord record;
    record.kind = qx::PacketRepairKind::vp8StartCode;
    record.patches.push_back({wrongByte, kStartCode[wrongByte - 3]});
    record.field = "sync";
    record.count = 1;
    out.push_back(std::move(record));
}

}  // namespace qxresil

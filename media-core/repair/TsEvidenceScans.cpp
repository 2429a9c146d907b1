/*
 * Samples a byte range for a packet of zeros, and measures clock time between two packet positions
 * by adding up PCR steps. The PCR scan detects the geometry at its start, reads whole packets in
 * chunks and views each through TsPacket, from which the PMT and PCR parsers take their fields.
 * The first valid PCR is the base, later ones add their steps, and the first at or after the end
 * position closes the sum. A failed check drops the partial sum and gives -1.
 */
#include "repair/TsEvidenceScans.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace qxresil {

namespace {

bool allZero(const std::uint8_t* p, std::size_t n) {
    return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

// Fields of one transport packet (p points at its sync byte).
struct TsPacket {
    const std::uint8_t* p;
    bool transportError() const { return p[1] & 0x80; }
    bool unitStart() const { return p[1] & 0x40; }
    int pid() const { return ((p[1] & 0x1F) << 8) | p[2]; }
    bool hasAdaptation() const { return p[3] & 0x20; }
    bool hasPayload() const { return p[3] & 0x10; }
    int adaptationLength() const { return hasAdaptation() ? p[4] : -1; }
    // Offset of the payload inside the packet; kTsPacketBytes when none fits.
    int payloadOffset() const {
        // The length byte can reach 255, so the offset may be as high as 260 and is bounded before
        // a caller indexes with it.
        const int offset = hasAdaptation() ? 5 + p[4] : 4;
        return hasPayload() && offset < kTsPacketBytes ? offset : kTsPacketBytes;
    }
};

// The version_number of a PMT section starting in this packet, or -1.
int pmtVersionIn(const TsPacket& packet) {
    const int payload = packet.payloadOffset();
    if (payload >= kTsPacketBytes) return -1;
    const int section = payload + 1 + packet.p[payload];  // after the pointer field
    // The version sits in the section's sixth byte, so a section starting too late in the packet
    // gives -1; it is not joined with the next packet.
    if (section + 6 > kTsPacketBytes || packet.p[section] != 0x02) return -1;
    return (packet.p[section + 5] >> 1) & 0x1F;
}

// The 27 MHz PCR of the packet's adaptation field, or -1 (none, or reserved
// bits and extension that no sound multiplexer writes).
std::int64_t pcrIn(const TsPacket& packet) {
    const std::uint8_t* p = packet.p;
    // One flags byte and six PCR bytes need a length of at least 7.
    if (packet.adaptationLength() <= 6 || !(p[5] & 0x10)) return -1;
    // The first byte is widened because shifting it by 25 could overflow an int.
    const std::int64_t base = (static_cast<std::int64_t>(p[6]) << 25) | (p[7] << 17) | (p[8] << 9) | (p[9] << 1) |
                              (p[10] >> 7);
    const int reserved = (p[10] >> 1) & 0x3F;
    const int extension = ((p[10] & 1) << 8) | p[11];
    if (reserved != 0x3F || extension > 299) return -1;
    return base * 300 + extension;
}

}  // namespace

bool tsProbeZeroFill(const qx::PositionalReader& reader, std::int64_t from, std::int64_t end,
                     const std::function<bool()>& stop) {
    if (!reader || from < 0 || from >= end) return false;
    end = std::min(end, from + kTsZeroScanSpan);
    std::array<std::uint8_t, kTsPacketBytes> probe{};
    // Bytes between probes go unseen, so false does not prove there is no hole. From 0, an end of
    // 65724 allows probes at 0 and 65536, and 65723 only the first.
    for (std::int64_t at = from; at + kTsPacketBytes <= end; at += kTsZeroProbeStride) {
        if (stop && stop()) return false;
        if (reader(at, probe.data(), probe.size()) != kTsPacketBytes) continue;
        if (allZero(probe.data(), probe.size())) return true;
    }
    return false;
}

std::int64_t tsScanPcrDelta(const qx::PositionalReader& reader, std::int64_t fileSize, const TsPcrProgram& program,
                            std::int64_t from, std::int64_t to, const std::function<bool()>& stop) {
    if (!reader || from < 0 || to < from || to - from > kTsPcrMaxSpan) return -1;
    if (program.pcrPid < 1 || program.pcrPid > 8190) return -1;
    const TsGeometry g = tsDetectGeometry(reader, from, fileSize);
    if (g.packetSize == 0 || (to - from) % g.packetSize != 0) return -1;

    const std::int64_t size = g.packetSize;
    std::vector<std::uint8_t> chunk(static_cast<std::size_t>(size * kTsPcrChunkPackets));
    std::int64_t pos = from;
    std::int64_t index = 0;   // packets since from
    std::int64_t beyond = 0;  // packets at or after to
    bool havePcr = false;
    std::int64_t previous = 0;
    std::int64_t sum = 0;
    for (;;) {
        if (stop && stop()) return -1;
        const std::int64_t want = std::min(size * kTsPcrChunkPackets, (fileSize - pos) / size * size);
        if (want < size) return -1;  // the end of the file without an answer
        const std::int64_t got = reader(pos, chunk.data(), static_cast<std::uint64_t>(want));
        if (got < size) return -1;
        // After a short read only the whole packets count, and the next read starts at the one cut
        // off.
        const std::int64_t packets = got / size;
        for (std::int64_t k = 0; k < packets; ++k, ++index) {
            const std::int64_t at = pos + k * size;
            const TsPacket packet{chunk.data() + k * size + g.syncOffset};
            if (packet.p[0] != kTsSyncByte) return -1;
            if (at >= to && ++beyond > kTsPcrMaxPacketsBeyond) return -1;
            if (!havePcr && index > kTsPcrMaxPacketsBeforeFirst) return -1;
            const int pid = packet.pid();
            if (havePcr && program.pmtPid >= 0 && pid == program.pmtPid && packet.unitStart() &&
                !packet.transportError()) {
                const int version = pmtVersionIn(packet);
                if (version >= 0 && program.pmtVersion >= 0 && version != program.pmtVersion) return -1;
            }
            if (pid != program.pcrPid || packet.adaptationLength() < 1) continue;
            // Tested before the transport error flag, so even a packet marked damaged ends the
            // scan here.
            if (havePcr && (packet.p[5] & 0x80)) return -1;  // discontinuity_indicator
            if (packet.transportError()) continue;
            const std::int64_t pcr = pcrIn(packet);
            if (pcr < 0) continue;
            if (!havePcr) {
                if (at >= to) return -1;
                havePcr = true;
                previous = pcr;
                continue;
            }
            // Adding the modulus turns a wrap into a small step: from kTsPcrModulus - 27 to 27
            // gives 54. A clock going back by 27 becomes kTsPcrModulus - 27, which the half-range
            // test refuses.
            const std::int64_t step = ((pcr - previous) % kTsPcrModulus + kTsPcrModulus) % kTsPcrModulus;
            if (step > kTsPcrModulus / 2) return -1;
            sum += step;
            previous = pcr;
            if (at >= to) return sum / kTsPcrTicksPerUs;
        }
        pos += packets * size;
    }
}

}  // namespace qxresil

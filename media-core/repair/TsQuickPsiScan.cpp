/*
 * Reads the head of a transport stream in chunks of whole packets and passes each packet to
 * examine, which gathers its findings in one Scan. A PAT section has to arrive first: it sets the
 * PMT PID, and until then packets of other PIDs are dropped. The loop does not judge what it
 * found; tsQuickPsiScan does so afterwards, and gives out PIDs only for a single program whose PMT
 * stayed the same and parses.
 */
#include "repair/TsQuickPsiScan.hpp"

#include "io/ReadUpTo.hpp"
#include "io/TsGeometry.hpp"
#include "io/Crc32Msb.hpp"
#include "repair/TsPsiWalker.hpp"

#include <algorithm>
#include <vector>

namespace qxresil {

namespace {

constexpr std::int64_t kChunkPackets = 1024;
// With 182 the payload begins at byte 5 + 182 = 187, the packet's last, so reading the pointer
// field there stays inside the packet.
constexpr int kMaxPayloadAdaptation = 182;
// A section starting at 184 still has the three header bytes that give its length, at 184 to 186,
// within the packet's 188.
constexpr std::size_t kLatestSectionStart = 184;
constexpr std::size_t kMinSection = 12;

struct Scan {
    std::int32_t pmtPid = -1;
    int programs = 0;
    std::vector<std::uint8_t> pmt;
    bool inconsistent = false;
};

void examine(Scan& scan, const std::uint8_t* p) {
    if (p[0] != kTsSyncByte || (p[1] & 0x80) || !(p[1] & 0x40) || !(p[3] & 0x10)) return;
    const std::int32_t pid = ((p[1] & 0x1F) << 8) | p[2];
    if (pid != 0 && pid != scan.pmtPid) return;
    std::size_t payload = 4;
    if (p[3] & 0x20) {
        if (p[4] > kMaxPayloadAdaptation) return;
        payload = 5 + p[4];
    }
    const std::size_t start = payload + 1 + p[payload];
    if (start > kLatestSectionStart) return;
    const std::size_t length = 3 + static_cast<std::size_t>(((p[start + 1] & 0x0F) << 8) | p[start + 2]);
    if (length < kMinSection || start + length > static_cast<std::size_t>(kTsPacketBytes)) return;
    const std::uint8_t* s = p + start;
    // The CRC runs over the section with its stored CRC at the end, which leaves zero when the
    // section is intact.
    if (qx::crc32Mpeg2(s, length) != 0) return;
    if (pid == 0 && s[0] == 0x00 && scan.pmtPid < 0) {
        // Program entries take four bytes each from byte 8 up to the CRC: a section of 16 bytes
        // holds one, at 8 to 11.
        for (std::size_t at = 8; at + 4 <= length - 4; at += 4) {
            // Program number 0 names the network PID, not a program.
            if (((s[at] << 8) | s[at + 1]) == 0) continue;
            ++scan.programs;
            scan.pmtPid = ((s[at + 2] & 0x1F) << 8) | s[at + 3];
        }
    } else if (pid == scan.pmtPid && pid != 0 && s[0] == 0x02) {
        if (scan.pmt.empty())
            scan.pmt.assign(s, s + length);
        else if (scan.pmt.size() != length || !std::equal(s, s + length, scan.pmt.begin()))
            scan.inconsistent = true;
    }
}

}  // namespace

TsQuickPsi tsQuickPsiScan(const qx::PositionalReader& reader, std::int64_t size, const AbortTest* abort, bool full) {
    TsQuickPsi out;
    const std::int64_t limit = std::min(full ? kTsFullScanBytes : kTsQuickScanBytes, size);
    const TsGeometry g = tsDetectGeometry(reader, 0, size);
    if (g.packetSize <= 0 || limit <= 0) return out;
    const std::int64_t packet = g.packetSize;
    Scan scan;
    std::vector<std::uint8_t> chunk;
    for (std::int64_t at = 0; at + packet <= limit;) {
        if (aborting(abort)) return {};
        const std::int64_t packets = std::min((limit - at) / packet, kChunkPackets);
        chunk.resize(static_cast<std::size_t>(packets * packet));
        const auto got = static_cast<std::int64_t>(readUpTo(reader, at, chunk.data(), chunk.size()));
        if (got < packet) break;
        const std::int64_t whole = got / packet;
        for (std::int64_t i = 0; i < whole; ++i) examine(scan, chunk.data() + i * packet + g.syncOffset);
        at += whole * packet;
        out.scannedBytes = at;
        if (whole < packets) break;
        if (!full && scan.pmtPid >= 0 && !scan.pmt.empty()) break;
    }
    TsPmtStreams streams;
    if (scan.programs != 1 || scan.pmt.empty() || scan.inconsistent ||
        !tsParsePmtStreams(scan.pmt.data(), scan.pmt.size(), streams))
        return out;
    for (const TsPmtStream& s : streams.streams) {
        if (tsIsVideoStreamType(s.streamType))
            out.videoPids[s.pid] = s.streamType;
        else if (tsIsAudioStreamType(s.streamType))
            out.audioPids[s.pid] = s.streamType;
    }
    out.valid = true;
    return out;
}

}  // namespace qxresil

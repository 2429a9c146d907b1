/*
 * Rebuilds the PAT and PMT of a transport stream from its packets and yields a map only when what
 * was walked holds together. tsScanPsi reads chunks and hands each packet to examinePacket, which
 * checks the continuity counter and passes payload to feedSection; that cuts out sections and has
 * acceptPat or acceptPmt compare them with the map. They share one TsPsiWalkState, whose
 * contradiction flag, once set, ends the walk with an empty map. The PAT has to be accepted first,
 * since it supplies the PMT's PID and program number. tsParsePmtStreams stands apart and lists the
 * entries of a single section.
 */
#include "repair/TsPsiWalker.hpp"

#include "io/Crc32Msb.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace qxresil {

namespace tspsi_detail {

namespace {

// The least either table needs: 8 header bytes, 4 more (one PAT entry, or the PMT's PCR PID and
// program info length) and the CRC. acceptPmt relies on it to read s[8] to s[11] and to subtract
// without wrapping.
constexpr std::size_t kMinPsiSection = 16;
constexpr std::size_t kSectionHeader = 8;
constexpr std::size_t kCrcBytes = 4;
constexpr std::uint8_t kPatTableId = 0x00;
constexpr std::uint8_t kPmtTableId = 0x02;

std::int32_t pid13(const std::uint8_t* p) { return ((p[0] & 0x1F) << 8) | p[1]; }

// What a PAT and a PMT share: size, table_id, the reserved bits and
// current_next_indicator of byte 5, a single section, and the CRC.
bool commonHeaderSound(const std::vector<std::uint8_t>& s, std::uint8_t tableId) {
    const std::size_t n = s.size();
    return n >= kMinPsiSection && n <= kTsPsiMaxSectionBytes && s[0] == tableId && (s[5] & 0xC1) == 0xC1 && s[6] == 0 &&
           s[7] == 0 && qx::crc32Mpeg2(s.data(), n) == 0;
}

bool acceptPat(TsPsiWalkState& st, const TsSectionAssembler& a) {
    const std::vector<std::uint8_t>& s = a.section;
    // 8 header bytes, 4 per entry and 4 of CRC: a sound PAT has a size divisible by 4.
    if (!commonHeaderSound(s, kPatTableId) || s.size() % 4 != 0) return false;
    std::int32_t program = -1, programPid = -1;
    for (std::size_t at = kSectionHeader; at + kCrcBytes < s.size(); at += 4) {
        const std::uint8_t* e = s.data() + at;
        if ((e[2] & 0xE0) != 0xE0) return false;
        const std::int32_t pid = pid13(e + 2);
        if (pid < kTsFirstElementaryPid || pid > kTsLastElementaryPid) return false;
        const std::int32_t number = (e[0] << 8) | e[1];
        if (number == 0) continue;  // the network PID
        if (program >= 0) return false;
        program = number;
        programPid = pid;
    }
    if (program < 0) return false;
    TsPsiMap& m = st.map;
    // A repeated PAT must match the first byte for byte, version included.
    if (!m.patSection.empty()) return m.patSection == s;
    m.patSection = s;
    m.transportStreamId = (s[3] << 8) | s[4];
    m.programNumber = program;
    m.pmtPid = programPid;
    m.patVersion = (s[5] >> 1) & 0x1F;
    m.patOffset = a.sectionStart;
    return true;
}

bool acceptPmt(TsPsiWalkState& st, std::int64_t packetOffset, const TsSectionAssembler& a) {
    const std::vector<std::uint8_t>& s = a.section;
    TsPsiMap& m = st.map;
    if (!commonHeaderSound(s, kPmtTableId) || ((s[3] << 8) | s[4]) != m.programNumber) return false;
    if ((s[8] & 0xE0) != 0xE0 || (s[10] & 0xF0) != 0xF0) return false;
    if (!m.pmtSection.empty() && m.pmtSection != s) return false;
    const std::size_t n = s.size();
    const std::int32_t pcrPid = pid13(s.data() + 8);
    // 8191, the value for a program without a PCR, passes: there is no upper limit here.
    if (pcrPid < kTsFirstElementaryPid || pcrPid == m.pmtPid) return false;
    const std::size_t programInfo = static_cast<std::size_t>(((s[10] & 0x0F) << 8) | s[11]);
    if (programInfo > n - kMinPsiSection || !descriptorsPlausible(s.data() + 12, programInfo)) return false;
    std::map<std::int32_t, std::uint8_t> video, audio;
    std::vector<std::int32_t> pids;
    const std::size_t end = n - kCrcBytes;
    for (std::size_t at = 12 + programInfo; at < end;) {
        if (end - at < 5) return false;
        const std::uint8_t* e = s.data() + at;
        if ((e[1] & 0xE0) != 0xE0 || (e[3] & 0xF0) != 0xF0) return false;
        const std::int32_t pid = pid13(e + 1);
        if (pid < kTsFirstElementaryPid || pid > kTsLastElementaryPid || pid == m.pmtPid) return false;
        if (std::find(pids.begin(), pids.end(), pid) != pids.end()) return false;
        pids.push_back(pid);
        const std::size_t esInfo = static_cast<std::size_t>(((e[3] & 0x0F) << 8) | e[4]);
        // At least 5 bytes remain here, so the subtraction cannot wrap, and the entry cannot run
        // into the CRC. With n = 21 and an entry at 12, end is 17 and only esInfo 0 fits.
        if (esInfo > end - at - 5 || !descriptorsPlausible(e + 5, esInfo)) return false;
        if (tsIsVideoStreamType(e[0]))
            video[pid] = e[0];
        else if (tsIsAudioStreamType(e[0]))
            audio[pid] = e[0];
        at += 5 + esInfo;
    }
    if (m.pmtValid) return true;  // an identical copy changes nothing
    m.pmtSection = s;
    m.pmtVersion = (s[5] >> 1) & 0x1F;
    m.pcrPid = pcrPid;
    m.videoPids = std::move(video);
    m.audioPids = std::move(audio);
    m.hasVideo = !m.videoPids.empty();
    m.pmtValid = true;
    // The end of the packet that completed the PMT, not of the section itself.
    m.pmtEnd = packetOffset + m.geometry.packetSize;
    return true;
}

}  // namespace

std::size_t feedSection(TsPsiWalkState& state, TsSectionAssembler& assembler, const std::uint8_t* bytes,
                        std::size_t count, std::int64_t packetOffset, bool isPmt) {
    // Kept from the packet the section began in when it runs into later ones; acceptPat stores it
    // as patOffset.
    if (assembler.section.empty()) assembler.sectionStart = packetOffset;
    std::vector<std::uint8_t>& s = assembler.section;
    for (std::size_t i = 0; i < count && !state.contradiction; ++i) {
        s.push_back(bytes[i]);
        if (s.size() < 3) continue;
        const int length = ((s[1] & 0x0F) << 8) | s[2];
        // section_syntax_indicator 1, a zero bit and two reserved ones must precede the length.
        // Checking at the third byte stops a false length before bytes are gathered for it.
        if ((s[1] & 0xF0) != 0xB0 || length < kTsPsiMinSectionLength || length > kTsPsiMaxSectionLength) {
            state.contradiction = true;
            return i + 1;
        }
        if (s.size() < static_cast<std::size_t>(length) + 3) continue;
        const bool sound = isPmt ? acceptPmt(state, packetOffset, assembler) : acceptPat(state, assembler);
        if (!sound) state.contradiction = true;
        // Emptied after either verdict, since an empty section is how the callers know that none
        // is pending.
        s.clear();
        return i + 1;
    }
    return count;
}

bool descriptorsPlausible(const std::uint8_t* bytes, std::size_t length) {
    static constexpr std::array<const char*, 7> kRegistrations{"HEVC", "AC-3", "EAC3", "HDMV", "DTS1", "DTS2", "DTS3"};
    for (std::size_t at = 0; at < length;) {
        if (length - at < 2) return false;
        const std::uint8_t tag = bytes[at];
        const std::size_t size = bytes[at + 1];
        if (size > length - at - 2) return false;
        bool allowed = true;
        switch (tag) {
        case 0x00:
        case 0x01:
        case 0xFF: allowed = false; break;                      // reserved, forbidden
        case 0x09: allowed = false; break;                      // conditional access: a scrambled program
        case 0x0A: allowed = size > 0 && size % 4 == 0; break;  // ISO 639 language
        case 0x52: allowed = size == 1; break;                  // stream identifier
        case 0x28: allowed = size == 4; break;                  // AVC video
        case 0x05:                                              // registration of a format the streams may be
            allowed = size == 4 &&
                      std::any_of(kRegistrations.begin(), kRegistrations.end(),
                                  [body = bytes + at + 2](const char* id) { return std::memcmp(body, id, 4) == 0; });
            break;
        default: break;  // any other descriptor (DVB, ATSC, private): its tag and length only
        }
        if (!allowed) return false;
        at += 2 + size;
    }
    return true;
}

}  // namespace tspsi_detail

namespace {

using tspsi_detail::TsPsiWalkState;

constexpr int kTsHeaderBytes = 4;
constexpr int kMaxAdaptationLength = 183;

// Both tables are known. From then on, payload outside a section has to be stuffing.
bool inPlace(const TsPsiMap& m) { return m.pmtValid && m.patOffset >= 0 && m.patOffset < m.pmtEnd; }

// Requires no half-read section, so a repeated copy still pending is not left unchecked.
bool complete(const TsPsiWalkState& st) {
    return !st.contradiction && inPlace(st.map) && st.pat.section.empty() && st.pmt.section.empty();
}

constexpr std::uint8_t kStuffing = 0xFF;

bool allStuffing(const std::uint8_t* p, std::size_t n) {
    return std::all_of(p, p + n, [](std::uint8_t b) { return b == kStuffing; });
}

// One packet (p at its sync byte, packetOffset its first byte); false records
// nothing itself: the caller turns it into a contradiction.
bool examinePacket(TsPsiWalkState& st, const std::uint8_t* p, std::int64_t packetOffset) {
    if (p[0] != kTsSyncByte) return false;
    const std::int32_t pid = ((p[1] & 0x1F) << 8) | p[2];
    // Until a PAT is accepted pmtPid is negative, so earlier PMT packets pass unexamined.
    const bool isPmt = st.map.pmtPid >= 0 && pid == st.map.pmtPid;
    if (pid != 0 && !isPmt) return true;
    TsSectionAssembler& a = isPmt ? st.pmt : st.pat;
    const int control = (p[3] >> 4) & 3;
    if ((p[1] & 0x80) || (p[3] & 0xC0) || control == 0) return false;
    int payloadStart = kTsHeaderBytes;
    if (control & 2) {
        const int length = p[4];
        // Adaptation only requires exactly 183 and a payload requires less, so payloadLength below
        // is at least 1.
        if (length > kMaxAdaptationLength || (control == 2) != (length == kMaxAdaptationLength)) return false;
        if (length > 0 && (p[5] & 0x80)) return false;  // discontinuity_indicator
        payloadStart = length + 5;
    }
    const bool pusi = p[1] & 0x40;
    const int cc = p[3] & 0x0F;
    // A packet without payload must not advance the counter.
    if (!(control & 1)) return !pusi && (a.lastCc < 0 || a.lastCc == cc);

    const std::uint8_t* payload = p + payloadStart;
    const auto payloadLength = static_cast<std::size_t>(kTsPacketBytes - payloadStart);
    // A repeated counter means a duplicate packet: it must match the last payload and is not fed
    // again, which would corrupt the pending section.
    if (cc == a.lastCc)
        return pusi == a.lastPusi && a.lastPayload.size() == payloadLength &&
               std::equal(payload, payload + payloadLength, a.lastPayload.begin());
    if (a.lastCc >= 0 && cc != (a.lastCc + 1) % 16) return false;
    a.lastCc = cc;
    a.lastPusi = pusi;
    a.lastPayload.assign(payload, payload + payloadLength);

    if (!pusi) {
        // This may be the tail of a section that began before the walk: skipped until both tables
        // are known.
        if (a.section.empty()) return !inPlace(st.map) || allStuffing(payload, payloadLength);
        const std::size_t used = tspsi_detail::feedSection(st, a, payload, payloadLength, packetOffset, isPmt);
        if (st.contradiction) return false;
        // Bytes after a completed section must be stuffing, as a new section needs a unit start.
        return !a.section.empty() || allStuffing(payload + used, payloadLength - used);
    }
    const std::size_t pointer = payload[0];
    if (pointer > payloadLength - 1) return false;
    const std::uint8_t* rest = payload + 1;
    // The pointer bytes belong to the pending section and must complete it; with 10 missing and a
    // pointer of 12, the last 2 must be stuffing.
    if (!a.section.empty()) {
        const std::size_t used = tspsi_detail::feedSection(st, a, rest, pointer, packetOffset, isPmt);
        if (st.contradiction || !a.section.empty() || !allStuffing(rest + used, pointer - used)) return false;
    } else if (inPlace(st.map) && !allStuffing(rest, pointer)) {
        return false;
    }
    std::size_t at = pointer;
    const std::size_t end = payloadLength - 1;
    // Sections may follow one another. 0xFF in place of a table_id ends them, and a section still
    // pending continues in the next packet.
    while (at < end) {
        if (rest[at] == kStuffing) return allStuffing(rest + at, end - at);
        const std::size_t used = tspsi_detail::feedSection(st, a, rest + at, end - at, packetOffset, isPmt);
        if (st.contradiction) return false;
        if (used == 0 || !a.section.empty()) break;
        at += used;
    }
    return true;
}

}  // namespace

TsPsiMap tsScanPsi(const qx::PositionalReader& reader, std::int64_t sourceSize, std::int64_t limit,
                   const AbortTest* abort, std::int64_t* scannedBytes, bool earlyStop) {
    if (scannedBytes) *scannedBytes = 0;
    if (limit < 1 || sourceSize < 1 || !reader) return {};
    TsPsiWalkState st;
    st.map.geometry = tsDetectGeometry(reader, 0, sourceSize);
    const std::int64_t size = st.map.geometry.packetSize;
    if (size <= 0) return {};
    limit = std::min(limit, sourceSize);
    if (limit < size) return {};
    // Not zero-filled: a scan runs at every open, and the read fills what is
    // examined (zeroing the chunk cost as much as the scan it serves).
    const std::unique_ptr<std::uint8_t[]> chunk(
        new std::uint8_t[static_cast<std::size_t>(size * std::min(limit / size, kTsPsiChunkPackets))]);
    for (std::int64_t position = 0; limit - position >= size;) {
        if (aborting(abort)) return {};
        const std::int64_t n = std::min((limit - position) / size, kTsPsiChunkPackets);
        const std::int64_t bytes = n * size;
        // A short read gives the empty map, as the range could not be walked in full.
        if (reader(position, chunk.get(), static_cast<std::uint64_t>(bytes)) < bytes) return {};
        // Set before the packets are examined, so it also counts a chunk that is then refused.
        if (scannedBytes) *scannedBytes = position + bytes;
        for (std::int64_t k = 0; k < n && !st.contradiction; ++k) {
            const std::uint8_t* packet = chunk.get() + k * size;
            // The check starts at the sync byte, the recorded offset at the packet: with 192-byte
            // packets and a sync offset of 4, packet 2 is read at 388 and recorded as 384.
            if (!examinePacket(st, packet + st.map.geometry.syncOffset, position + k * size)) st.contradiction = true;
        }
        if (st.contradiction) return {};
        position += bytes;
        // Tested between chunks, so a contradiction later in the same chunk still counts.
        if (earlyStop && complete(st)) break;
    }
    if (!complete(st) || aborting(abort)) return {};
    return st.map;
}

bool tsParsePmtStreams(const std::uint8_t* section, std::size_t length, TsPmtStreams& out) {
    out = {};
    if (!section || length < 16 || section[0] != 0x02) return false;
    const std::size_t sectionLength = static_cast<std::size_t>(((section[1] & 0x0F) << 8) | section[2]);
    if (sectionLength + 3 != length || qx::crc32Mpeg2(section, length) != 0) return false;
    out.section.assign(section, section + length);
    out.pmtVersion = (section[5] >> 1) & 0x1F;
    out.pcrPid = ((section[8] & 0x1F) << 8) | section[9];
    const std::size_t crcAt = length - 4;
    std::size_t at = 12 + static_cast<std::size_t>(((section[10] & 0x0F) << 8) | section[11]);
    // An entry length that overshoots the CRC ends the loop and fails the final comparison: with
    // length 21, crcAt is 17, and an entry at 12 must have no descriptors.
    while (at + 5 <= crcAt) {
        const std::uint8_t* e = section + at;
        out.streams.push_back(
            {e[0], static_cast<std::uint16_t>(((e[1] & 0x1F) << 8) | e[2]), static_cast<std::int64_t>(at)});
        at += 5 + static_cast<std::size_t>(((e[3] & 0x0F) << 8) | e[4]);
    }
    return at == crcAt;
}

}  // namespace qxresil

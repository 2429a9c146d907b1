/*
 * Plans a repair of a PMT whose video entry disagrees with the video the file carries. One pass
 * over the packets fills a PmtScan: the PAT names the PMT's PID, sections on that PID are compared
 * and their offsets kept, and the first video PES of each other PID is gathered near the start of
 * the file. The planner then lets the NAL headers of each PES name its codec, edits a copy of the
 * kept section and turns it into patches. A PMT is recognised only once a PAT has been read, so
 * packets must be scanned in file order.
 */
#include "repair/TsPmtRepair.hpp"

#include "io/TsGeometry.hpp"
#include "io/Crc32Msb.hpp"
#include "repair/TsPsiWalker.hpp"

#include <algorithm>
#include <bitset>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace qxresil {

namespace {

constexpr int kNullPid = 0x1FFF;
constexpr int kPidCount = 8192;
// An adaptation field of 182 bytes puts the payload at 4 + 1 + 182 = 187, the last byte of a
// 188-byte packet; a longer one leaves no payload.
constexpr int kMaxAdaptationWithPayload = 182;
constexpr std::size_t kPsiSectionLatestStart = 184;
constexpr std::size_t kMinPesHeader = 9;

// What the scan keeps of one PID.
struct PidRecord {
    // Also the sign that collection has begun: while it is empty, a later unit start may still
    // open the PES.
    std::vector<std::uint8_t> payload;  // of the PID's first video PES
    bool pesStarted = false;
    bool done = false;
    bool scrambled = false;
    std::uint32_t packets = 0;
};

struct PmtScan {
    std::bitset<kPidCount> seen;  // PIDs with payload anywhere in the file
    std::int32_t pmtPid = -1;
    int programs = 0;
    std::vector<std::uint8_t> kept;  // the first PMT section
    bool differed = false;
    std::vector<std::int64_t> copies;  // file offsets of every PMT section start
    std::map<std::int32_t, PidRecord> records;
};

// A PAT or PMT section that starts and ends in this packet (p at the sync
// byte, payload at its payload); false when it does not.
bool sectionInPacket(const std::uint8_t* p, std::size_t payload, std::size_t* start, std::size_t* length) {
    const std::size_t at = payload + 1 + p[payload];
    if (at > kPsiSectionLatestStart) return false;
    const std::size_t n = 3 + static_cast<std::size_t>(((p[at + 1] & 0x0F) << 8) | p[at + 2]);
    if (at + n > static_cast<std::size_t>(kTsPacketBytes)) return false;
    *start = at;
    *length = n;
    return true;
}

void takePat(PmtScan& scan, const std::uint8_t* s, std::size_t n) {
    if (scan.pmtPid >= 0 || s[0] != 0x00 || n < 12 || qx::crc32Mpeg2(s, n) != 0) return;
    // Each 4-byte entry must leave the 4 CRC bytes behind it: with n = 16 the entry at 8 is read
    // and the loop stops at 12.
    for (std::size_t at = 8; at + 4 + 4 <= n; at += 4) {
        if (((s[at] << 8) | s[at + 1]) == 0) continue;
        ++scan.programs;
        scan.pmtPid = ((s[at + 2] & 0x1F) << 8) | s[at + 3];
    }
}

// The CRC is not checked here: the planner checks it on the kept section, and byte equality
// extends that result to the other copies.
void takePmt(PmtScan& scan, const std::uint8_t* s, std::size_t n, std::int64_t fileOffset) {
    if (scan.kept.empty())
        scan.kept.assign(s, s + n);
    else if (scan.kept.size() != n || !std::equal(s, s + n, scan.kept.begin()))
        scan.differed = true;
    // One offset beyond the limit is stored, so the planner can tell too many copies from exactly
    // the limit while the list stays bounded.
    if (scan.copies.size() <= kTsPmtMaxCopies) scan.copies.push_back(fileOffset);
}

void takeVideoPayload(PidRecord& r, const std::uint8_t* q, std::size_t n, bool unitStart) {
    if (r.done) return;
    if (!unitStart) {
        if (r.pesStarted && !r.payload.empty()) {
            r.payload.insert(r.payload.end(), q, q + n);
            if (r.payload.size() > kTsPmtMaxPesPayload) r.done = true;
        }
        if (r.packets > kTsPmtMaxPesPackets) r.done = true;
        ++r.packets;
        return;
    }
    if (!r.payload.empty()) {
        r.done = true;  // the first PES ended
        return;
    }
    if (n < kMinPesHeader || q[0] != 0 || q[1] != 0 || q[2] != 1) return;
    if (q[3] < 0xE0 || q[3] > 0xEF) {
        r.done = true;  // not a video PES
        return;
    }
    r.pesStarted = true;
    // The bits 10 mark an MPEG-2 style header, 9 bytes plus the optional ones: q[8] = 5 puts the
    // data at 14. Without them the data is taken to follow the 6 bytes of start code, stream_id
    // and length.
    const std::size_t header = (q[6] & 0xC0) == 0x80 ? kMinPesHeader + q[8] : 6;
    if (header >= n) return;
    r.payload.insert(r.payload.end(), q + header, q + n);
    ++r.packets;
}

// One packet of the scan; p at its sync byte, syncAt its file offset.
void scanPacket(PmtScan& scan, const std::uint8_t* p, std::int64_t syncAt) {
    if (p[0] != kTsSyncByte || (p[1] & 0x80) || !(p[3] & 0x10)) return;
    std::size_t payload = 4;
    if (p[3] & 0x20) {
        if (p[4] > kMaxAdaptationWithPayload) return;
        payload = 5 + static_cast<std::size_t>(p[4]);
    }
    const std::int32_t pid = ((p[1] & 0x1F) << 8) | p[2];
    // Marked before the window test below, so it covers the whole scan; the planner relies on it
    // to call a PID empty.
    scan.seen.set(static_cast<std::size_t>(pid));
    const bool unitStart = p[1] & 0x40;
    if (pid == 0 || pid == scan.pmtPid) {
        std::size_t start = 0, length = 0;
        if (!unitStart || !sectionInPacket(p, payload, &start, &length)) return;
        if (pid == 0)
            takePat(scan, p + start, length);
        else
            takePmt(scan, p + start, length, syncAt + static_cast<std::int64_t>(start));
        return;
    }
    if (pid == kNullPid || syncAt >= kTsPmtPayloadWindow) return;
    PidRecord& r = scan.records[pid];
    if (p[3] & 0xC0) r.scrambled = true;
    takeVideoPayload(r, p + payload, static_cast<std::size_t>(kTsPacketBytes) - payload, unitStart);
}

const char* codecName(TsPesCodec codec) { return codec == TsPesCodec::h264 ? "H.264" : "HEVC"; }

std::string hexByte(int value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", value & 0xFF);
    return text;
}

}  // namespace

// Counts the start codes and how many of their headers could belong to either codec. A codec wins
// only when every header looked at fits it, its SPS was seen and some header does not fit the
// other.
TsPesCodec tsClassifyVideoPes(const std::uint8_t* b, std::size_t length) {
    if (!b || length < kTsPmtMinPesPayload) return TsPesCodec::unknown;
    int n = 0, h264 = 0, hevc = 0;
    bool h264Sps = false, hevcSps = false;
    for (std::size_t i = 0; i + 3 <= length;) {
        std::size_t j = i;
        while (j + 3 <= length && !(b[j] == 0 && b[j + 1] == 0 && b[j + 2] == 1)) ++j;
        if (j + 3 > length || length - j < 5) break;
        const std::uint8_t h0 = b[j + 3], h1 = b[j + 4];
        ++n;
        if (!(h0 & 0x80)) {
            const int type = h0 & 0x1F, refIdc = h0 >> 5;
            // An IDR slice with nal_ref_idc 0 is not valid H.264.
            if (type >= 1 && type <= 12 && !(type == 5 && refIdc == 0)) ++h264;
            if (type == 7 && refIdc != 0) h264Sps = true;
            const bool layerZero = !(h0 & 1) && !(h1 >> 3);
            // In HEVC terms: types up to 40 without 22 to 31, layer 0 and a non-zero temporal id
            // plus one. 0x42 0x01 passes as type 33, the SPS; the H.264 SPS byte 0x67 fails.
            if (h0 < 0x52 && !(h0 >= 0x2C && h0 <= 0x3F) && layerZero && (h1 & 7) != 0) {
                ++hevc;
                if ((h0 & 0x7E) == 0x42) hevcSps = true;
            }
        }
        // Another start code with its two header bytes needs 3 + 5 bytes from here.
        if (length - j < 8 || n >= kTsPmtMaxStartCodes) break;
        i = j + 3;
    }
    if (n < kTsPmtMinStartCodes) return TsPesCodec::unknown;
    if (h264 == n && h264Sps && hevc < n) return TsPesCodec::h264;
    if (hevc == n && hevcSps && h264 < n) return TsPesCodec::hevc;
    return TsPesCodec::unknown;
}

RecoveryPlan planTsPmtStreamType(const qx::PositionalReader& reader, std::int64_t fileSize, const AbortTest* abort,
                                 std::int64_t maxFileBytes) {
    if (!reader || fileSize < 1 || fileSize > std::min(maxFileBytes, kTsPmtMaxFileBytes)) return {};
    const TsGeometry g = tsDetectGeometry(reader, 0, fileSize);
    if (g.packetSize <= 0) return {};

    PmtScan scan;
    const std::int64_t size = g.packetSize;
    std::vector<std::uint8_t> chunk(static_cast<std::size_t>(size * std::min(fileSize / size, kTsPsiChunkPackets)));
    for (std::int64_t position = 0; fileSize - position >= size;) {
        if (aborting(abort)) return {};
        const std::int64_t want = std::min((fileSize - position) / size, kTsPsiChunkPackets) * size;
        const std::int64_t got = reader(position, chunk.data(), static_cast<std::uint64_t>(want));
        // A failed read (negative) counts as no packets; the whole packets of a short read are
        // still scanned.
        const std::int64_t packets = std::clamp<std::int64_t>(got, 0, want) / size;
        for (std::int64_t k = 0; k < packets; ++k)
            scanPacket(scan, chunk.data() + k * size + g.syncOffset, position + k * size + g.syncOffset);
        if (got < want) break;  // a short read ends the scan
        position += want;
    }
    if (aborting(abort)) return {};

    if (scan.programs != 1 || scan.pmtPid < 0 || scan.kept.empty() || scan.differed || scan.copies.empty() ||
        scan.copies.size() > kTsPmtMaxCopies)
        return {};
    TsPmtStreams pmt;
    if (!tsParsePmtStreams(scan.kept.data(), scan.kept.size(), pmt) || pmt.streams.empty()) return {};
    const TsPmtStream* video = nullptr;
    for (const TsPmtStream& s : pmt.streams) {
        if (s.streamType != kTsStreamTypeH264 && s.streamType != kTsStreamTypeHevc) continue;
        if (video) return {};
        video = &s;
    }
    if (!video) return {};

    std::int32_t selfPid = -1;
    TsPesCodec codec = TsPesCodec::unknown;
    for (const auto& [pid, record] : scan.records) {
        if (!record.pesStarted) continue;
        const TsPesCodec says = tsClassifyVideoPes(record.payload.data(), record.payload.size());
        if (says == TsPesCodec::unknown) continue;
        if (record.scrambled || selfPid >= 0) return {};  // only a unique self-describing PID is trusted
        selfPid = pid;
        codec = says;
    }
    if (selfPid < 0) return {};

    const std::uint8_t newType = codec == TsPesCodec::h264 ? kTsStreamTypeH264 : kTsStreamTypeHevc;
    const std::string typeText = codec == TsPesCodec::h264 ? "H.264(0x1b)" : "HEVC(0x24)";
    std::vector<std::uint8_t> section = scan.kept;
    const auto entry = static_cast<std::size_t>(video->entryOffset);
    std::string description;
    if (video->pid == selfPid) {
        if (video->streamType == newType) return {};
        description = "stream_type " + hexByte(video->streamType) + " → " + typeText + "（PID " +
                      std::to_string(selfPid) + " 的 PES 是 " + codecName(codec) + "）";
    } else {
        // The listed PID must be empty in the whole scan, and the new one not yet listed, or the
        // PMT would name it twice.
        if (scan.seen.test(video->pid)) return {};
        for (const TsPmtStream& s : pmt.streams)
            if (s.pid == selfPid) return {};
        // The three reserved bits stay as they are: PID 0x101 written over 0xE2 0x00 gives 0xE1
        // 0x01.
        section[entry + 1] = static_cast<std::uint8_t>((section[entry + 1] & 0xE0) | (selfPid >> 8));
        section[entry + 2] = static_cast<std::uint8_t>(selfPid & 0xFF);
        description = "视频 PID " + std::to_string(video->pid) + "（窗口内无包）→ " + std::to_string(selfPid) +
                      "（唯一自描述的 " + codecName(codec) + " PES）";
    }
    section[entry] = newType;
    const std::size_t n = section.size();
    // The CRC covers all but its own four bytes and is stored high byte first.
    const std::uint32_t crc = qx::crc32Mpeg2(section.data(), n - 4);
    for (int k = 0; k < 4; ++k)
        section[n - 4 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(crc >> (24 - 8 * k));

    RecoveryPlan plan;
    plan.patches.reserve(scan.copies.size() * 2);
    const std::vector<std::uint8_t> entryBytes(section.begin() + static_cast<std::ptrdiff_t>(entry),
                                               section.begin() + static_cast<std::ptrdiff_t>(entry + 3));
    const std::vector<std::uint8_t> crcBytes(section.end() - 4, section.end());
    // The copies are identical, so one edited section serves them all. With a copy at 1000, an
    // entry at 12 and n = 21, the patches go to 1012 and 1017.
    for (const std::int64_t copy : scan.copies) {
        plan.patches.push_back({copy + video->entryOffset, entryBytes});
        plan.patches.push_back({copy + static_cast<std::int64_t>(n) - 4, crcBytes});
    }
    plan.kind = "ts-pmt";
    plan.evidence =
        "PMT 与实际 PES 矛盾：" + description + "，" + std::to_string(scan.copies.size()) + " 份副本改字段并重算 CRC";
    // These bound the first copy only, the end exclusive.
    plan.firstOffset = scan.copies.front();
    plan.lastOffset = scan.copies.front() + static_cast<std::int64_t>(n);
    return plan;
}

}  // namespace qxresil

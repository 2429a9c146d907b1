/*
 * Finds video PES headers in a transport stream whose stored header length is one bit away from
 * the length their own time stamps and stuffing occupy, and plans one-byte patches for them. A
 * window of packets is read in one fetch. Each new unit start is judged from its own packet, and a
 * candidate is kept only if the payload gathered from the following packets reads as Annex B. The
 * caller's continuity map carries across windows, so packets must be walked in file order. The
 * stretch planner repeats this over further windows while each one yields patches.
 */
#include "repair/TsPesHeaderLength.hpp"

#include <algorithm>
#include <bit>
#include <string>
#include <vector>

namespace qxresil {

namespace {

// No payload packet of the PID met yet.
constexpr int kNoCc = -1;
// The walk asks its abort test once per this many packets.
constexpr std::int64_t kAbortCheckPackets = 32;

// These accessors take a pointer to the sync byte, not to the start of a longer packet slot. The
// PID is 13 bits: with p[1] = 0x41 and p[2] = 0x00 the unit start bit is masked off and the result
// is 0x100.
int pidOf(const std::uint8_t* p) { return ((p[1] & 0x1F) << 8) | p[2]; }
bool hasPayload(const std::uint8_t* p) { return (p[3] & 0x10) != 0; }
bool hasAdaptation(const std::uint8_t* p) { return (p[3] & 0x20) != 0; }
bool transportError(const std::uint8_t* p) { return (p[1] & 0x80) != 0; }
bool unitStart(const std::uint8_t* p) { return (p[1] & 0x40) != 0; }
bool scrambled(const std::uint8_t* p) { return (p[3] & 0xC0) != 0; }
int ccOf(const std::uint8_t* p) { return p[3] & 0x0F; }
// The adaptation field announces a discontinuity.
bool discontinuity(const std::uint8_t* p) { return hasAdaptation(p) && p[4] > 0 && (p[5] & 0x80) != 0; }

// The 33-bit PTS of a PES header h (bytes 9-13).
std::int64_t ptsOf(const std::uint8_t* h) {
    // The marker bit at the bottom of bytes 9, 11 and 13 is shifted out. Bytes 21 00 05 BF 21
    // (hex) give 2 << 15 = 65536, 191 << 7 = 24448 and 16, together 90000, one second at 90 kHz.
    return (static_cast<std::int64_t>((h[9] >> 1) & 0x07) << 30) | (static_cast<std::int64_t>(h[10]) << 22) |
           (static_cast<std::int64_t>(h[11] >> 1) << 15) | (static_cast<std::int64_t>(h[12]) << 7) | (h[13] >> 1);
}

// The start code at data[i] (3 or 4 bytes), or 0.
std::size_t startCodeAt(const std::uint8_t* d, std::size_t size, std::size_t i) {
    if (i + 3 <= size && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) return 3;
    if (i + 4 <= size && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1) return 4;
    return 0;
}

// Where the unit that begins at from ends: the next start code, or size.
std::size_t unitEnd(const std::uint8_t* d, std::size_t size, std::size_t from) {
    // Only the three-byte form is searched. The extra zero of a four-byte code therefore stays at
    // the end of the unit before it, and the caller trims it.
    for (std::size_t i = from; i + 3 <= size; ++i)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) return i;
    return size;
}

// Where the PES header of the video packet p begins (-1: the packet is not
// looked at). The packet's continuity has been noted already.
int pesStartOf(const std::uint8_t* p) {
    if (!hasAdaptation(p)) return 4;
    // With 169 the header begins at byte 174 and 14 bytes remain, just enough for the nine fixed
    // bytes and a five-byte PTS. Anything longer leaves no room for a header that could be judged.
    if (p[4] > 169) return -1;
    return 5 + p[4];
}

// Needs at least one patch, in ascending offset order, because the range is taken from the first
// and last entries. lastOffset is one past the last patched byte.
void describe(RecoveryPlan& plan, std::int64_t checked) {
    plan.kind = "ts-pes-header-length";
    plan.evidence = "TS 视频 PES 可选头长度与时间字段 + 0xff 填充 + Annex-B 起点矛盾：" +
                    std::to_string(plan.patches.size()) + " 个 PES 改回（核对 " + std::to_string(checked) + " 个 PES 起点）";
    plan.firstOffset = plan.patches.front().offset;
    plan.lastOffset = plan.patches.back().offset + 1;
}

}  // namespace

bool annexBPayloadPlausible(const std::uint8_t* data, std::size_t size, bool hevc) {
    if (!data || size < 5) return false;
    const std::size_t code = startCodeAt(data, size, 0);
    if (code == 0) return false;
    std::size_t at = code;
    bool slice = false;
    for (int units = 0; units < kTsPesMaxNalUnits && at < size; ++units) {
        std::size_t end = unitEnd(data, size, at);
        // Kept before the zeros are trimmed, since the next unit is found from the start code and
        // not from the trimmed end.
        const std::size_t next = end;
        while (end > at && data[end - 1] == 0) --end;  // trailing zeros belong to no unit
        if (end == at) return false;
        const std::uint8_t b = data[at];
        // The top bit of a NAL unit header must be zero in both codecs.
        if (b & 0x80) return false;
        if (hevc) {
            // HEVC has a two-byte unit header. A first byte up to 0x51 admits types up to 40 (0x51
            // >> 1), and the low three bits of the second byte, the temporal id plus one, may not
            // be zero. Types below 32 are the slice range.
            if (end - at < 2 || b > 0x51 || (data[at + 1] & 0x07) == 0) return false;
            slice = slice || (b >> 1) < 32;
        } else {
            const int type = b & 0x1F;
            if (type < 1 || type > 12) return false;
            slice = slice || type <= 5;
        }
        if (next >= size) break;
        at = next + 3;
    }
    // Parameter sets or delimiters alone are not enough: without a slice among the walked units
    // the candidate is refused.
    return slice;
}

int tsPesImpliedHeaderLength(const std::uint8_t* p, int* pesStart) {
    if (!unitStart(p) || transportError(p) || scrambled(p) || !hasPayload(p) || discontinuity(p)) return -1;
    const int t = pesStartOf(p);
    if (t < 0) return -1;
    const std::uint8_t* h = p + t;
    const int room = kTsPacketBytes - t;
    // Besides the start code and a video stream id, byte 6 must have 10 as its top bits and a zero
    // scrambling field, hence the range 0x80 to 0x8F.
    if (room < 9 || h[0] != 0 || h[1] != 0 || h[2] != 1 || h[3] < 0xE0 || h[3] > 0xEF || h[6] < 0x80 ||
        h[6] > 0x8F)
        return -1;
    const bool withDts = h[7] == 0xC0;
    if (h[7] != 0x80 && !withDts) return -1;
    const int n = withDts ? 10 : 5;
    if (9 + n > room) return -1;
    // The time stamp prefixes and marker bits must agree with the flags, because the implied
    // length rests on those flags and not on the stored length.
    if ((h[9] >> 4) != (withDts ? 3 : 2) || !(h[9] & 1) || !(h[11] & 1) || !(h[13] & 1)) return -1;
    if (withDts && ((h[14] & 0xF1) != 0x11 || !(h[16] & 1) || !(h[18] & 1))) return -1;
    if (pesStart) *pesStart = t;
    if (9 + n >= room) return 0;
    int j = 0;
    while (9 + n + j < room && h[9 + n + j] == 0xFF) ++j;
    // If the 0xFF run reaches the end of the packet, the end of the stuffing is unknown, so the
    // stored length is left standing. The same holds when the implied length exceeds a byte or
    // already matches.
    if (9 + n + j >= room || n + j > 255 || n + j == h[8]) return 0;
    const int implied = n + j;
    // A PTS without stuffing implies 5. A stored 7 differs by 7 ^ 5 = 2, one bit, so 5 is
    // returned; a stored 6 differs by 3, two bits, and gives 0. The implied length is at least 5,
    // so 0 stays free to mean no candidate.
    return std::popcount(static_cast<unsigned>(implied ^ h[8])) == 1 ? implied : 0;
}

namespace {

// One window's patches (no kind or evidence); checked counts the headers
// that passed the layout checks, minPts the smallest repaired PTS (-1 none).
PatchList planWindow(TsLaneSource& source, std::int32_t packetSize, std::int32_t syncOffset, std::int64_t fileSize,
                     std::int64_t start, std::int64_t span, const std::map<std::int32_t, std::uint8_t>& videoPids,
                     std::map<std::int32_t, int>& lastCc, const AbortTest* abort, std::int64_t& checked,
                     std::int64_t& minPts, bool& aborted) {
    const std::int64_t g = packetSize;
    if (g < 1 || start < 0 || start % g != 0 || span < 0 || syncOffset < 0 || syncOffset + kTsPacketBytes > g ||
        start >= fileSize)
        return {};
    const std::int64_t end = std::min(start + span, fileSize);
    // The extra packets serve only as payload for headers near the window's end. Headers inside
    // them are left to the next window, and their counters are not noted here, so that window does
    // not mistake them for repeats.
    const std::int64_t readEnd = std::min(end + kTsPesLookaheadPackets * g, fileSize);
    const std::uint8_t* data = nullptr;
    const std::int64_t got = source.fetch(start, readEnd - start, &data);
    if (got < g || !data) return {};
    // A partial packet at the end of the fetched bytes is dropped.
    const std::int64_t slots = got / g;
    auto packetAt = [&](std::int64_t slot) { return data + slot * g + syncOffset; };

    // A stream has one video PID as a rule: its stream type and counter are
    // held here, the counter written back on every way out, instead of three
    // map lookups per packet.
    struct OnlyVideo {
        std::map<std::int32_t, int>& lastCc;
        std::int32_t pid = -1;
        std::uint8_t type = 0;
        int cc = kNoCc;
        ~OnlyVideo() {
            if (pid >= 0 && cc != kNoCc) lastCc[pid] = cc;
        }
    } only{lastCc};
    if (videoPids.size() == 1) {
        only.pid = videoPids.begin()->first;
        only.type = videoPids.begin()->second;
        const auto last = lastCc.find(only.pid);
        if (last != lastCc.end()) only.cc = last->second;
    }

    PatchList patches;
    std::vector<std::uint8_t> collected;
    for (std::int64_t i = 0; i < slots && start + i * g < end; ++i) {
        if (i % kAbortCheckPackets == 0 && aborting(abort)) {
            aborted = true;
            return {};
        }
        const std::uint8_t* p = packetAt(i);
        if (p[0] != 0x47) continue;
        const int pid = pidOf(p);
        std::uint8_t streamType = 0;
        bool duplicate = false;
        if (pid == only.pid) {
            streamType = only.type;
            if (hasPayload(p)) {
                // Only packets with a payload advance the counter, so only they can be repeats.
                // The initial -1 matches no four-bit counter, so the first packet is never taken
                // for one.
                duplicate = only.cc == ccOf(p);
                only.cc = ccOf(p);
            }
        } else {
            // With a single video PID known, every other PID is passed over without a map lookup.
            if (only.pid >= 0) continue;
            const auto video = videoPids.find(pid);
            if (video == videoPids.end()) continue;
            streamType = video->second;
            if (hasPayload(p)) {
                const auto last = lastCc.find(pid);
                duplicate = last != lastCc.end() && last->second == ccOf(p);
                lastCc[pid] = ccOf(p);
            }
        }
        if (duplicate) continue;
        int t = 0;
        const int implied = tsPesImpliedHeaderLength(p, &t);
        if (implied < 0) continue;
        ++checked;
        if (implied == 0) continue;
        const std::uint8_t* h = p + t;

        // The elementary stream from the implied start on, through the
        // following packets of the PID up to the next unit start.
        collected.assign(h + 9 + implied, p + kTsPacketBytes);
        bool broken = false;
        int cc = ccOf(p);
        // The limit counts packets of all PIDs, so interleaved audio uses up part of the
        // lookahead.
        for (std::int64_t k = i + 1; k < slots && k <= i + kTsPesLookaheadPackets && collected.size() < kTsPesCollectBytes;
             ++k) {
            const std::uint8_t* q = packetAt(k);
            if (q[0] != 0x47 || pidOf(q) != pid || !hasPayload(q)) continue;
            // The counter must go up by one modulo 16, so 15 is followed by 0. A gap or a repeat
            // drops the candidate, as the gathered bytes could not be relied on to be contiguous.
            if (transportError(q) || scrambled(q) || discontinuity(q) || ccOf(q) != ((cc + 1) & 0x0F)) {
                broken = true;
                break;
            }
            if (unitStart(q)) break;
            // This counter is local to the lookahead. The shared one must not move, because the
            // outer loop still visits these packets.
            cc = ccOf(q);
            const int from = hasAdaptation(q) ? 5 + q[4] : 4;
            // A length of 182 puts the payload at byte 187, leaving one byte; above that there is
            // none to copy, and the start would pass the packet's end.
            if (hasAdaptation(q) && q[4] > 182) continue;
            collected.insert(collected.end(), q + from, q + kTsPacketBytes);
        }
        if (broken) continue;
        if (collected.size() > kTsPesCollectBytes) collected.resize(kTsPesCollectBytes);
        // Stream type 0x24 is HEVC; any other type is judged by the H.264 rules.
        if (!annexBPayloadPlausible(collected.data(), collected.size(), streamType == 0x24)) continue;
        // The length is byte 8 of the PES header. For slot 1 of 192-byte packets with sync offset
        // 4, in a window at 0 with the header at 4, this is 192 + 4 + 4 + 8 = 208.
        const std::int64_t offset = start + i * g + syncOffset + t + 8;
        patches.push_back({offset, {static_cast<std::uint8_t>(implied)}});
        const std::int64_t pts = ptsOf(h);
        if (minPts < 0 || pts < minPts) minPts = pts;
    }
    return patches;
}

}  // namespace

RecoveryPlan planTsPesHeaderLength(TsLaneSource& source, std::int32_t packetSize, std::int32_t syncOffset,
                                   std::int64_t fileSize, std::int64_t start, std::int64_t span,
                                   const std::map<std::int32_t, std::uint8_t>& videoPids,
                                   std::map<std::int32_t, int>& lastCc, const AbortTest* abort, std::int64_t* minPts) {
    if (minPts) *minPts = -1;
    std::int64_t checked = 0, smallest = -1;
    bool aborted = false;
    RecoveryPlan plan;
    plan.patches = planWindow(source, packetSize, syncOffset, fileSize, start, span, videoPids, lastCc, abort, checked,
                              smallest, aborted);
    if (aborted || plan.patches.empty()) return {};
    if (minPts) *minPts = smallest;
    describe(plan, checked);
    return plan;
}

RecoveryPlan planTsPesHeaderStretch(TsLaneSource& source, const TsGeometry& geometry, std::int64_t fileSize,
                                    std::int64_t start, std::int64_t span,
                                    const std::map<std::int32_t, std::uint8_t>& videoPids,
                                    std::map<std::int32_t, int>& lastCc, const AbortTest* abort,
                                    std::int64_t* minPts, std::int64_t* scanned) {
    if (scanned) *scanned = start;
    if (minPts) *minPts = -1;
    std::int64_t checked = 0, smallest = -1;
    bool aborted = false;
    // The planner looks at every slot that begins before a window's end.
    auto reach = [&](std::int64_t from, std::int64_t length, std::int64_t g) {
        const std::int64_t stop = std::min(from + length, fileSize);
        // Rounds up to whole packets to match the window loop: 1000 bytes from 0 with 188-byte
        // packets cover six slots and reach 1128. In a file that ends in a partial packet the
        // result can lie past its size.
        return stop <= from ? from : from + (stop - from + g - 1) / g * g;
    };
    if (geometry.packetSize < 1) return {};
    RecoveryPlan plan;
    plan.patches = planWindow(source, geometry.packetSize, geometry.syncOffset, fileSize, start, span, videoPids,
                              lastCc, abort, checked, smallest, aborted);
    std::int64_t at = reach(start, span, geometry.packetSize);
    for (int extension = 0; !aborted && !plan.patches.empty() && extension < kTsPesMaxExtensions && at < fileSize;
         ++extension) {
        const TsGeometry now = tsDetectGeometry(source.reader, at, fileSize);
        // A window must start on a multiple of its packet size, so a newly detected size that does
        // not divide the current offset ends the extension.
        if (now.packetSize < 1 || at % now.packetSize != 0) break;
        // One MiB is cut to whole packets: 5577 of 188 bytes, or 1048476.
        const std::int64_t length = std::min(kTsPesExtensionBytes / now.packetSize * now.packetSize, fileSize - at);
        if (length < now.packetSize) break;
        const PatchList more = planWindow(source, now.packetSize, now.syncOffset, fileSize, at, length, videoPids,
                                          lastCc, abort, checked, smallest, aborted);
        // Advanced before the test for an empty result, so the clean window that ends the loop
        // also counts as scanned.
        at = reach(at, length, now.packetSize);
        if (more.empty()) break;
        plan.patches.insert(plan.patches.end(), more.begin(), more.end());
    }
    // Reported before the empty-plan return, so a caller can move its checked-to offset past a
    // stretch that needed no patch.
    if (scanned) *scanned = at;
    if (aborted || plan.patches.empty()) return {};
    if (minPts) *minPts = smallest;
    describe(plan, checked);
    return plan;
}

}  // namespace qxresil

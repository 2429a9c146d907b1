/*
 * Walks transport packets in file order and turns contradictions between a video packet's header
 * bits and the bytes behind them into one-byte patches. planTsTransportHeaders fetches the packets
 * and hands the doubtful ones to examinePacket, which corrects a scratch copy and records each
 * change in a Planning; tsHeaderPacketSound runs the same examination on a single packet. The
 * carry links the packets through each PID's last continuity counter and whether it has shown a
 * PES start, so packets must arrive in stream order. The source bytes themselves are not written.
 */
#include "repair/TsTransportHeaderRepair.hpp"

#include "io/TsGeometry.hpp"

#include <array>
#include <bit>
#include <string>

namespace qxresil {

namespace {

constexpr int kLastPesStart = 174;        // a PES header needs bytes up to p + 13
constexpr int kLastSearchPosition = 173;  // the adaptation search's last candidate
// Payload begins at length + 5, so 182 puts it at 187, the last byte of the packet.
constexpr int kMaxPayloadAdaptation = 182;
constexpr int kNearStartLastPosition = 185;

// The values index both Planning::counts and kLabels, so a new finding goes before kFindingCount
// and needs its label at the same place.
enum Finding { kPusiRestored, kPusiCleared, kAdaptationLength, kPayloadBit, kFindingCount };

struct Planning {
    RecoveryPlan plan;
    std::array<int, kFindingCount> counts{};

    void patch(std::int64_t offset, std::uint8_t value, Finding finding) {
        plan.patches.push_back({offset, {value}});
        ++counts[finding];
    }
};

// Errs towards true, because true keeps a PUSI from being cleared. No bytes left, a matching
// prefix cut short by the packet's end, or a full prefix with one flipped bit all count: 00 00 03
// is one bit away from 00 00 01 and passes, 00 00 06 is three away and fails.
bool nearStartCode(const std::uint8_t* pkt, int at) {
    if (at >= kTsPacketBytes) return true;
    static constexpr std::uint8_t kPrefix[3] = {0x00, 0x00, 0x01};
    bool equal = true;
    for (int k = 0; k < 3 && at + k < kTsPacketBytes; ++k) equal = equal && pkt[at + k] == kPrefix[k];
    if (equal) return true;
    if (at > kNearStartLastPosition) return false;
    int bits = 0;
    for (int k = 0; k < 3; ++k) bits += std::popcount(static_cast<unsigned>(pkt[at + k] ^ kPrefix[k]));
    return bits < 2;
}

// Where the adaptation field's known content ends, or -1 when the search is skipped.
int adaptationContentEnd(const std::uint8_t* pkt) {
    // The length in pkt[4] is the value under suspicion, so the end is added up from the flags and
    // inner lengths instead. A PCR and three private data bytes give 12 + 1 + 3 = 16.
    const std::uint8_t flags = pkt[5];
    int end = 6;
    if (flags & 0x10) {
        // Set reserved bits and a clock extension of at most 299 confirm that a PCR really stands
        // here; otherwise the flags byte is not believed.
        const bool reservedSet = (pkt[10] & 0x7E) == 0x7E;
        const int extension = ((pkt[10] & 0x01) << 8) | pkt[11];
        if (!reservedSet || extension > 299) return -1;
        end = 12;
    }
    if (flags & 0x08) end += 6;
    if (flags & 0x04) end += 1;
    if (flags & 0x02) {
        if (end >= kTsPacketBytes) return -1;
        end += 1 + pkt[end];
    }
    if (flags & 0x01) {
        // A private data length of up to 255 may have carried end past the packet, so it is
        // checked before the read.
        if (end >= kTsPacketBytes) return -1;
        end += 1 + pkt[end];
    }
    return end > kLastSearchPosition ? -1 : end;
}

// Settles the adaptation field first, because the PUSI is then judged at the payload position that
// field gives. w is the file offset of the sync byte. Packets that return early leave carry
// untouched.
void examinePacket(Planning& out, std::uint8_t* pkt, std::int64_t w,
                   const std::map<std::int32_t, std::uint8_t>& videoPids, TsHeaderCarry& carry) {
    if (pkt[0] != kTsSyncByte) return;
    const std::int32_t pid = ((pkt[1] & 0x1F) << 8) | pkt[2];
    const auto video = videoPids.find(pid);
    if (video == videoPids.end() || (pkt[1] & 0x80) || (pkt[3] & 0xC0)) return;
    const std::uint8_t type = video->second;
    const int cc = pkt[3] & 0x0F;
    const bool pusi = pkt[1] & 0x40;

    if (pusi && (pkt[3] & 0x20)) {
        const int end = adaptationContentEnd(pkt);
        int found = -1, candidates = 0;
        // Only 0xFF stuffing may lie between the known content and the PES start, so the walk
        // stops at the first other byte. A match begins with 0x00 and so ends it too.
        for (int j = end; end >= 0 && j <= kLastSearchPosition; ++j) {
            if (tsVideoPesStartAt(pkt, j, type)) {
                found = j;
                ++candidates;
            }
            if (pkt[j] != 0xFF) break;
        }
        if (candidates == 1) {
            // The length byte does not count itself or the four bytes before it. With only a PCR
            // in the field and the PES start at 12, a stored 183 becomes 7.
            if (found != pkt[4] + 5) {
                pkt[4] = static_cast<std::uint8_t>(found - 5);
                out.patch(w + 4, pkt[4], kAdaptationLength);
            }
            if ((pkt[3] & 0x30) == 0x20) {
                pkt[3] |= 0x10;
                out.patch(w + 3, pkt[3], kPayloadBit);
            }
        }
    }
    // The continuity counter advances only on packets with payload, so one without must not reach
    // the lastCc update below.
    if (!(pkt[3] & 0x10)) return;

    const bool adaptation = pkt[3] & 0x20;
    if (!adaptation || pkt[4] <= kMaxPayloadAdaptation) {
        const int start = adaptation ? pkt[4] + 5 : 4;
        if (tsVideoPesStartAt(pkt, start, type)) {
            if (!pusi) {
                pkt[1] |= 0x40;
                out.patch(w + 1, pkt[1], kPusiRestored);
            }
            carry.pesStartPids.insert(pid);
        } else if (pusi) {
            const bool discontinuity = adaptation && pkt[4] > 0 && (pkt[5] & 0x80);
            const auto last = carry.lastCc.find(pid);
            const bool follows = last != carry.lastCc.end() && cc == (last->second + 1) % 16;
            // Clearing needs all the evidence together: nothing like a start code, no signalled
            // discontinuity, an earlier PES start on this PID and an unbroken counter (15 is
            // followed by 0). After a gap the bit stays.
            if (!nearStartCode(pkt, start) && !discontinuity && carry.pesStartPids.count(pid) && follows) {
                pkt[1] &= 0xBF;
                out.patch(w + 1, pkt[1], kPusiCleared);
            }
        }
    }
    carry.lastCc[pid] = cc;
}

}  // namespace

bool tsVideoPesStartAt(const std::uint8_t* b, int p, std::uint8_t streamType) {
    if (p < 0 || p > kLastPesStart) return false;
    if (b[p] != 0x00 || b[p + 1] != 0x00 || b[p + 2] != 0x01) return false;
    if (b[p + 3] < 0xE0 || b[p + 3] > 0xEF) return false;
    if ((b[p + 6] & 0xC0) != 0x80 || !(b[p + 7] & 0x80)) return false;
    const int headerLength = b[p + 8];
    // Keeps the reads below inside the packet: q is at most 182, a four-byte start code puts nal
    // at 186, and nal + 1 is 187. A length under 5 cannot hold a PTS.
    if (headerLength <= 4 || p + headerLength > kLastSearchPosition) return false;
    // The timestamp's leading nibble must agree with the flags: 3 when PTS and DTS are both
    // present, 2 for a PTS alone.
    const int nibble = b[p + 7] >= 0xC0 ? 0x3 : 0x2;
    if ((b[p + 9] >> 4) != nibble) return false;
    if (!(b[p + 9] & 1) || !(b[p + 11] & 1) || !(b[p + 13] & 1)) return false;
    const int q = p + 9 + headerLength;
    int nal = -1;
    if (b[q] == 0x00 && b[q + 1] == 0x00 && b[q + 2] == 0x01)
        nal = q + 3;
    else if (b[q] == 0x00 && b[q + 1] == 0x00 && b[q + 2] == 0x00 && b[q + 3] == 0x01)
        nal = q + 4;
    if (nal < 0 || (b[nal] & 0x80)) return false;
    if (streamType == 0x1B) {
        const int type = b[nal] & 0x1F;
        return type >= 1 && type <= 23;
    }
    return (b[nal + 1] & 0x07) != 0;
}

bool tsHeaderPacketSound(const std::uint8_t* packet, const std::map<std::int32_t, std::uint8_t>& videoPids,
                         TsHeaderCarry& carry) {
    if (packet[0] != kTsSyncByte) return true;
    const std::int32_t pid = ((packet[1] & 0x1F) << 8) | packet[2];
    if (!videoPids.count(pid)) return true;
    // Most video packets continue a PES: only their counter is noted, without
    // the planner's copy and plan.
    if (const int continuation = tsHeaderContinuationCc(packet); continuation >= 0) {
        carry.lastCc[pid] = continuation;
        return true;
    }
    // examinePacket changes carry only in this PID's two entries, so saving them is enough to undo
    // it after a finding.
    const auto last = carry.lastCc.find(pid);
    const bool hadCc = last != carry.lastCc.end();
    const int cc = hadCc ? last->second : 0;
    const bool hadStart = carry.pesStartPids.count(pid) > 0;
    std::array<std::uint8_t, kTsPacketBytes> copy{};
    std::copy(packet, packet + kTsPacketBytes, copy.begin());
    Planning out;
    examinePacket(out, copy.data(), 0, videoPids, carry);
    if (out.plan.patches.empty()) return true;
    if (hadCc)
        carry.lastCc[pid] = cc;
    else
        carry.lastCc.erase(pid);
    if (!hadStart) carry.pesStartPids.erase(pid);
    return false;
}

RecoveryPlan planTsTransportHeaders(TsLaneSource& source, std::int32_t packetSize, std::int32_t syncOffset,
                                    std::int64_t fileSize, std::int64_t start, std::int64_t window,
                                    const std::map<std::int32_t, std::uint8_t>& videoPids, TsHeaderCarry& carry,
                                    const AbortTest* abort, std::int64_t* examined) {
    if (examined) *examined = 0;
    Planning out;
    if (packetSize < 1 || start < 0 || start % packetSize != 0 || window < 0 || syncOffset < 0 ||
        syncOffset + kTsPacketBytes > packetSize)
        return {};
    // Capping the window at the file size first keeps a huge window from overflowing when start is
    // added.
    const std::int64_t end = std::min(start + std::min(window, fileSize), fileSize);
    std::array<std::uint8_t, kTsPacketBytes> pkt{};
    while (start + packetSize <= end) {
        if (aborting(abort)) return {};
        const std::int64_t want = std::min<std::int64_t>((end - start) / packetSize, kTsHdrFetchPackets);
        const std::uint8_t* data = nullptr;
        const std::int64_t got = source.fetch(start, want * packetSize, &data);
        // A short fetch is cut to whole packets and the rest is requested again next round. Less
        // than one packet ends the walk, and the patches found so far still form the plan.
        const std::int64_t packets = got / packetSize;
        if (packets < 1) break;
        for (std::int64_t i = 0; i < packets; ++i) {
            const std::uint8_t* at = data + i * packetSize + syncOffset;
            // Packets of other PIDs are left as they are, and most video
            // packets continue a PES (only their counter is noted): neither
            // needs the copy the examination may patch.
            if (at[0] != kTsSyncByte) continue;
            const std::int32_t pid = ((at[1] & 0x1F) << 8) | at[2];
            if (!videoPids.count(pid)) continue;
            if (const int continuation = tsHeaderContinuationCc(at); continuation >= 0) {
                carry.lastCc[pid] = continuation;
                continue;
            }
            std::copy(at, at + kTsPacketBytes, pkt.begin());
            if (examined) ++*examined;
            examinePacket(out, pkt.data(), start + syncOffset + i * packetSize, videoPids, carry);
        }
        start += packets * packetSize;
    }
    if (out.plan.patches.empty()) return {};
    static constexpr const char* kLabels[kFindingCount] = {"补回 PUSI ×", "清除误置 PUSI ×", "adaptation 长度 ×",
                                                           "补回 payload 位 ×"};
    out.plan.kind = "ts-hdr";
    out.plan.evidence = "TS 传输头与载荷结构矛盾：";
    for (int f = 0; f < kFindingCount; ++f)
        if (out.counts[f] > 0) out.plan.evidence += kLabels[f] + std::to_string(out.counts[f]) + " ";
    out.plan.firstOffset = out.plan.patches.front().offset;
    out.plan.lastOffset = out.plan.patches.back().offset + 1;
    // The plan is a member of a local object, so without the explicit move it would be copied.
    return std::move(out.plan);
}

}  // namespace qxresil

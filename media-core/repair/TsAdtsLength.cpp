/*
 * Rebuilds an audio elementary stream from transport packets and turns length corrections found in
 * it into file patches. planTsAdtsLength fetches whole packets, takePacket appends their payloads
 * to the carry, and each append records where its bytes lie in the file. After the frame walk,
 * fileOffsetOf maps the corrections back, and only then may rebase drop the walked bytes, since it
 * renumbers the stream offsets. The unwalked rest stays in the carry for the next stretch, so
 * calls must follow the file in order.
 */
#include "repair/TsAdtsLength.hpp"

#include "io/TsGeometry.hpp"
#include "repair/RawAudioFrames.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace qxresil {

namespace {

constexpr int kPesHeaderBytes = 9;

// An audio PES header at q with `room` bytes of the packet left: start code,
// an MPEG audio stream id (0xC0-0xDF), the '10' marker and a header that ends
// inside the packet. Its length (header included) or -1.
int audioPesHeaderLength(const std::uint8_t* q, int room) {
    if (room < kPesHeaderBytes) return -1;
    if (q[0] != 0x00 || q[1] != 0x00 || q[2] != 0x01 || (q[3] & 0xE0) != 0xC0 || (q[6] & 0xC0) != 0x80) return -1;
    // Byte 8 counts the optional header bytes after the fixed nine: a value of 5 gives a length of
    // 14.
    const int length = kPesHeaderBytes + q[8];
    return length <= room ? length : -1;
}

void append(TsAdtsCarry& carry, const std::uint8_t* payload, int length, std::int64_t fileOffset) {
    // Recorded before the insert, so the entry's stream offset is that of the payload's first
    // byte. Callers pass at least one byte, which keeps the stream offsets strictly rising for the
    // binary search.
    carry.map.push_back({static_cast<std::int64_t>(carry.bytes.size()), fileOffset});
    carry.bytes.insert(carry.bytes.end(), payload, payload + length);
}

void takePacket(TsAdtsCarry& carry, const std::uint8_t* p, std::int64_t fileOffset, std::int32_t pid) {
    if ((((p[1] & 0x1F) << 8) | p[2]) != pid) return;
    // Packets without the sync byte, flagged with a transport error, scrambled or without payload
    // are skipped, and the PES state stays as it was.
    if (p[0] != kTsSyncByte || (p[1] & 0x80) || (p[3] & 0xC0) || !(p[3] & 0x10)) return;
    const bool adaptation = p[3] & 0x20;
    if (adaptation && p[4] > kTsAdtsMaxAdaptation) return;
    // A field of 182 puts the payload at 187, leaving one byte of 188. A field of 174 puts it at
    // 179, leaving just the nine fixed PES header bytes.
    const int payload = adaptation ? 5 + p[4] : 4;
    if (p[1] & 0x40) {
        const int header = adaptation && p[4] > kTsAdtsMaxStartAdaptation
                               ? -1
                               : audioPesHeaderLength(p + payload, kTsPacketBytes - payload);
        // A start without a usable audio header also turns off the packets that continue it, until
        // a later start is accepted.
        carry.inAdtsPes = header >= 0;
        if (header >= 0 && payload + header < kTsPacketBytes)
            append(carry, p + payload + header, kTsPacketBytes - payload - header, fileOffset + payload + header);
    } else if (carry.inAdtsPes) {
        append(carry, p + payload, kTsPacketBytes - payload, fileOffset + payload);
    }
}

// The file offset of stream byte `at`: by the entry with the greatest stream
// offset not above it; -1 without one.
std::int64_t fileOffsetOf(const std::vector<TsAdtsCarry::MapEntry>& map, std::int64_t at) {
    const auto after = std::upper_bound(map.begin(), map.end(), at,
                                        [](std::int64_t x, const TsAdtsCarry::MapEntry& e) { return x < e.streamOffset; });
    if (after == map.begin()) return -1;
    const TsAdtsCarry::MapEntry& e = *std::prev(after);
    // With entries {0, 1000} and {170, 1192}, stream byte 175 lies 5 bytes into the second, at
    // file offset 1197.
    const std::int64_t file = at - e.streamOffset + e.fileOffset;
    return file >= 0 ? file : -1;
}

// Keeps the bytes after `consumed` with their entries moved to match.
void rebase(TsAdtsCarry& carry, std::size_t consumed) {
    const auto cut = static_cast<std::int64_t>(consumed);
    std::vector<TsAdtsCarry::MapEntry> kept;
    for (std::size_t i = 0; i < carry.map.size(); ++i) {
        const std::int64_t end =
            i + 1 < carry.map.size() ? carry.map[i + 1].streamOffset : static_cast<std::int64_t>(carry.bytes.size());
        // An entry reaches up to the next one's start, or to the end of the bytes. Cutting 200 of
        // 300 bytes with entries {0, 1000} and {170, 1192} drops the first and turns the second
        // into {0, 1222}.
        if (end <= cut) continue;
        const std::int64_t from = std::max(carry.map[i].streamOffset, cut);
        kept.push_back({from - cut, carry.map[i].fileOffset + (from - carry.map[i].streamOffset)});
    }
    carry.map = std::move(kept);
    carry.bytes.erase(carry.bytes.begin(), carry.bytes.begin() + static_cast<std::ptrdiff_t>(consumed));
    if (static_cast<std::int64_t>(carry.bytes.size()) > kTsAdtsMaxCarryBytes) carry = {};
}

}  // namespace

RecoveryPlan planTsAdtsLength(TsLaneSource& source, std::int32_t packetSize, std::int32_t syncOffset,
                              std::int64_t fileSize, std::int64_t start, std::int64_t window, std::int32_t pid,
                              TsAdtsCarry& carry, const AbortTest* abort) {
    // The 188 packet bytes must fit behind the sync offset: 192-byte packets with a sync offset of
    // 4 just pass.
    if (window <= 0 || packetSize <= 0 || start < 0 || syncOffset < 0 || syncOffset + kTsPacketBytes > packetSize)
        return {};
    const std::int64_t end = std::min(start + window, fileSize);
    // The loop only appends: an abort gives the carry back by cutting it to
    // what it held.
    TsAdtsCarry& work = carry;
    const std::size_t heldBytes = carry.bytes.size(), heldEntries = carry.map.size();
    const bool heldInPes = carry.inAdtsPes;
    for (std::int64_t at = start; at + packetSize <= end;) {
        if (aborting(abort)) {
            carry.bytes.resize(heldBytes);
            carry.map.resize(heldEntries);
            carry.inAdtsPes = heldInPes;
            return {};
        }
        // A 1 MiB window of 188-byte packets holds 5577 whole ones, read as five fetches of 1024
        // and one of 457, with the abort test asked before each.
        const std::int64_t want = std::min((end - at) / packetSize, kTsAdtsFetchPackets);
        const std::uint8_t* data = nullptr;
        const std::int64_t packets = source.fetch(at, want * packetSize, &data) / packetSize;
        // Less than one whole packet ends the reading, but what was gathered so far is still
        // walked.
        if (packets < 1) break;
        for (std::int64_t i = 0; i < packets; ++i)
            takePacket(work, data + i * packetSize + syncOffset, at + i * packetSize + syncOffset, pid);
        at += packets * packetSize;
    }

    RecoveryPlan plan;
    int undecided = 0;
    if (!work.bytes.empty()) {
        std::vector<qx::Ac3Repair> candidates;
        std::size_t consumed = 0;
        walkAdtsFrameChain(work.bytes.data(), work.bytes.size(), start + window >= fileSize, candidates, consumed,
                           undecided);
        for (const qx::Ac3Repair& c : candidates) {
            // Bytes carried over keep their own file offsets, so a patch may lie before start.
            const std::int64_t file = fileOffsetOf(work.map, static_cast<std::int64_t>(c.offset));
            if (file >= 0) plan.patches.push_back({file, {c.byte}});
        }
        // Done even when no correction was found, so the carry moves on although the plan returned
        // is empty.
        rebase(work, consumed);
    }
    if (plan.patches.empty()) return {};
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(pid));
    plan.kind = "ts-adts-length";
    plan.evidence = std::string("TS 音频 PID 0x") + hex + " 的 ADTS 帧长与后继帧头矛盾：" +
                    std::to_string(plan.patches.size()) + " 帧改回（" + std::to_string(undecided) + " 帧无法裁决）";
    plan.firstOffset = plan.patches.front().offset;
    // One past the patched byte: a last patch at 1000 gives 1001.
    plan.lastOffset = plan.patches.back().offset + 1;
    return plan;
}

}  // namespace qxresil

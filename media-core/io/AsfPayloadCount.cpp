/*
 * Finds data packets whose declared payload count disagrees with the chain of their payload
 * lengths, and plans one-byte patches for them. The planner overload without a geometry reads the
 * header and hands over to the other, which walks the packet grid through the reader. The last
 * function answers the same question without reading, from the run a delivery watch has kept, so
 * it repeats the window arithmetic for itself.
 */
#include "io/AsfPayloadCount.hpp"

#include "io/AsfPackets.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace qxresil {

RecoveryPlan planAsfPayloadCount(const qx::PositionalReader& reader, std::int64_t fileSize, std::int64_t start,
                                 std::int64_t span, const std::function<bool()>& stop, std::int64_t* scannedTo) {
    AsfGeometry geometry;
    if (!reader || !readAsfGeometry(reader, fileSize, geometry)) return {};
    return planAsfPayloadCount(reader, fileSize, geometry, start, span, stop, scannedTo);
}

RecoveryPlan planAsfPayloadCount(const qx::PositionalReader& reader, std::int64_t fileSize, const AsfGeometry& geometry,
                                 std::int64_t start, std::int64_t span, const std::function<bool()>& stop,
                                 std::int64_t* scannedTo) {
    RecoveryPlan plan;
    AsfPacketWindow window;
    if (!reader || !asfPacketWindow(geometry, fileSize, start, span, window)) return plan;
    const std::int64_t size = window.packetSize;
    std::vector<std::uint8_t> packet(window.packetSize);
    std::int64_t pos = window.first;
    std::size_t patched = 0;
    // Whether the loop runs out or breaks off, pos ends at the first packet not examined, which is
    // what scannedTo reports.
    while (pos + size <= window.end) {
        if (stop && stop()) break;
        if (reader(pos, packet.data(), window.packetSize) != size) break;
        const AsfPacketParse parse = parseAsfPacketHeader(packet.data(), packet.size(), geometry.streamMask);
        if (parse.ok && parse.payloadFlagsPos >= 0 && parse.parsedCount != parse.declaredCount) {
            const std::uint8_t flags = packet[static_cast<std::size_t>(parse.payloadFlagsPos)];
            // The top two bits stay and the low six take the parsed count, which fits because the
            // parser stops at 63 payloads: 0x85 with three chained payloads becomes 0x83.
            plan.patches.push_back(
                Patch{pos + parse.payloadFlagsPos, {static_cast<std::uint8_t>((flags & 0xC0) | parse.parsedCount)}});
            if (plan.firstOffset < 0) plan.firstOffset = pos;
            plan.lastOffset = pos + size;
            if (++patched >= kAsfMaxPayloadCountPatches) {
                // This packet has its patch, so it counts as examined; otherwise a scan resumed at
                // scannedTo would begin with it again.
                pos += size;
                break;
            }
        }
        pos += size;
    }
    if (scannedTo) *scannedTo = pos;
    if (patched > 0) {
        plan.kind = "asf-payload-count";
        plan.evidence = std::to_string(patched) +
                        " 个包的 payload 数量与显式长度链矛盾（链恰好闭合到 packet_end−padding）→ 改写低 6 位";
    }
    return plan;
}

bool asfWatchJudgedPayloadCounts(const AsfPacketWatch& w, const void* source, std::int64_t generation,
                                 std::int64_t start, std::int64_t span, std::int64_t& mismatch,
                                 std::int64_t& scannedTo) {
    if (w.packetSize == 0 || w.runStart < 0 || !source || w.source != source || w.generation != generation ||
        span <= 0)
        return false;
    // The planner's window: from the packet boundary at or before the start
    // to the last packet lying whole before start + span and the data end.
    const std::int64_t packet = w.packetSize;
    const std::int64_t from = std::max(start, w.first);
    // Integer division rounds down to the grid: with the first packet at 5000, length 3200 and
    // start 12000, 7000 / 3200 gives 2 and first is 11400.
    const std::int64_t first = w.first + (from - w.first) / packet * packet;
    const std::int64_t end = std::min(w.dataEnd, from > std::numeric_limits<std::int64_t>::max() - span
                                                     ? std::numeric_limits<std::int64_t>::max()
                                                     : from + span);
    const std::int64_t last = end - first >= packet ? first + (end - first) / packet * packet : first;
    // Packets before runStart were not taken by this run, so nothing is known of their counts.
    if (first < w.runStart) return false;
    if (last <= w.soundTo) {
        mismatch = -1;
    } else if (w.mismatch >= first && w.mismatch < last) {
        // soundTo stopped here, so the window's earlier packets agreed and this is the first
        // contradiction.
        mismatch = w.mismatch;
    } else if (last == w.next + packet && w.partialLength > 0 && w.soundTo == w.next) {
        // The window ends with the packet the watch is still gathering (the
        // demultiplexer took a payload from its delivered part): judged up to
        // it, which is examined once delivered, as after a planner's short read.
        mismatch = -1;
        scannedTo = w.next;
        return true;
    } else {
        return false;
    }
    scannedTo = last;
    return true;
}

}  // namespace qxresil

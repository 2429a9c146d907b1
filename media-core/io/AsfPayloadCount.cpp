#include "io/AsfPayloadCount.hpp"

#include "io/AsfPackets.hpp"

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
    while (pos + size <= window.end) {
        if (stop && stop()) break;
        if (reader(pos, packet.data(), window.packetSize) != size) break;
        const AsfPacketParse parse = parseAsfPacketHeader(packet.data(), packet.size(), geometry.streamNumbers);
        if (parse.ok && parse.payloadFlagsPos >= 0 && parse.parsedCount != parse.declaredCount) {
            const std::uint8_t flags = packet[static_cast<std::size_t>(parse.payloadFlagsPos)];
            plan.patches.push_back(
                Patch{pos + parse.payloadFlagsPos, {static_cast<std::uint8_t>((flags & 0xC0) | parse.parsedCount)}});
            if (plan.firstOffset < 0) plan.firstOffset = pos;
            plan.lastOffset = pos + size;
            if (++patched >= kAsfMaxPayloadCountPatches) {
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

}  // namespace qxresil

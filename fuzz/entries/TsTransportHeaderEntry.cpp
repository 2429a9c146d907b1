// The transport header planner over the input as a file (its packet layout
// detected, the video PIDs those of its own PMT, or 0x100 as H.264 and 0x101
// as HEVC when it has none), then the lanes' revalidation of the plan against
// the file's own program map: every patch is one byte of a video packet's
// header, inside the file, and a revalidated plan keeps the replaced bytes of
// each of its patches. The watch over delivered bytes, fed the file in
// uneven pieces, stops exactly at the packet of the plan's first patch, or
// judges every whole packet sound when there is none.
#include "FuzzEntries.hpp"

#include "BufferReader.hpp"
#include "FuzzCheck.hpp"
#include "io/TsGeometry.hpp"
#include "repair/TsHeaderWatch.hpp"
#include "repair/TsPsiWalker.hpp"
#include "repair/TsRevalidation.hpp"
#include "repair/TsTransportHeaderRepair.hpp"

#include <algorithm>

namespace brimlo::fuzz {

void tsTransportHeader(const std::uint8_t* data, std::size_t size) {
    if (size > 512 << 10) return;
    const auto fileSize = static_cast<std::int64_t>(size);
    const qx::PositionalReader reader = bufferReader(data, size);
    const qxresil::TsGeometry g = qxresil::tsDetectGeometry(reader, 0, fileSize);
    const qxresil::TsPsiMap map = qxresil::tsScanPsi(reader, fileSize, fileSize, nullptr, nullptr, false);
    const std::map<std::int32_t, std::uint8_t> video =
        map.hasVideo ? map.videoPids : std::map<std::int32_t, std::uint8_t>{{0x100, 0x1B}, {0x101, 0x24}};
    qxresil::TsLaneSource source;
    source.reader = reader;
    qxresil::TsHeaderCarry carry;
    const qxresil::RecoveryPlan plan = qxresil::planTsTransportHeaders(source, g.packetSize, g.syncOffset, fileSize, 0,
                                                                       fileSize, video, carry, nullptr);
    if (g.packetSize > 0) {
        qxresil::TsRecoveryLaneState watched;
        watched.videoPids = video;
        watched.hasVideo = true;
        qxresil::armTsHeaderWatch(watched, g);
        std::size_t piece = 1;
        for (std::size_t at = 0; at < size; at += piece, piece = piece * 7 % 1009 + 1)
            qxresil::watchTsDeliveredHeaders(watched, static_cast<std::int64_t>(at), data + at,
                                             static_cast<std::int64_t>(std::min(piece, size - at)));
        if (plan.patches.empty()) {
            BRIMLO_FUZZ_CHECK(watched.hdrCheckedTo == fileSize / g.packetSize * g.packetSize);
        } else {
            const std::int64_t first = plan.patches.front().offset;
            BRIMLO_FUZZ_CHECK(watched.headerWatch.suspect &&
                              watched.hdrCheckedTo == (first - g.syncOffset) / g.packetSize * g.packetSize);
        }
    }
    if (plan.patches.empty()) return;
    BRIMLO_FUZZ_CHECK(plan.kind == "ts-hdr" && g.packetSize > 0);
    for (const qxresil::Patch& p : plan.patches) {
        BRIMLO_FUZZ_CHECK(p.bytes.size() == 1 && p.offset >= 0 && p.end() <= fileSize);
        const std::int64_t inPacket = (p.offset - g.syncOffset) % g.packetSize;
        BRIMLO_FUZZ_CHECK(inPacket == 1 || inPacket == 3 || inPacket == 4);
        const std::uint8_t* sync = data + (p.offset - inPacket);
        BRIMLO_FUZZ_CHECK(sync[0] == 0x47 && video.count(((sync[1] & 0x1F) << 8) | sync[2]));
    }
    BRIMLO_FUZZ_CHECK(plan.firstOffset == plan.patches.front().offset);

    int budget = 0;
    std::int64_t now = 0;
    qxresil::TsRevalidation r = qxresil::tsRevalidateTsPlan(
        reader, fileSize, [] { return true; }, [] { return false; }, map, plan,
        qxresil::TsRecoveryLane::transportHeader, fileSize, -1, budget, [&now] { return now += 10; });
    if (r.empty()) return;
    BRIMLO_FUZZ_CHECK(r.priorBytes.size() == r.plan.patches.size());
    for (std::size_t i = 0; i < r.priorBytes.size(); ++i) {
        const qxresil::Patch& p = r.plan.patches[i];
        BRIMLO_FUZZ_CHECK(p.offset >= r.windowStart && p.end() <= r.windowEnd);
        BRIMLO_FUZZ_CHECK(r.priorBytes[i].offset == p.offset && r.priorBytes[i].bytes[0] == data[p.offset]);
    }
    BRIMLO_FUZZ_CHECK(qxresil::tsPriorBytesHold(r));
}

}  // namespace brimlo::fuzz

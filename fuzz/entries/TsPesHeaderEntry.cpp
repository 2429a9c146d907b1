// The video PES header planner over the input as a file (its packet layout
// detected, the video PIDs those of its own PMT, or 0x100 as H.264 and 0x101
// as HEVC when it has none), the first window and its extensions, then the
// lanes' revalidation of the plan against the file's own program map: every
// patch is one byte, the header length of a video PES start in a video
// packet, one bit away from the stored length, and the smallest PTS is that
// of a repaired header. The PES header watch follows the same bytes
// delivered in pieces of a size the input picks: it stops on a packet
// boundary, never past the first header the planner repairs.
#include "FuzzEntries.hpp"

#include "BufferReader.hpp"
#include "FuzzCheck.hpp"
#include "io/TsGeometry.hpp"
#include "repair/MpegPtsWrap.hpp"
#include "repair/TsPesHeaderLength.hpp"
#include "repair/TsPesWatch.hpp"
#include "repair/TsPsiWalker.hpp"
#include "repair/TsRevalidation.hpp"

#include <algorithm>
#include <bit>
#include <map>

namespace brimlo::fuzz {

void tsPesHeader(const std::uint8_t* data, std::size_t size) {
    if (size > 512 << 10) return;
    const auto fileSize = static_cast<std::int64_t>(size);
    const qx::PositionalReader reader = bufferReader(data, size);
    const qxresil::TsGeometry g = qxresil::tsDetectGeometry(reader, 0, fileSize);
    const qxresil::TsPsiMap map = qxresil::tsScanPsi(reader, fileSize, fileSize, nullptr, nullptr, false);
    const std::map<std::int32_t, std::uint8_t> video =
        map.hasVideo ? map.videoPids : std::map<std::int32_t, std::uint8_t>{{0x100, 0x1B}, {0x101, 0x24}};
    std::int64_t watchStop = 0;
    if (g.packetSize > 0) {
        qxresil::TsRecoveryLaneState s;
        s.videoPids = video;
        s.hasVideo = true;
        qxresil::armTsPesWatch(s, g);
        const std::int64_t piece = 1 + (size > 0 ? data[size / 2] : 0) * 131;
        for (std::int64_t at = 0; at < fileSize; at += piece)
            qxresil::watchTsDeliveredPes(s, at, data + at, std::min(piece, fileSize - at));
        watchStop = s.pesCheckedTo;
        BRIMLO_FUZZ_CHECK(watchStop >= 0 && watchStop <= fileSize && watchStop % g.packetSize == 0);
        BRIMLO_FUZZ_CHECK(s.pesWatch.suspect || watchStop + g.packetSize > fileSize);
    }
    qxresil::TsLaneSource source;
    source.reader = reader;
    std::map<std::int32_t, int> lastCc;
    std::int64_t minPts = -2, scanned = -1;
    const std::int64_t span = g.packetSize > 0 ? (64 << 10) / g.packetSize * g.packetSize : 0;
    const qxresil::RecoveryPlan plan =
        qxresil::planTsPesHeaderStretch(source, g, fileSize, 0, span, video, lastCc, nullptr, &minPts, &scanned);
    BRIMLO_FUZZ_CHECK(scanned >= 0 && scanned <= fileSize + (g.packetSize > 0 ? g.packetSize : 0));
    if (plan.patches.empty()) {
        BRIMLO_FUZZ_CHECK(minPts == -1);
        return;
    }
    BRIMLO_FUZZ_CHECK(plan.kind == "ts-pes-header-length" && g.packetSize > 0 && minPts >= 0 &&
                      minPts < qxresil::kMpegPtsWrap);
    for (const qxresil::Patch& p : plan.patches) {
        BRIMLO_FUZZ_CHECK(p.bytes.size() == 1 && p.offset >= 8 && p.end() <= fileSize && p.offset > watchStop);
        const std::uint8_t* h = data + p.offset - 8;
        BRIMLO_FUZZ_CHECK(h[0] == 0 && h[1] == 0 && h[2] == 1 && h[3] >= 0xE0 && h[3] <= 0xEF);
        BRIMLO_FUZZ_CHECK(std::popcount(static_cast<unsigned>(p.bytes[0] ^ h[8])) == 1);
        BRIMLO_FUZZ_CHECK(p.bytes[0] == 5 || p.bytes[0] >= 10 || (h[7] == 0x80 && p.bytes[0] > 5));
    }
    if (!map.pmtValid) return;
    int budget = 0;
    const qxresil::TsRevalidation r =
        qxresil::tsRevalidateTsPlan(reader, fileSize, [] { return true; }, [] { return false; }, map, plan,
                                    qxresil::TsRecoveryLane::pesHeader, scanned, -1, budget, [] { return 0; });
    if (r.empty()) return;
    BRIMLO_FUZZ_CHECK(r.plan.kind == "ts-pes-header-length" && r.priorBytes.size() == r.plan.patches.size());
    for (std::size_t i = 0; i < r.plan.patches.size(); ++i)
        BRIMLO_FUZZ_CHECK(r.priorBytes[i].offset == r.plan.patches[i].offset &&
                          r.priorBytes[i].bytes[0] == data[r.plan.patches[i].offset]);
}

}  // namespace brimlo::fuzz

// The ADTS lane's planner over the input as a transport stream (its packet
// layout detected, the audio PID that of its own PMT with stream type 0x0F,
// else 0x101), in one window and again in two windows with the carry handed
// on: every patch flips one bit of one payload byte of that PID's packets
// (never a header byte or adaptation field), patches come in file order,
// and the carry never keeps more than its limit; the watch over the input
// delivered in uneven chunks keeps its checked-to offset on packet
// boundaries and, unless it stopped, takes every whole packet; then the lanes'
// revalidation of the plan against the file's own program map keeps the
// replaced byte of each patch.
#include "FuzzEntries.hpp"

#include "BufferReader.hpp"
#include "FuzzCheck.hpp"
#include "io/TsGeometry.hpp"
#include "repair/TsAdtsLength.hpp"
#include "repair/TsAdtsWatch.hpp"
#include "repair/TsPsiWalker.hpp"
#include "repair/TsRevalidation.hpp"

#include <algorithm>
#include <bit>

namespace brimlo::fuzz {

namespace {

void checkPlan(const qxresil::RecoveryPlan& plan, const std::uint8_t* data, std::int64_t size,
               const qxresil::TsGeometry& g, std::int32_t pid) {
    BRIMLO_FUZZ_CHECK(plan.patches.empty() == plan.kind.empty());
    std::int64_t previous = -1;
    for (const qxresil::Patch& p : plan.patches) {
        BRIMLO_FUZZ_CHECK(p.bytes.size() == 1 && p.offset > previous && p.end() <= size);
        previous = p.offset;
        BRIMLO_FUZZ_CHECK(std::popcount(static_cast<unsigned>(p.bytes[0] ^ data[p.offset])) == 1);
        const std::int64_t inPacket = (p.offset - g.syncOffset) % g.packetSize;
        const std::uint8_t* sync = data + (p.offset - inPacket);
        BRIMLO_FUZZ_CHECK(sync[0] == 0x47 && (((sync[1] & 0x1F) << 8) | sync[2]) == pid && (sync[3] & 0x10));
        const std::int64_t payload = (sync[3] & 0x20) ? 5 + sync[4] : 4;
        BRIMLO_FUZZ_CHECK(inPacket >= payload && inPacket < qxresil::kTsPacketBytes);
    }
    if (!plan.patches.empty())
        BRIMLO_FUZZ_CHECK(plan.firstOffset == plan.patches.front().offset &&
                          plan.lastOffset == plan.patches.back().offset + 1);
}

}  // namespace

void tsAdtsLength(const std::uint8_t* data, std::size_t size) {
    if (size > 512 << 10) return;
    const auto fileSize = static_cast<std::int64_t>(size);
    const qx::PositionalReader reader = bufferReader(data, size);
    const qxresil::TsGeometry g = qxresil::tsDetectGeometry(reader, 0, fileSize);
    if (g.packetSize <= 0) return;
    const qxresil::TsPsiMap map = qxresil::tsScanPsi(reader, fileSize, fileSize, nullptr, nullptr, false);
    std::int32_t pid = 0x101;
    for (const auto& [audio, type] : map.audioPids)
        if (type == 0x0F) pid = audio;

    qxresil::TsLaneSource source;
    source.reader = reader;
    qxresil::TsAdtsCarry carry;
    const qxresil::RecoveryPlan whole =
        qxresil::planTsAdtsLength(source, g.packetSize, g.syncOffset, fileSize, 0, fileSize, pid, carry, nullptr);
    checkPlan(whole, data, fileSize, g, pid);
    BRIMLO_FUZZ_CHECK(static_cast<std::int64_t>(carry.bytes.size()) <= qxresil::kTsAdtsMaxCarryBytes);

    // Two windows split at a packet boundary.
    const std::int64_t half = fileSize / 2 / g.packetSize * g.packetSize;
    qxresil::TsAdtsCarry handed;
    const qxresil::RecoveryPlan first =
        qxresil::planTsAdtsLength(source, g.packetSize, g.syncOffset, fileSize, 0, half, pid, handed, nullptr);
    checkPlan(first, data, fileSize, g, pid);
    BRIMLO_FUZZ_CHECK(static_cast<std::int64_t>(handed.bytes.size()) <= qxresil::kTsAdtsMaxCarryBytes);
    for (std::size_t i = 1; i < handed.map.size(); ++i)
        BRIMLO_FUZZ_CHECK(handed.map[i].streamOffset > handed.map[i - 1].streamOffset);
    const qxresil::RecoveryPlan second = qxresil::planTsAdtsLength(source, g.packetSize, g.syncOffset, fileSize, half,
                                                                   fileSize - half, pid, handed, nullptr);
    checkPlan(second, data, fileSize, g, pid);

    // The watch, delivered chunks of a length the input picks.
    qxresil::TsRecoveryLaneState lanes;
    lanes.adtsPid = pid;
    qxresil::armTsAdtsWatch(lanes, g);
    const std::int64_t chunk = 1 + (data[size - 1] | (data[size / 2] << 8)) % 4096;
    for (std::int64_t at = 0; at < fileSize; at += chunk)
        qxresil::watchTsDeliveredAudio(lanes, at, data + at, std::min(chunk, fileSize - at));
    if (lanes.adtsWatch.packetSize > 0) {
        BRIMLO_FUZZ_CHECK(lanes.adtsCheckedTo % g.packetSize == 0 && lanes.adtsCheckedTo <= fileSize);
        if (!lanes.adtsWatch.suspect)
            BRIMLO_FUZZ_CHECK(lanes.adtsCheckedTo == fileSize / g.packetSize * g.packetSize &&
                              qxresil::tsAdtsWatchCurrent(lanes, fileSize));
        BRIMLO_FUZZ_CHECK(static_cast<std::int64_t>(lanes.adtsCarry.bytes.size()) <= qxresil::kTsAdtsMaxCarryBytes);
    }

    if (whole.patches.empty()) return;
    int budget = 0;
    std::int64_t now = 0;
    qxresil::TsRevalidation r = qxresil::tsRevalidateTsPlan(
        reader, fileSize, [] { return true; }, [] { return false; }, map, whole, qxresil::TsRecoveryLane::adts,
        fileSize, pid, budget, [&now] { return now += 10; });
    if (r.empty()) return;
    checkPlan(r.plan, data, fileSize, g, pid);
    BRIMLO_FUZZ_CHECK(r.priorBytes.size() == r.plan.patches.size());
    BRIMLO_FUZZ_CHECK(qxresil::tsPriorBytesHold(r));
}

}  // namespace brimlo::fuzz

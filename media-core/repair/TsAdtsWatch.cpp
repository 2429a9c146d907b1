#include "repair/TsAdtsWatch.hpp"

#include "repair/TsAdtsLength.hpp"
#include "repair/TsHeaderWatch.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace qxresil {

namespace {

// The watch never sees the end of the file: a frame ending there is left to
// the end-of-file check, which reads the tail.
constexpr std::int64_t kUnboundedSize = std::numeric_limits<std::int64_t>::max();

// Takes the whole packets of [from, from + length) (bytes at `data`) into the
// carry; false, with the carry and the offset left as they were, when the
// walk would patch a length there.
bool take(TsRecoveryLaneState& s, std::int64_t from, const std::uint8_t* data, std::int64_t length) {
    const TsAdtsWatch& w = s.adtsWatch;
    TsLaneSource source;
    source.window = data;
    source.windowStart = from;
    source.windowLength = length;
    const TsAdtsCarry before = s.adtsCarry;
    const RecoveryPlan plan =
        planTsAdtsLength(source, w.packetSize, w.syncOffset, kUnboundedSize, from, length, s.adtsPid, s.adtsCarry, nullptr);
    if (!plan.empty()) {
        s.adtsCarry = before;
        return false;
    }
    s.adtsCheckedTo = from + length;
    return true;
}

}  // namespace

void armTsAdtsWatch(TsRecoveryLaneState& state, const TsGeometry& geometry) {
    armTsDeliveryWatch(state.adtsWatch, geometry);
}

void watchTsDeliveredAudio(TsRecoveryLaneState& s, std::int64_t offset, const std::uint8_t* data,
                           std::int64_t length) {
    TsAdtsWatch& w = s.adtsWatch;
    const std::int64_t packet = w.packetSize;
    if (packet <= 0 || w.suspect || s.adtsPid < 0 || s.adtsRepairCount >= kTsAdtsMaxRepairs || !data ||
        length <= 0 || offset < 0)
        return;
    const std::int64_t checked = s.adtsCheckedTo;
    // Only a delivery reaching past what was gathered at the checked-to
    // offset, and not starting beyond it, continues the walk.
    if (offset > checked + w.partialLength || offset + length <= checked + w.partialLength) return;
    const std::uint8_t* p = data + (checked + w.partialLength - offset);
    std::int64_t n = offset + length - (checked + w.partialLength);
    if (w.partialLength > 0) {
        if (!gatherTsWatchPacket(w, p, n)) return;
        w.partialLength = 0;
        if (!take(s, checked, w.partial.data(), packet)) {
            w.suspect = true;
            return;
        }
    }
    const std::int64_t whole = n / packet * packet;
    if (whole > 0 && !take(s, s.adtsCheckedTo, p, whole)) {
        w.suspect = true;
        return;
    }
    p += whole;
    n -= whole;
    gatherTsWatchPacket(w, p, n);
}

bool tsAdtsWatchCurrent(const TsRecoveryLaneState& s, std::int64_t deliveredFront) {
    return s.adtsWatchCurrent(deliveredFront);
}

}  // namespace qxresil

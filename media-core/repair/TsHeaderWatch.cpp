#include "repair/TsHeaderWatch.hpp"

#include "io/RecoveryRegistry.hpp"
#include "repair/TsTransportHeaderRepair.hpp"

#include <algorithm>
#include <cstring>

namespace qxresil {

namespace {

void judge(TsRecoveryLaneState& s, const std::uint8_t* packet) {
    TsHeaderWatch& w = s.headerWatch;
    if (!w.suspect && w.walkedTo == s.hdrCheckedTo) {
        if (tsHeaderPacketSound(packet + w.syncOffset, s.videoPids, s.headerCarry))
            s.hdrCheckedTo += w.packetSize;
        else
            w.suspect = true;
    }
    w.walkedTo += w.packetSize;
}

}  // namespace

void armTsHeaderWatch(TsRecoveryLaneState& state, const TsGeometry& geometry) {
    TsHeaderWatch& w = state.headerWatch;
    const bool usable =
        std::find(kTsGeometries.begin(), kTsGeometries.end(), geometry) != kTsGeometries.end() &&
        geometry.packetSize <= static_cast<std::int32_t>(w.partial.size());
    const std::int32_t size = usable ? geometry.packetSize : 0;
    if (w.packetSize == size && w.syncOffset == geometry.syncOffset) return;
    w.packetSize = size;
    w.syncOffset = usable ? geometry.syncOffset : 0;
    w.restart();
}

void watchTsDeliveredHeaders(TsRecoveryLaneState& s, std::int64_t offset, const std::uint8_t* data,
                             std::int64_t length) {
    TsHeaderWatch& w = s.headerWatch;
    const std::int64_t packet = w.packetSize;
    if (packet <= 0 || !data || length <= 0 || offset < 0 || s.hdrRepairCount >= kTsHdrMaxRepairs || !s.hasVideo)
        return;
    if (offset != w.deliveredTo || w.walkedTo < 0) {
        w.walkedTo = (offset + packet - 1) / packet * packet;
        w.partialLength = 0;
        w.suspect = false;
    }
    w.deliveredTo = offset + length;
    const std::int64_t skip = w.walkedTo + w.partialLength - offset;
    if (skip >= length) return;
    const std::uint8_t* p = data + skip;
    std::int64_t n = length - skip;
    if (w.partialLength > 0) {
        const std::int64_t take = std::min<std::int64_t>(packet - w.partialLength, n);
        std::memcpy(w.partial.data() + w.partialLength, p, static_cast<std::size_t>(take));
        w.partialLength += static_cast<std::int32_t>(take);
        p += take;
        n -= take;
        if (w.partialLength < packet) return;
        judge(s, w.partial.data());
        w.partialLength = 0;
    }
    for (; n >= packet; p += packet, n -= packet) judge(s, p);
    if (n > 0) {
        std::memcpy(w.partial.data(), p, static_cast<std::size_t>(n));
        w.partialLength = static_cast<std::int32_t>(n);
    }
}

void watchTsDelivery(qx::RecoveryHost& host, std::int64_t offset, const std::uint8_t* data, std::int64_t length) {
    watchTsDeliveredHeaders(host.tsLaneState(), offset, data, length);
}

}  // namespace qxresil

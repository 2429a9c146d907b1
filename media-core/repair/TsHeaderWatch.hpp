// The transport header watch: the "ts-hdr" check run over the bytes the read
// path hands to the demultiplexer, as they arrive. Each whole packet judged
// sound at the checked-to offset moves that offset on, so a clean stream is
// checked without reading any stretch a second time; a packet the planner
// would patch stops the watch, and the read-time repair
// (attemptTsTransportRecovery) plans from there over the bytes delivered.
//
// On the thread that drives the format context (the demuxer's thread).
#pragma once

#include "io/TsGeometry.hpp"
#include "io/TsLaneState.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace qx {
class RecoveryHost;
}

namespace qxresil {

// Sets a delivery watch (the header watch or the ADTS watch) to the file's
// packet geometry: one of kTsGeometries whose packets fit the watch's packet
// buffer, else none (unarmed); a changed geometry restarts the watch.
template <class Watch>
void armTsDeliveryWatch(Watch& w, const TsGeometry& geometry) {
    const bool usable =
        std::find(kTsGeometries.begin(), kTsGeometries.end(), geometry) != kTsGeometries.end() &&
        geometry.packetSize <= static_cast<std::int32_t>(w.partial.size());
    const std::int32_t size = usable ? geometry.packetSize : 0;
    if (w.packetSize == size && w.syncOffset == geometry.syncOffset) return;
    w.packetSize = size;
    w.syncOffset = usable ? geometry.syncOffset : 0;
    w.restart();
}

// Adds the next of the n bytes at p to the watch's packet being gathered,
// moving p and n past what it took: true when that packet is now whole (the
// caller judges it and empties the buffer).
template <class Watch>
bool gatherTsWatchPacket(Watch& w, const std::uint8_t*& p, std::int64_t& n) {
    const std::int64_t take = std::min<std::int64_t>(w.packetSize - w.partialLength, n);
    std::memcpy(w.partial.data() + w.partialLength, p, static_cast<std::size_t>(take));
    w.partialLength += static_cast<std::int32_t>(take);
    p += take;
    n -= take;
    return w.partialLength == w.packetSize;
}

// Sets the watch to the file's packet geometry; a changed geometry restarts it.
void armTsHeaderWatch(TsRecoveryLaneState& state, const TsGeometry& geometry);

// Follows the delivery of [offset, offset + length) (bytes as the read path
// handed them over, patches laid): a delivery that does not continue the last
// one starts afresh at its first packet boundary. Does nothing until armed,
// once the header repair is off for the session, or without a video PID.
void watchTsDeliveredHeaders(TsRecoveryLaneState& state, std::int64_t offset, const std::uint8_t* data,
                             std::int64_t length);

// The registry's entry: the three watches over the host's lane state (the
// ADTS watch is in TsAdtsWatch.hpp, the PES header watch in TsPesWatch.hpp).
void watchTsDelivery(qx::RecoveryHost& host, std::int64_t offset, const std::uint8_t* data, std::int64_t length);

}  // namespace qxresil

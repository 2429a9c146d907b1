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

#include <cstdint>

namespace qx {
class RecoveryHost;
}

namespace qxresil {

// Sets the watch to the file's packet geometry; a changed geometry restarts it.
void armTsHeaderWatch(TsRecoveryLaneState& state, const TsGeometry& geometry);

// Follows the delivery of [offset, offset + length) (bytes as the read path
// handed them over, patches laid): a delivery that does not continue the last
// one starts afresh at its first packet boundary. Does nothing until armed,
// once the header repair is off for the session, or without a video PID.
void watchTsDeliveredHeaders(TsRecoveryLaneState& state, std::int64_t offset, const std::uint8_t* data,
                             std::int64_t length);

// The registry's entry: the host's lane state.
void watchTsDelivery(qx::RecoveryHost& host, std::int64_t offset, const std::uint8_t* data, std::int64_t length);

}  // namespace qxresil

// The PES header watch: the "ts-pes" check run over the bytes the read path
// hands to the demultiplexer, as they arrive. The video packets of the whole
// packets at the lane's checked-to offset have their continuity noted and
// the PES header each one starts judged as the planner judges it
// (tsPesImpliedHeaderLength), so a clean stream's headers are checked
// without reading any stretch a second time and without a plan. A header
// whose stored length is one bit from its layout stops the watch at its
// packet: whether its payload makes it a repair needs the packets after it,
// so the read-time repair (attemptTsPesHeaderRecovery) plans from there.
//
// On the thread that drives the format context (the demuxer's thread).
#pragma once

#include "io/TsGeometry.hpp"
#include "io/TsLaneState.hpp"

#include <cstdint>

namespace qxresil {

// Sets the watch to the file's packet geometry; a changed geometry restarts it.
void armTsPesWatch(TsRecoveryLaneState& state, const TsGeometry& geometry);

// Follows the delivery of [offset, offset + length) (bytes as the read path
// handed them over, patches laid): only packets from the checked-to offset on
// are taken, so a delivery behind it is passed over and one ahead of it is
// left to the read-time repair. Does nothing until armed, while stopped,
// once the lane's repairs are spent, or without a video PID.
void watchTsDeliveredPes(TsRecoveryLaneState& state, std::int64_t offset, const std::uint8_t* data,
                         std::int64_t length);

// The watch has taken every byte delivered up to `deliveredFront` (the end of
// the last delivery) and has not stopped: the read-time repair has nothing to
// check.
bool tsPesWatchCurrent(const TsRecoveryLaneState& state, std::int64_t deliveredFront);

}  // namespace qxresil

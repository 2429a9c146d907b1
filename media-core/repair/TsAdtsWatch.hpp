// The ADTS watch: the "ts-adts" check run over the bytes the read path hands
// to the demultiplexer, as they arrive. The audio PID's payloads of the
// whole packets at the lane's checked-to offset go into the lane's carry and
// the frame chain is walked on (planTsAdtsLength over the delivered bytes),
// so a clean stream's audio is checked without reading any stretch a second
// time. A delivery holding a length the walk would patch leaves the carry and
// the offset as they were and stops the watch; the read-time repair
// (attemptTsAdtsRecovery) plans from there over the bytes delivered.
//
// On the thread that drives the format context (the demuxer's thread).
#pragma once

#include "io/TsGeometry.hpp"
#include "io/TsLaneState.hpp"

#include <cstdint>

namespace qxresil {

// Sets the watch to the file's packet geometry; a changed geometry restarts it.
void armTsAdtsWatch(TsRecoveryLaneState& state, const TsGeometry& geometry);

// Follows the delivery of [offset, offset + length) (bytes as the read path
// handed them over, patches laid): only packets from the checked-to offset on
// are taken, so a delivery behind it is passed over and one ahead of it is
// left to the read-time repair. Does nothing until armed, while stopped,
// once the lane's repairs are spent, or without an ADTS audio PID.
void watchTsDeliveredAudio(TsRecoveryLaneState& state, std::int64_t offset, const std::uint8_t* data,
                           std::int64_t length);

// The watch has taken every byte delivered up to `deliveredFront` (the end of
// the last delivery) and has not stopped: the read-time repair has nothing to
// walk.
bool tsAdtsWatchCurrent(const TsRecoveryLaneState& state, std::int64_t deliveredFront);

}  // namespace qxresil

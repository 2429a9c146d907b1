// The ASF packet watch: the read-time payload-count and media-object checks
// run over the bytes the read path hands to the demultiplexer, as they
// arrive (the state is qxresil::AsfPacketWatch, io/AsfPackets.hpp). Each
// whole data packet is parsed once, a packet split across two deliveries
// being gathered first; the parse gives the payload-count verdict (judged as
// planAsfPayloadCount judges it) and feeds the media-object tracker from the
// object check's checked-to offset on (as planAsfObjectFragments feeds it).
// A clean file is so judged without a second read. The read-time repairs
// read again only where the watch found a contradiction (a payload count, a
// repairable object) or was not at a stretch (after an open or a seek).
//
// On the thread that drives the format context (the demuxer's thread).
#pragma once

#include "io/AsfPackets.hpp"

#include <cstdint>

namespace qx {
class RecoveryHost;
}

namespace qxresil {

// The media-object repairs a file gets; the watch stops feeding the tracker
// once they are spent.
inline constexpr int kAsfMaxObjectRepairs = 8;

// Sets the watch to the file's packet grid (as the planners' window rule
// reads the geometry); a geometry that does not qualify disarms it.
void armAsfPacketWatch(AsfRepairState& state, const AsfGeometry& geometry, std::int64_t fileSize);

// Arms the watch from the open's first delivery, [0, length) of a file of
// fileSize bytes, when it holds the whole Header Object and the Data Object's
// header and the geometry qualifies: the watch then follows the packets from
// the first one, feeding the media-object tracker from there, so the
// open-time checks take its verdicts instead of reading the opening stretch
// again. False (the watch left alone) otherwise.
bool armAsfPacketWatchAtOpen(AsfRepairState& state, const std::uint8_t* data, std::int64_t length,
                             std::int64_t fileSize);

// Follows the delivery of [offset, offset + length) of `source` at overlay
// `generation` (bytes as the read path handed them over, patches laid).
// Bytes behind the run's end are passed over; a delivery ahead of it, or of
// another source or overlay, starts a new run at its first packet boundary.
// The tracker is fed only the packet at the object check's checked-to
// offset, which then moves one packet on; it stops once a verdict holds a
// patch, until the read-time check takes the verdicts.
void watchAsfPackets(AsfRepairState& state, const void* source, std::int64_t generation, std::int64_t offset,
                     const std::uint8_t* data, std::int64_t length);

// The registry's entry: the watch over the host's ASF state and overlay
// (defined with the demuxer's steps, AsfRepairSteps.cpp).
void watchAsfDelivery(qx::RecoveryHost& host, std::int64_t offset, const std::uint8_t* data, std::int64_t length);

}  // namespace qxresil

// The ASF payload-count repair ("asf-payload-count"): a data packet whose
// declared number of payloads (the low 6 bits of its payload flags byte)
// disagrees with the number of payloads whose explicit lengths chain exactly
// to the packet's end less its padding gets the count bits rewritten. The
// demuxer's per-packet check runs it over the packets it has not judged yet,
// its read-time repair over 32 MiB from a mismatch, the open-time geometry
// check over the first 64 packets and the early end-of-file repair over 32
// MiB from the delivery front.
//
// Pure function of its reader; any thread.
#pragma once

#include "io/AsfPackets.hpp"
#include "io/PositionalReader.hpp"
#include "io/RecoveryPlan.hpp"

#include <cstdint>
#include <functional>

namespace qxresil {

// At most this many patches per plan.
inline constexpr std::size_t kAsfMaxPayloadCountPatches = 65536;

// Examines the whole packets of [start, start + span) (aligned to the packet
// grid, clipped to the Data Object); stop is asked before each packet and a
// short read ends the scan, the patches found before it standing. scannedTo,
// when given, receives the position of the first packet not examined (it is
// left alone when the header does not qualify).
RecoveryPlan planAsfPayloadCount(const qx::PositionalReader& reader, std::int64_t fileSize, std::int64_t start,
                                 std::int64_t span, const std::function<bool()>& stop = {},
                                 std::int64_t* scannedTo = nullptr);
// The same over a header already read (the per-packet check keeps it).
RecoveryPlan planAsfPayloadCount(const qx::PositionalReader& reader, std::int64_t fileSize, const AsfGeometry& geometry,
                                 std::int64_t start, std::int64_t span, const std::function<bool()>& stop = {},
                                 std::int64_t* scannedTo = nullptr);

// Whether the delivery watch judged the payload counts of the packets a
// planner run over [start, start + span) would examine, in the bytes `source`
// shows at overlay `generation`. When it did: mismatch receives the first
// packet there whose count contradicts its chain (-1 none) and scannedTo what
// the planner would give (the first packet not examined: the window's last
// packet when the watch is still gathering it).
bool asfWatchJudgedPayloadCounts(const AsfPacketWatch& watch, const void* source, std::int64_t generation,
                                 std::int64_t start, std::int64_t span, std::int64_t& mismatch,
                                 std::int64_t& scannedTo);

}  // namespace qxresil

// The ASF repairs, all built on the packet geometry of io/AsfPackets.hpp:
//
// - "asf-packet-size": the File Properties Object's minimum and maximum data
//   packet size disagree with the packet length that the Data Object's byte
//   range and its two packet counts imply, and every sampled packet parses at
//   that length: both size fields are rewritten.
// - "asf-payload-count" (io/AsfPayloadCount.hpp): a packet's declared payload
//   count disagrees with its closed chain of explicit payload lengths.
// - "asf-object-fragments": the copies of a media object's size carried by its
//   fragments, or a fragment's offset into its object, contradict the other
//   fragments; the single field that one flipped bit explains is rewritten.
//
// Each repair is planned only on unique evidence; ambiguity leaves the file
// alone. The planners are pure functions of their reader (any thread); the
// object tracker they update belongs to the demuxer. The steps at the end run
// them for the demuxer, on the demux owner's thread.
#pragma once

#include "io/AsfPackets.hpp"
#include "io/PositionalReader.hpp"
#include "io/RecoveryPlan.hpp"

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace qx {
class RecoveryHost;
}

namespace qxresil {

// The object-fragment scan goes on after its first window in at most this
// many further windows of this size while each window finds repairs.
inline constexpr int kAsfObjectContinuationWindows = 8;
inline constexpr std::int64_t kAsfObjectWindowBytes = 1 << 20;

// Appends value as 4 bytes little-endian.
void appendLe32(std::vector<std::uint8_t>& bytes, std::uint32_t value);

// Verifies every packet (or 2,128 spread over a larger file) at the implied
// length; stop is asked before each packet read. Empty when the header fails a
// requirement, the sizes already agree, a read is short, a packet fails to
// parse or stop answers true.
RecoveryPlan planAsfPacketSize(const qx::PositionalReader& reader, std::int64_t fileSize,
                               const std::function<bool()>& stop = {});

// Collects the fragments of the packets of [start, start + span) into the
// tracker and judges each media object once its last fragment has been seen
// (every pending object when the scan reached the Data Object's end).
// earliestMs receives the earliest presentation time of a repaired object less
// the preroll, or -1.
RecoveryPlan planAsfObjectFragments(const qx::PositionalReader& reader, std::int64_t fileSize, std::int64_t start,
                                    std::int64_t span, const std::function<bool()>& stop, AsfObjectTracker& tracker,
                                    std::int64_t* scannedTo = nullptr, std::int64_t* earliestMs = nullptr);
// The same over a header already read (the read-time check keeps it).
RecoveryPlan planAsfObjectFragments(const qx::PositionalReader& reader, std::int64_t fileSize,
                                    const AsfGeometry& geometry, std::int64_t start, std::int64_t span,
                                    const std::function<bool()>& stop, AsfObjectTracker& tracker,
                                    std::int64_t* scannedTo = nullptr, std::int64_t* earliestMs = nullptr);

// The planner's steps, shared with the delivery watch: the payloads of the
// data packet at packetPos go to the tracker, each object that a payload of
// a newer one closes being judged into the verdicts; every pending object is
// judged (the end of the Data Object); the verdicts become a plan (empty
// without patches), earliestMs receiving the earliest repaired presentation
// time less the preroll, or -1.
void trackAsfPacketObjects(AsfObjectTracker& tracker, std::int64_t packetPos,
                           const std::vector<AsfPayloadInfo>& payloads, AsfObjectVerdicts& verdicts);
void judgeAsfPendingObjects(AsfObjectTracker& tracker, AsfObjectVerdicts& verdicts);
RecoveryPlan finishAsfObjectPlan(AsfObjectVerdicts&& verdicts, const AsfObjectTracker& tracker,
                                 std::uint64_t prerollMs, std::int64_t* earliestMs);

// Judges one media object from its fragments, appending at most one patch to
// plan and updating the counts and the earliest repaired presentation time
// (-1 none) in place.
void judgeAsfMediaObject(const std::vector<AsfFragment>& fragments, RecoveryPlan& plan, int& sizeRepairs,
                         int& offsetRepairs, std::int64_t& verified, std::int64_t& undecided, std::int64_t& earliestMs);

// Whether the (offset, length) pairs, sorted by offset, tile [0, size) exactly.
bool fragmentsTileObject(std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs, std::uint64_t size);

// The demuxer's steps (qx::RecoveryRegistry): the open-time geometry check and
// the read-time payload-count and object-fragment repairs. Each answers true
// when it reopened the source or installed patches and replayed.
bool tryAsfGeometryReopen(qx::RecoveryHost& host);
bool attemptAsfPayloadCountRecovery(qx::RecoveryHost& host, std::int64_t pos);
bool attemptAsfObjectRecovery(qx::RecoveryHost& host, std::int64_t pos, bool atEof);

}  // namespace qxresil

// qx::DecoderFallbackLane: what the decode thread keeps so that a group of
// pictures (GOP) the hardware-path decoder fails inside can be replayed into a
// software decoder without losing its pictures, and the state of that lane:
// whether it is armed, whether decoding moved to software, and the counters
// that decide when it may move back.
//
// Once armed (damage was seen), every packet of the current GOP is kept as an
// owned copy from the key frame on, within 600 packets and 12 MiB; a GOP past
// either limit (or whose copy fails for lack of memory) is freed and cannot
// be replayed until the next key frame.
//
// A damaged packet with nothing decodable left is freed, not decoded: the
// pictures after it up to the next key frame refer to what it held, so they
// are not decoded either (no garbled pictures) while the gap is open; the
// lane may still bridge it by a replay in software, which conceals the
// missing picture. An intact key frame, a committed replay or readback and
// a flush close the gap.
//
// Threads: the decode thread's data only (the video pipeline owns it); the
// session start resets it before the thread exists.
#pragma once

#include "core/queues/QueueRecords.hpp"

#include <cstdint>
#include <vector>

struct AVPacket;

namespace qx {

class DecoderFallbackLane {
public:
    static constexpr std::size_t kMaxGopPackets = 600;
    static constexpr std::uint64_t kMaxGopBytes = 12ull * 1024 * 1024;
    // Returns to the hardware path that may fail before the session stays on software.
    static constexpr int kMaxReturnFailures = 2;
    // Replays without a decoder after which the lane disarms.
    static constexpr int kReplayFailuresToDisarm = 2;
    // Hardware failures on intact packets after a hardware-decoded key frame that start a replay.
    static constexpr int kFailuresToSwitch = 6;

    // What one kept packet costs: its payload plus its side data plus an
    // attached enhancement-layer packet's (negative sizes count as the
    // largest; sums saturate).
    static std::uint64_t keptBytes(const AVPacket& packet);

    // Session start: everything back, dry run as given (nothing is then kept).
    void resetForSession(bool dryRun);
    // A key packet starts a GOP (its time in µs): the kept packets go, the
    // per-GOP counters restart, and keeping starts over from this key frame
    // when the lane is armed.
    void beginGop(std::int64_t keyPtsUs);
    // Keeps a copy of the packet while armed and the GOP has room (see above).
    void retain(const AVPacket& packet);
    // The kept GOP starts at its key frame and is complete so far.
    bool canReplay() const { return armed && gopFromKey_ && !gopOverflow_ && !gop_.empty(); }
    void releaseGop();
    // After a decoder flush: the GOP, the frontier and the per-GOP flags go;
    // arming, the software state and the failure counters stay.
    void resetForFlush();
    // A damaged packet (its time in µs) was freed: the gap opens. A freed key
    // frame begins its GOP, which can then not be replayed (its key is gone).
    void openGap(std::int64_t ptsUs, bool key);

    const std::vector<PacketPtr>& gop() const { return gop_; }
    std::uint64_t gopBytes() const { return gopBytes_; }
    bool gopOverflowed() const { return gopOverflow_; }
    std::int64_t gopKeyPtsUs() const { return gopKeyPtsUs_; }
    bool dryRun() const { return dryRun_; }

    // Lane state (decode thread), named as the decode loop and the failure handling use it.
    bool armed = false;
    bool onSoftware = false;
    bool softwareSawError = false;       // the software decoder failed a packet since the key frame
    int intactFailuresSinceKey = 0;      // hardware failures since the key frame
    bool keyDecodedOnHardware = false;   // this GOP's key frame came from the hardware path
    bool returnPendingVerify = false;    // a return to hardware was accepted without a picture yet
    int returnFailures = 0;
    int replayFailures = 0;
    bool softwareCandidateRejected = false;
    bool gapPending = false;             // a damaged packet was freed; pictures wait for the next key frame
    // The frontier: the highest picture time handed to routing, as the
    // decoder gave it (before a restamp), µs.
    std::int64_t lastQueuedPtsUs = -1;

private:
    void overflow();

    std::vector<PacketPtr> gop_;
    std::uint64_t gopBytes_ = 0;
    bool gopOverflow_ = false;
    bool gopFromKey_ = false;
    std::int64_t gopKeyPtsUs_ = -1;
    bool dryRun_ = false;
};

}  // namespace qx

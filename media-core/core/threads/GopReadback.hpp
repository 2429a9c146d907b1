// The on-demand GOP readback's own pieces: how a packet is identified in the
// file, the syntax check a re-read or mirrored packet must pass to be
// replayed, the re-read of one GOP from the file through a private demuxer
// context over a source view, the frames staged above the frontier while a
// hand-over waits, and the undo FIFO of mirrored packets.
//
// When the hardware-path decoder fails inside a GOP the fallback lane did not
// keep from its key frame, the decode thread re-reads that GOP from the file,
// replays it into a software candidate, mirrors the packets that keep coming
// into the candidate (keeping them in the undo FIFO), and hands over exactly
// at the frontier once the hardware decoder gave everything it still had
// (DecoderReplacementReadback.cpp). Works for H.264 and HEVC in MP4 or
// Matroska files with length-prefixed NAL units.
//
// Threads: the decode thread's data only. rereadGop runs on the calling
// thread; its interruption is tested from the same thread through libavformat.
#pragma once

#include "core/queues/QueueRecords.hpp"
#include "core/threads/CoreComponents.hpp"
#include "io/ReadSourceView.hpp"
#include "io/TrialTypes.hpp"

extern "C" {
#include <libavutil/rational.h>
}

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

struct AVCodecParameters;
struct AVInputFormat;
struct AVPacket;

namespace qx {

// A video packet's place in the file: timestamps in the stream's time base,
// including the container's timeline origin.
struct PacketIdentity {
    static constexpr std::int64_t kUnknown = INT64_MIN;  // AV_NOPTS_VALUE
    std::int64_t pos = -1;
    std::int64_t pts = kUnknown;
    std::int64_t dts = kUnknown;
    std::int32_t size = 0;
    std::int32_t stream = -1;

    bool operator==(const PacketIdentity&) const = default;
    // A position, a size, a stream and a known time.
    bool usable() const { return pos >= 0 && size >= 1 && stream >= 0 && (pts != kUnknown || dts != kUnknown); }
};

// The identity of a live packet: originTicks (the timeline origin in the
// stream's ticks, which the demuxer took off) is added back to its known
// times. False when that overflows.
bool identityOf(const AVPacket& packet, std::int64_t originTicks, PacketIdentity& out);
// Adds offset ticks to a packet time; no time stays none. False when the sum
// would overflow or land on the "no time" value.
bool addTimestampTicks(std::int64_t& ts, std::int64_t offset);

// Where a readback can replay: length-prefixed NAL units of H.264 (a
// configuration record of at least 7 bytes, version 1, profile 66, 77, 88 or
// 100) or HEVC (at least 23 bytes, version 1, general profile 1 to 3).
struct ReadbackLayout {
    int lengthSize = 0;  // 1 to 4; 0: no readback
    bool hevc = false;
    bool usable() const { return lengthSize >= 1 && lengthSize <= 4; }
};
ReadbackLayout readbackLayoutOf(const AVCodecParameters& par);

// The replay syntax check: every NAL unit's forbidden bit clear and its type
// one a replayed picture may carry (H.264: slices 1 and 5, 6 and 9 to 12;
// HEVC: layer 0, slices 0 to 7, 19, 20, and 35 to 40); parameter sets and
// every other type fail. keyRequired: only key slices (H.264 type 5, HEVC 19
// and 20), at least one of them. A chain that breaks (a length too small or
// past the end) passes only when the tail is allowed and no key is required.
bool passesReplaySyntax(const std::uint8_t* data, std::size_t size, ReadbackLayout layout, bool keyRequired,
                        bool tailAllowed);

// How a packet the decode thread would hand on looks to the access-unit check:
// intact (taken as it is), cut (its valid leading NAL units kept), or undeliverable.
enum class DeliverableCut { intact, cut, undeliverable, notWritable, derivedInvalid };
// Cuts packet (which must own its data) as needed; a cut packet must still
// pass the replay syntax check without a tail.
DeliverableCut cutToDeliverable(AVPacket& packet, ReadbackLayout layout);

// One GOP re-read from the file.
struct GopRereadRequest {
    ReadSourceView view;
    const AVInputFormat* format = nullptr;
    PacketIdentity key, trigger;
    const AVCodecParameters* codecPar = nullptr;  // the session's copy
    AVRational timeBase{0, 1};                    // the session's video time base
    ReadbackLayout layout;
    const AVPacket* liveTrigger = nullptr;  // the failing packet as the decode thread had it
    std::int64_t offsetTicks = 0;           // added to every re-read packet's times but the trigger's
    qxtrial::InterruptCtx interrupt;
};
struct GopReread {
    std::vector<PacketPtr> packets;  // key to trigger in decode order (empty without a match)
    std::int64_t packetBytes = 0;
    std::int64_t bytesRead = 0;      // from the file
    bool matched = false;
    int error = 0;                   // the open's or the view's error, when that ended it
};
inline constexpr std::int64_t kReadbackByteBudget = 128LL << 20;
inline constexpr std::size_t kReadbackMaxGopPackets = 600;
inline constexpr std::int64_t kReadbackMaxGopBytes = 64LL << 20;
inline constexpr int kReadbackMaxReads = 4096;
// Opens a private format context over a copy of the view, seeks to the key
// packet and reads up to the trigger; matched only when the first packet is
// the key, every packet lies in order between the two and passes the replay
// syntax check, and the stream still has the session's parameters.
GopReread rereadGop(const GopRereadRequest& request);

// Frames decoded above the frontier, waiting for the hand-over.
class StagedFrames {
public:
    static constexpr std::size_t kMaxFrames = 16;
    static constexpr std::uint64_t kMaxBytes = 256ull << 20;
    // Releases the frames at or below frontier, then takes frame: true when
    // accepted (a frame without a picture, or one at or below the frontier,
    // is accepted and let go); false when it has no data or does not fit.
    bool stage(DecodedVideoOutput frame, std::int64_t frontierUs);
    void releaseAtOrBelow(std::int64_t frontierUs);
    std::size_t count() const { return count_; }
    std::uint64_t bytes() const { return bytes_; }
    // Takes the frames out in order (empty afterwards).
    std::vector<DecodedVideoOutput> take();

private:
    std::array<DecodedVideoOutput, kMaxFrames> frames_{};
    std::array<std::uint64_t, kMaxFrames> sizes_{};
    std::size_t count_ = 0;
    std::uint64_t bytes_ = 0;
};

// Packets mirrored while a readback waits: given back to the decode thread
// (oldest first) when it is abandoned within its generation.
class GopUndoFifo {
public:
    static constexpr std::size_t kCapacity = 32;
    bool push(TaggedPacket record);  // false when full
    bool pop(TaggedPacket& out);     // false when empty
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    void clear();

private:
    std::array<TaggedPacket, kCapacity> ring_{};
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

// A readback in progress: the candidate being fed, what it was started
// against (its validity), what was mirrored and the frames staged.
struct GopPendingReadback {
    GopPendingReadback() = default;
    GopPendingReadback(const GopPendingReadback&) = delete;
    GopPendingReadback& operator=(const GopPendingReadback&) = delete;
    // Lets the staged frames go and shuts the candidate down.
    ~GopPendingReadback();

    std::unique_ptr<CoreVideoDecoder> candidate;
    const CoreVideoDecoder* hardware = nullptr;  // the decoder when it started (still the pipeline's)
    ReadSourceView view;
    PacketIdentity key, trigger;
    std::int64_t generation = 0;
    std::int64_t keyEpochUs = 0;
    std::int64_t startUs = 0;              // steady clock
    std::int64_t lastMirroredPos = -1;     // the trigger's, then the last mirrored packet's
    std::int64_t lastMirroredTimeUs = -1;  // their decode time (origin taken off)
    std::int64_t frozenFrontierUs = -1;
    std::int64_t epochGeneration = 0, epochOffsetUs = 0;
    std::uint64_t configRevision = 0;
    std::uint64_t gopPackets = 0;
    std::uint64_t mirroredPackets = 0, mirroredBytes = 0;
    std::int64_t bytesRead = 0;
    bool frozen = false;
    StagedFrames staged;
};

// The decode thread's readback state across a session.
struct GopReadbackState {
    static constexpr int kMaxAttempts = 4;              // per session; one per GOP
    static constexpr std::int64_t kMaxWaitUs = 2000000;  // start to hand-over
    static constexpr std::uint64_t kMaxMirroredPackets = GopUndoFifo::kCapacity;
    static constexpr std::uint64_t kMaxMirroredBytes = 16ull << 20;
    static constexpr std::int64_t kMaxMirrorStepUs = 1000000;  // between mirrored decode times

    // Session facts (set at the session start): 1 MP4 family, 2 Matroska, 0 none.
    int container = 0;
    std::int64_t originTicks = 0;  // the timeline origin in video ticks
    std::function<ReadSourceView()> captureView;

    // The current GOP's key packet and what held when it was seen.
    PacketIdentity key;
    PacketIdentity current;  // the packet being decoded, as it came in
    std::int64_t keyEpochUs = 0;
    std::uint64_t keyConfigRevision = 0;
    bool keyEpochValid = false;
    bool attemptedInGop = false;
    int attempts = 0;
    std::uint64_t configRevision = 0;  // raised when a rebuild replaces the parameter sets

    std::unique_ptr<GopPendingReadback> pending;
    GopUndoFifo undo;
    TaggedPacket rollbackTail;  // put aside while the FIFO is given back
    bool hasRollbackTail = false;

    // Packets waiting to be decoded before the queue's.
    bool holdsReturnedPackets() const { return !undo.empty() || hasRollbackTail; }
};

}  // namespace qx

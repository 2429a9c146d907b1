// qx::ReadTimeRepairs: the read-time repairs that the per-packet damage
// checks of the read path start (DemuxerRepairTriggers.cpp). The checks
// decide when a repair is due; the repairs decide what to patch. The demuxer
// calls every repair through this table (the MPEG-TS and ASF repairs through
// the recovery registry, where they already live); an empty entry declines,
// and the packet then goes on as when a repair finds nothing to do.
//
// TODO(read-time recovery): the container recovery installs its routines here
// (region plans, sample-table and fragment realignment, program-stream PES,
// AVI chunk sizes, ASF payload counts, one-shot format repairs).
//
// Threads: installReadTimeRepairs publishes an immutable table (any thread);
// a demuxer takes the table current at its construction and keeps it. Every
// entry runs on the demux owner's thread.
#pragma once

#include "io/PositionalReader.hpp"
#include "io/RecoveryRegistry.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct AVPacket;
struct AVCodecParameters;

namespace qx {

// How an MP4 video stream frames its NAL units.
struct NalFraming {
    std::int32_t mode = 0;        // 0 unknown, 1 length-prefixed, 2 Annex B, 3 AV1 OBUs
    std::int32_t lengthSize = 0;  // length-prefixed: 1 to 4
    bool hevc = false;
};

struct ReadTimeRepairs {
    using PosRepair = std::function<bool(RecoveryHost&, std::int64_t pos)>;
    using Check = std::function<bool(RecoveryHost&)>;
    using PacketFix = std::function<bool(RecoveryHost&, const AVPacket& pkt)>;

    // Delivery jump: whether [from, to) holds only data the read legally
    // skipped (tracks not selected, padding); and the region repair over it.
    std::function<bool(RecoveryHost&, std::int64_t from, std::int64_t to)> gapIsLegalSkippedData;
    std::function<bool(RecoveryHost&, std::int64_t from, std::int64_t to, const std::string& kind)> recoverRegion;
    // MP4 NAL chains: the framing of a stream, whether a packet's chain is
    // sound, and the repairs a bad chain calls.
    std::function<NalFraming(const AVCodecParameters& par)> nalFramingForCodec;
    std::function<bool(const std::uint8_t* data, std::size_t size, const NalFraming& framing)> nalLengthChainGood;
    PosRepair attemptMp4SampleTableRecovery;
    PosRepair attemptFmp4RealignRecovery;
    // Repair budgets spent so far (sample-table successes and attempts,
    // fragment realignments, program-stream repairs, transport repairs).
    std::function<int(RecoveryHost&)> mp4SampleTableSuccesses, mp4SampleTableAttempts, fmp4RealignAttempts,
        psRepairsMade, tsTransportRepairsMade;
    // MPEG program stream: the pack walk over [from, to) (a damaged position or -1) and its repair.
    std::function<std::int64_t(RecoveryHost&, const PositionalReader& reader, std::int64_t from, std::int64_t to)>
        scanPackChain;
    PosRepair attemptPsPesRecovery;
    // AVI index findings (target time in µs or -1, and the finding's text).
    std::function<bool(RecoveryHost&, std::int64_t targetUs, const std::string& text)> attemptAviChunkSizeRecovery;
    // ASF: the gap planner's first repair offset over [from, to) (-1 none), a
    // packet header whose payload count contradicts its lengths, and the repair.
    std::function<std::int64_t(RecoveryHost&, const PositionalReader& reader, std::int64_t from, std::int64_t to)>
        asfGapRepairOffset;
    std::function<bool(const std::uint8_t* packet, std::size_t size)> asfPayloadCountContradicts;
    PosRepair attemptAsfPayloadCountRecovery;
    // One-shot format repairs.
    PosRepair attemptMkvFlacLacingRecovery;
    PosRepair attemptRawAudioFrameRecovery;
    PosRepair attemptFlvAvcSubtypeRecovery;
    PosRepair attemptFmp4FragmentCheck;
    // The background composition-offset trial: ready (acquire) and its application.
    Check mp4CttsTrialReady;
    Check applyMp4CttsTrial;
    PacketFix attemptMpeg2SeqHeaderFix;
    PacketFix attemptH264PpsEntropyFix;
    Check attemptFlvStreamExplosionRecovery;
};

// The table current now: an empty one (every repair declines) until the
// container recovery installs its own.
std::shared_ptr<const ReadTimeRepairs> readTimeRepairs();
void installReadTimeRepairs(ReadTimeRepairs repairs);

}  // namespace qx

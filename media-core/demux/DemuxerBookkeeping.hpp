// The demuxer's own bookkeeping, one record per concern: the libavformat
// analysis, what the open found, the contexts a reopen retired, the plan log,
// the last failed read, the delivery front and each stream's record, the
// streams libavformat may skip, and the end-of-file checks. The container
// families' state is their own objects (Mp4Recovery and the others).
//
// Threads: the demux owner's, as qx::Demuxer holds them.
#pragma once

#include "demux/OpenDiagnosis.hpp"
#include "demux/PlanIO.hpp"
#include "demux/ResumeDiscard.hpp"
#include "demux/StreamDelivery.hpp"
#include "io/Patch.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct AVFormatContext;

namespace qx {

// The libavformat analysis: made (done), and its result kept for the
// next call while cached.
struct DemuxerAnalysis {
    bool done = false;
    bool cached = false;
    int result = 0;
};

// What the open found and did: its diagnosis, the zero head it skipped,
// a weak probe's neutral format, the patches and the recovery it opened
// with, and its plan's summary and check time for the plan log.
struct DemuxerOpenOutcome {
    OpenDiagnosis diagnosis;
    bool zeroHeadSkipped = false;
    bool neutralProbe = false;
    std::string neutralProbeName;
    qxresil::PatchList patches;
    bool flvIgnorePrevTag = false;
    std::string recoveryKind;
    std::string planSummary;
    std::int64_t checkMicros = 0;
};

// Contexts a reopen in place replaced, closed with the input (while enabled).
struct RetiredContexts {
    std::vector<AVFormatContext*> contexts;
    bool enabled = true;
};

// The plan log: the planners' and the repair lanes' I/O, the sink
// (debug mode) and the detail of the plan being logged.
struct PlanLogState {
    PlanIOCounters counters;
    PlanIOCounters laneCounters;
    std::function<void(const char*)> sink;
    std::string detail;
};

// The last failed read: the source went stale, the local I/O's error
// count before the read, the byte range that failed and whether it was
// consumed, and the position a held error stands at.
struct DemuxerReadFailure {
    bool staleSource = false;
    std::uint64_t ioErrorMark = 0;
    std::int64_t start = -1;
    std::int64_t end = -1;
    bool consumed = false;
    std::int64_t heldErrorPos = -1;
};

// Delivery bookkeeping: what the last packet was (discardable, all
// zero, garbage), the delivery front (byte position, time), each
// stream's record (StreamDelivery), the furthest content byte, the last
// video packet, the timeline origin in each stream's time base, and the
// replay's discard (the one packet to drop, the time up to which the
// streams' packets come again).
struct DeliveryBookkeeping {
    bool lastDiscarded = false, lastZero = false, lastGarbage = false;
    std::int64_t pos = -1;
    std::int64_t lastUs = -1;
    StreamDelivery streams;
    std::int64_t maxContentEnd = -1;
    ResumeDiscardRecord lastVideoPacket;
    std::vector<std::int64_t> originInStreamTb;
    ResumeDiscardRecord resumeDiscardPacket;
    std::int64_t resumeDiscardUs = -1;
};

// Which streams libavformat may skip (applyStreamDiscard), whether that
// is still to be applied, and whether the video was isolated.
struct StreamDiscardPlan {
    int video = -1, audio = -1;
    bool pending = false;
    bool videoIsolated = false;
};

// The end-of-file stages: sample-level retries, samples skipped (and
// their notices), truncation evidence found, the zero-tail checks.
struct EndOfFileChecks {
    int sampleRetries = 0;
    int skippedSamples = 0, skipNotices = 0;
    bool truncationEvidence = false;
    std::int64_t zeroTailCheckedEnd = -1;
    int zeroTailChecks = 0;
};

}  // namespace qx

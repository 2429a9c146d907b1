// Inferred-order MP4 recovery: an MP4 file that lost its movie box but kept
// its media, holding H.264 or HEVC that reorders pictures (B-frames) or is
// spread over several mdat boxes. Frame carving alone refuses such streams:
// their presentation order and timing cannot be read from the bytes. This
// planner carves every mdat in file order, derives the presentation order of
// each group of pictures from the picture order counts, proves that order by
// decoding every access unit with a private single-threaded software decoder,
// and lays a synthetic movie box after the end of the file (plus size fixes
// for mdat headers that run to the end). Timing comes from the constant frame
// rate the stream itself declares; the file's original timing, edit lists,
// fragment order and audio are not rebuilt, and the evidence says so.
//
// Kind labels "mp4-carve-b-order-inferred" (one mdat) and
// "mp4-carve-file-order-inferred" (several).
//
// Threads: one call runs on the calling thread (the thread that opens the
// file) and owns everything it makes; the caller's abort test and the view's
// validity test may answer from other threads and are polled at every read,
// before each mdat, before each frame and at every receive. Bounded by the
// limits given: bytes read, frames, mdat boxes, wall time; besides 128
// top-level boxes, 4 MiB per frame and a decoder lag of 32 frames.
#pragma once

#include "io/ReadSourceView.hpp"
#include "io/RecoveryPlan.hpp"
#include "repair/InferredStreamChecks.hpp"
#include "repair/SyntheticMoov.hpp"

#include <cstdint>
#include <functional>
#include <vector>

struct AVCodecContext;
struct AVCodecParserContext;
struct AVFrame;
struct AVPacket;

namespace qxtrial {

struct Mp4InferredLimits {
    std::int64_t maxReadBytes = 0;  // bytes the planner may read in all
    std::int32_t maxFrames = 0;     // frames in all mdat boxes together: 1 to 1024
    std::int32_t maxMdatBoxes = 0;  // non-empty mdat boxes: at most 64
    std::int64_t timeBudgetUs = 0;  // monotonic wall time from the start
};

// The limits the open-failure chain passes.
inline constexpr Mp4InferredLimits kOpenInferredLimits{64 << 20, 1024, 64, 2000000};

// How an attempt ended; the first non-zero status sticks.
enum Mp4InferredStatus : std::int32_t {
    kInferredNoPlan = 0,      // not a case for this recovery, or a check failed
    kInferredPlanMade = 1,
    kInferredCancelled = 2,   // the caller's abort test answered true
    kInferredExhausted = 3,   // time, bytes, top-level boxes, mdat boxes or frames
    kInferredSourceGone = 4,  // the view lost its reader or validity, or went invalid
    kInferredOutOfMemory = 5,
};

struct Mp4InferredResult {
    qxresil::RecoveryPlan plan;  // empty unless status is 1
    std::int32_t status = kInferredNoPlan;
    std::int64_t bytesRead = 0;
    std::int32_t frameCount = 0;
    std::int32_t mdatCount = 0;
    std::int64_t elapsedUs = 0;
};

// The private decoder and parser of one attempt; frees packet, frame,
// parser and context in that order.
class InferredDecoder {
public:
    InferredDecoder() = default;
    InferredDecoder(const InferredDecoder&) = delete;
    InferredDecoder& operator=(const InferredDecoder&) = delete;
    ~InferredDecoder();

    // HEVC when the track's codecName is "hevc", else H.264: one thread, the
    // track's configuration record as extradata, strict error recognition,
    // opaque references carried from packets to frames, a parser that takes
    // every input as one whole frame.
    bool open(const qxresil::CarvedVideoTrack& track);

    AVCodecContext* context = nullptr;
    AVCodecParserContext* parser = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
};

// The state one attempt's steps share.
struct InferredContext {
    Mp4InferredResult result;
    const std::function<bool()>* abort = nullptr;  // the caller's, may be null
    std::int64_t startUs = 0;
    Mp4InferredLimits limits;
    qx::ReadSourceView view;
    // The decode: the track, the decoder and the frame indices in the order
    // the decoder returned their pictures.
    const qxresil::CarvedVideoTrack* track = nullptr;
    InferredDecoder* decoder = nullptr;
    std::vector<std::uint32_t> outputOrder;
    std::vector<bool> output;  // per frame: already returned

    void setStatus(std::int32_t status) {
        if (result.status == kInferredNoPlan) result.status = status;
    }
};

// False when a status is set; else sets status 2 (the caller's abort test
// answers true), 3 (the time budget is spent) or 4 (the view has no reader
// or validity test, no size, or its validity test answers false) and answers
// false; otherwise true.
bool inferredProceed(InferredContext& c);

// Receives pictures until the decoder wants more input (false when
// draining) or has none left (true when draining): every picture must be
// clean, progressive, of the track's size and carry a fresh frame index.
bool receiveInferredFrames(InferredContext& c, bool draining);

// The presentation order of each group of pictures (an IDR picture with
// order count 0 and the pictures up to the next IDR) from the order counts
// of the frames in decode order: display lists the frame indices in
// presentation order; the track's compositionOffsets get (presentation
// position - decode index) frame durations and its syncFrames each group's
// first frame. False unless every group starts at an IDR picture with count
// 0 and its counts, sorted, run 0, 2, 4, ... (H.264) or 0, 1, 2, ... (HEVC)
// with no gap, and every offset fits in 32 bits.
bool inferPresentationOrder(qxresil::CarvedVideoTrack& track, const std::vector<Mp4InferredPicture>& pictures,
                            bool hevc, std::uint32_t frameDuration, std::vector<std::uint32_t>& display);

// The elapsed time, and an empty plan unless the status is 1.
Mp4InferredResult finishInferredResult(InferredContext& c);

// The whole attempt over the view (a file without moov or moof boxes).
Mp4InferredResult planMp4InferredRecovery(const qx::ReadSourceView& view, const std::function<bool()>* abort,
                                          Mp4InferredLimits limits);

}  // namespace qxtrial

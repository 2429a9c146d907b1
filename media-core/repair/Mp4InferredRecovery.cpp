/*
 * Runs one recovery attempt as a chain of checks that stops at the first failure: top-level walk,
 * carving, stream check, decoding in file order, comparison of two display orders, then the plan.
 * planMp4InferredRecovery sets up the InferredContext the steps share, runAttempt works through
 * it, and finishInferredResult empties the plan unless the status says one was made.
 * inferredProceed is the common gate polled between steps; once it sets a status, later steps stop
 * too. receiveInferredFrames gathers the decoder's order in outputOrder while
 * inferPresentationOrder computes one from the picture order counts, and a plan needs both to
 * agree.
 */
#include "repair/Mp4InferredRecovery.hpp"

#include "io/Mp4BoxParser.hpp"
#include "platform/Clock.hpp"
#include "repair/FrameCarving.hpp"
#include "repair/IndexedDecode.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <numeric>

namespace qxtrial {

namespace {

constexpr int kMaxTopLevelBoxes = 128;
constexpr int kMaxMdatLimit = 64;
constexpr std::int32_t kMaxFramesLimit = 1024;
constexpr std::uint32_t kMaxFrameBytes = 0x400000;
constexpr int kMaxDecoderLag = 32;
constexpr int kMaxPixels = 0x900000;
constexpr std::size_t kPadding = 64;  // zero bytes after every buffer the decoder reads
// Exclusive upper bounds: the reduced rate terms must fit the signed ints of an AVRational, and
// the track's total duration must fit 32 bits.
constexpr std::uint64_t kBelow2To31 = 0x80000000ull;
constexpr std::uint64_t kBelow2To32 = 0x100000000ull;

constexpr const char* kEvidence =
    "按明确码流 cadence 推定的视频片段；显示顺序经全部 AU 独立软件解码验证；跨 mdat 按文件物理顺序提取，"
    "原时间/编辑/片序及音轨未恢复";

bool isPlainBox(const qxresil::Mp4Box& box) {
    return box.is("ftyp") || box.is("free") || box.is("skip") || box.is("wide");
}

// Charges reads to the byte budget before making them. A request that does not fit is refused
// whole: with a budget of 100 and 90 bytes read, asking for 11 sets the exhausted status and
// returns -1.
std::int64_t limitedRead(InferredContext& c, std::int64_t offset, std::uint8_t* buffer, std::uint64_t length) {
    if (c.result.status != kInferredNoPlan || !inferredProceed(c)) return -1;
    const std::int64_t budget = c.limits.maxReadBytes;
    // The first test keeps the subtraction from going negative, which the unsigned cast would turn
    // into a huge allowance.
    if (c.result.bytesRead > budget || length > static_cast<std::uint64_t>(budget - c.result.bytesRead)) {
        c.setStatus(kInferredExhausted);
        return -1;
    }
    const std::int64_t r = c.view.read(offset, buffer, length);
    if (r > 0) c.result.bytesRead += r;
    // The read may have taken long, so the gate is asked again; the bytes stay counted even when
    // the result is dropped here.
    if (!inferredProceed(c)) return -1;
    return r;
}

// The whole of [offset, offset + size) through the limited reader, with the
// decoder's padding after it; false on a short read.
bool readFrame(const qx::PositionalReader& reader, const qxresil::CarvedFrame& f, std::vector<std::uint8_t>& bytes) {
    // The buffer is reused between frames, so it is zeroed in full; otherwise bytes of a longer
    // earlier frame could sit in the padding.
    bytes.assign(f.size + kPadding, 0);
    std::uint64_t got = 0;
    while (got < f.size) {
        const std::int64_t r = reader(f.offset + static_cast<std::int64_t>(got), bytes.data() + got, f.size - got);
        if (r <= 0) return false;
        got += static_cast<std::uint64_t>(r);
    }
    return true;
}

// A later mdat's track must describe the same stream.
bool sameStream(const qxresil::CarvedVideoTrack& a, const qxresil::CarvedVideoTrack& b) {
    // The merged track gets a single configuration record and frame rate in the synthetic movie
    // box, so any difference ends the attempt.
    return a.codecName == b.codecName && a.width == b.width && a.height == b.height && a.configBox == b.configBox &&
           a.frameRateNum == b.frameRateNum && a.frameRateDen == b.frameRateDen;
}

// One frame through the parser (which must see exactly one whole picture
// with the expected order count) and into the decoder tagged with its index.
bool feedFrame(InferredContext& c, std::uint32_t k, std::vector<std::uint8_t>& bytes, std::uint32_t size,
               const Mp4InferredPicture& picture, std::int64_t offset, AVRational rate) {
    InferredDecoder& d = *c.decoder;
    const bool hevc = c.track->codecName == "hevc";
    // A value set beforehand keeps the previous frame's number from passing as this one's if the
    // parser reports none.
    d.parser->output_picture_number = INT_MIN;
    std::uint8_t* out = nullptr;
    int outSize = 0;
    // Callers cap the size at kMaxFrameBytes, so the casts to int cannot overflow.
    const int used = av_parser_parse2(d.parser, d.context, &out, &outSize, bytes.data(), static_cast<int>(size),
                                      AV_NOPTS_VALUE, AV_NOPTS_VALUE, offset);
    if (used != static_cast<int>(size) || outSize != static_cast<int>(size)) return false;
    if (d.parser->output_picture_number != picture.pocLsb) return false;
    // FFmpeg's H.264 parser reports 1 for an ordinary whole frame where HEVC leaves 0, so the
    // expected value depends on the codec.
    if (d.parser->repeat_pict != (hevc ? 0 : 1)) return false;
    const AVRational declared = d.context->framerate;
    // An unset rate passes. A set one is compared as a fraction, so 50/2 matches 25/1.
    if (declared.num >= 1 && declared.den >= 1 && av_cmp_q(declared, rate) != 0) return false;

    av_packet_unref(d.packet);
    if (av_new_packet(d.packet, static_cast<int>(size)) < 0) throw std::bad_alloc();
    std::memcpy(d.packet->data, bytes.data(), size);
    // The tag must follow av_new_packet, which resets the packet's fields. It is how
    // receiveInferredFrames learns which frame a returned picture belongs to.
    tagPacketIndex(d.packet, k);
    const int sent = avcodec_send_packet(d.context, d.packet);
    av_packet_unref(d.packet);
    if (sent < 0) return false;
    // Taking pictures until the decoder wants input leaves room for the next packet, so the next
    // send is not turned away with EAGAIN.
    return receiveInferredFrames(c, false);
}

// A bare return leaves the status at kInferredNoPlan, meaning the file is not a case for this
// recovery or failed a check; running into a limit sets a status of its own. The reader lambda
// passes carving and frame reads through limitedRead, so they draw on one budget.
void runAttempt(InferredContext& c) {
    const std::int64_t size = c.view.size;
    const qx::PositionalReader reader = [&c](std::int64_t offset, std::uint8_t* buffer, std::uint64_t length) {
        return limitedRead(c, offset, buffer, length);
    };
    const qxresil::AbortTest abort = [&c] { return c.result.status != kInferredNoPlan || !inferredProceed(c); };

    // 1. Start.
    if (!inferredProceed(c)) return;
    const Mp4InferredLimits& limits = c.limits;
    if (limits.maxFrames < 1 || limits.maxFrames > kMaxFramesLimit || limits.maxMdatBoxes > kMaxMdatLimit) return;

    // 2. The top-level walk: only plain boxes and mdat boxes, ending exactly
    // at the end of the source.
    std::vector<qxresil::Mp4Box> mdats;
    std::int64_t pos = 0;
    // The count rises only for boxes that do not end the source, so a file of exactly 128
    // top-level boxes passes and one with a 129th stops as exhausted.
    for (int counted = 0;;) {
        qxresil::Mp4Box box;
        if (!qxresil::readBoxHeader(reader, pos, size, box)) return;
        // A box that does not move the position forward would keep the loop in place.
        if (box.end() > size || box.end() <= pos) return;
        if (box.is("mdat")) {
            // An empty mdat is skipped and does not count toward the mdat limit, though it still
            // counts as a top-level box.
            if (box.size > box.headerSize) {
                if (static_cast<std::int32_t>(mdats.size()) >= limits.maxMdatBoxes) return c.setStatus(kInferredExhausted);
                mdats.push_back(box);
            }
        } else if (!isPlainBox(box)) {
            return;  // moov, moof or anything else: not this case
        }
        if (box.end() == size) break;
        if (++counted >= kMaxTopLevelBoxes) return c.setStatus(kInferredExhausted);
        pos = box.end();
    }
    if (mdats.empty()) return;

    // 3. Carving, mdat by mdat, merged into one track.
    qxresil::CarvedVideoTrack aggregate;
    std::vector<std::uint32_t> mdatStarts;
    for (const qxresil::Mp4Box& mdat : mdats) {
        if (!inferredProceed(c)) return;
        qxresil::CarvedVideoTrack carved;
        bool limitHit = false;
        // The carver is handed the full frame limit for each mdat, so the merged total needs its
        // own test at the end of the loop.
        if (!qxresil::carveNalVideoFrames(reader, mdat.payloadOffset(), mdat.end(), carved, abort, true,
                                          static_cast<std::uint32_t>(limits.maxFrames), &limitHit)) {
            if (limitHit) c.setStatus(kInferredExhausted);
            return;
        }
        if (limitHit) return c.setStatus(kInferredExhausted);
        if (mdatStarts.empty()) {
            aggregate = std::move(carved);
            mdatStarts.push_back(0);
        } else {
            if (!sameStream(aggregate, carved)) return;
            const auto start = static_cast<std::uint32_t>(aggregate.frames.size());
            mdatStarts.push_back(start);
            // Carved indices start at 0 within their own mdat: with 300 frames merged so far, sync
            // frame 12 becomes 312. inferPresentationOrder later rebuilds this list from the IDR
            // pictures.
            for (const std::uint32_t s : carved.syncFrames) aggregate.syncFrames.push_back(s + start);
            aggregate.frames.insert(aggregate.frames.end(), carved.frames.begin(), carved.frames.end());
            aggregate.hasBFrames = aggregate.hasBFrames || carved.hasBFrames;
        }
        if (aggregate.frames.size() > static_cast<std::size_t>(limits.maxFrames))
            return c.setStatus(kInferredExhausted);
    }

    // 4. Eligibility: one mdat without reordering is the plain carve's case.
    if (mdats.size() == 1 && !aggregate.hasBFrames) return;
    if (aggregate.frames.empty() || aggregate.frames.front().size > kMaxFrameBytes) return;
    std::vector<std::uint8_t> bytes;
    // Only the first frame is needed to check the stream. The decode loop reads it again, so its
    // bytes are charged to the budget twice.
    if (!readFrame(reader, aggregate.frames.front(), bytes)) return;
    Mp4InferredStreamInfo info;
    if (!checkInferredStream(aggregate, bytes.data(), aggregate.frames.front().size, info)) return;

    // 5. Timing from the declared rate, reduced.
    const std::uint32_t divisor = std::gcd(info.timeScale, info.frameDuration);
    const std::uint64_t scale = info.timeScale / divisor;
    const std::uint64_t duration = info.frameDuration / divisor;
    const auto frameCount = static_cast<std::uint32_t>(aggregate.frames.size());
    // The product is taken in 64 bits: 300 frames of 1001 ticks give 300300, well inside the
    // bound.
    if (scale >= kBelow2To31 || duration >= kBelow2To31 || frameCount * duration >= kBelow2To32) return;
    aggregate.frameRateNum = static_cast<std::uint32_t>(scale);
    aggregate.frameRateDen = static_cast<std::uint32_t>(duration);
    aggregate.frameRateFromStream = true;
    const AVRational rate{static_cast<int>(scale), static_cast<int>(duration)};

    // 6. The private decoder.
    InferredDecoder decoder;
    if (!decoder.open(aggregate)) return;
    // The context only borrows these locals. They and the output flags must be set before the
    // first feedFrame, because receiveInferredFrames reads the frame count from the size of
    // output.
    c.track = &aggregate;
    c.decoder = &decoder;
    c.output.assign(frameCount, false);

    // 7. Every frame: checked, parsed, decoded.
    std::vector<Mp4InferredPicture> pictures;
    pictures.reserve(frameCount);
    std::size_t nextMdat = 0;
    for (std::uint32_t k = 0; k < frameCount; ++k) {
        if (!inferredProceed(c)) return;
        const qxresil::CarvedFrame& f = aggregate.frames[k];
        if (f.size > kMaxFrameBytes || !readFrame(reader, f, bytes)) return;
        Mp4InferredPicture picture;
        if (!readInferredPicture(bytes.data(), f.size, info, picture)) return;
        const bool firstOfMdat = nextMdat < mdatStarts.size() && mdatStarts[nextMdat] == k;
        if (firstOfMdat) ++nextMdat;
        // Requiring an IDR picture at the start of an mdat keeps a group of pictures from spanning
        // the join between two boxes.
        if ((firstOfMdat || k == 0) && !picture.idr) return;
        pictures.push_back(picture);
        if (!feedFrame(c, k, bytes, f.size, picture, f.offset, rate)) return;
        // Frames sent minus pictures returned: at k = 40 with 8 returned, 41 - 8 = 33 exceeds 32
        // and the attempt ends.
        if (static_cast<std::int64_t>(k) + 1 - static_cast<std::int64_t>(c.outputOrder.size()) > kMaxDecoderLag)
            return;
    }
    if (!inferredProceed(c)) return;
    // A null packet starts the drain, which releases the pictures still held for reordering. As
    // receiveInferredFrames refuses repeated indices, a matching count means each frame came back
    // exactly once.
    if (avcodec_send_packet(decoder.context, nullptr) < 0) return;
    if (!receiveInferredFrames(c, true) || c.outputOrder.size() != frameCount) return;

    // 8. The presentation order the order counts give must be the decoder's.
    std::vector<std::uint32_t> display;
    // Besides filling display, this writes the composition offsets and sync frames into aggregate,
    // so it has to run before writeSyntheticMoov.
    if (!inferPresentationOrder(aggregate, pictures, info.hevc, static_cast<std::uint32_t>(duration), display))
        return;
    if (display != c.outputOrder || !inferredProceed(c)) return;

    // 12. The plan: real sizes for mdat headers that run to the end, and the
    // synthetic movie box after the end of the source.
    qxresil::RecoveryPlan& plan = c.result.plan;
    // A box that runs to the end of the file would swallow the movie box appended after it, so its
    // header gets the real size.
    for (const qxresil::Mp4Box& mdat : mdats) {
        if (!mdat.sizeRunsToEnd && !mdat.largeSizeRunsToEnd) continue;
        // In a 16-byte header the 64-bit size follows the 32-bit size field and the type, 8 bytes
        // in; otherwise the size is the first field.
        qxresil::Patch p{mdat.headerSize == 16 ? mdat.offset + 8 : mdat.offset, {}};
        if (mdat.headerSize == 16) {
            qxresil::appendBe64(p.bytes, static_cast<std::uint64_t>(mdat.size));
        } else {
            // A 32-bit field cannot state this size, and widening the header would shift the
            // media, so no plan is made.
            if (mdat.size > 0xFFFFFFFFLL) return;
            qxresil::appendBe32(p.bytes, static_cast<std::uint32_t>(mdat.size));
        }
        plan.patches.push_back(std::move(p));
    }
    std::vector<std::uint8_t> moov;
    qxresil::writeSyntheticMoov(moov, aggregate);
    if (moov.empty()) return;
    plan.patches.push_back({size, std::move(moov)});
    plan.appends = true;
    plan.kind = mdats.size() == 1 ? "mp4-carve-b-order-inferred" : "mp4-carve-file-order-inferred";
    plan.evidence = kEvidence;
    plan.firstOffset = size;
    plan.lastOffset = size;
    if (!inferredProceed(c)) return;
    c.result.frameCount = static_cast<std::int32_t>(frameCount);
    c.result.mdatCount = static_cast<std::int32_t>(mdats.size());
    // Set last: on an earlier return the status is still not kInferredPlanMade, and
    // finishInferredResult throws the half-built plan away.
    c.result.status = kInferredPlanMade;
}

}  // namespace

// On false the track may already hold some of the new offsets and sync frames, so the caller must
// drop it.
bool inferPresentationOrder(qxresil::CarvedVideoTrack& track, const std::vector<Mp4InferredPicture>& pictures,
                            bool hevc, std::uint32_t frameDuration, std::vector<std::uint32_t>& display) {
    const auto n = static_cast<std::uint32_t>(pictures.size());
    track.compositionOffsets.assign(n, 0);
    track.syncFrames.clear();
    display.clear();
    std::vector<std::uint32_t> group;
    for (std::uint32_t k = 0; k < n;) {
        if (!pictures[k].idr || pictures[k].pocLsb != 0) return false;
        std::uint32_t end = k + 1;
        while (end < n && !pictures[end].idr) ++end;
        group.resize(end - k);
        std::iota(group.begin(), group.end(), k);
        // Equal order counts survive the sort but fail below, since two neighbouring positions
        // cannot both expect the same count.
        std::stable_sort(group.begin(), group.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return pictures[a].pocLsb < pictures[b].pocLsb; });
        // H.264 counts 0, 4, 2, 6 in decode order sort to frames 0, 2, 1, 3. Frame 2 shows at
        // position 1, an offset of -1 frame duration; frame 1 shows at position 2, an offset of
        // +1.
        for (std::uint32_t p = 0; p < group.size(); ++p) {
            const std::uint32_t i = group[p];
            if (pictures[i].pocLsb != static_cast<std::int32_t>(hevc ? p : 2 * p)) return false;
            // Starting from a 64-bit k keeps the sum signed; unsigned arithmetic would wrap for
            // pictures shown earlier than they are decoded.
            const std::int64_t offset = (std::int64_t{k} + p - i) * std::int64_t{frameDuration};
            if (offset < INT32_MIN || offset > INT32_MAX) return false;
            track.compositionOffsets[i] = static_cast<std::int32_t>(offset);
            display.push_back(i);
        }
        track.syncFrames.push_back(k);
        k = end;
    }
    return true;
}

// Also handles an open that failed halfway, as the FFmpeg free calls accept null pointers.
InferredDecoder::~InferredDecoder() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    if (parser) av_parser_close(parser);
    parser = nullptr;
    avcodec_free_context(&context);
}

// On failure, whatever was allocated stays in the members for the destructor to release.
bool InferredDecoder::open(const qxresil::CarvedVideoTrack& track) {
    const AVCodecID id = track.codecName == "hevc" ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
    const AVCodec* codec = avcodec_find_decoder(id);
    if (!codec || track.configBox.size() < 8) return false;
    context = avcodec_alloc_context3(codec);
    parser = av_parser_init(id);
    frame = av_frame_alloc();
    packet = av_packet_alloc();
    if (!context || !parser || !frame || !packet) return false;
    context->max_pixels = kMaxPixels;
    // Frame threads would hold pictures back, and that delay would count toward the decoder lag
    // runAttempt limits.
    context->thread_count = 1;
    context->thread_type = 0;
    context->flags |= AV_CODEC_FLAG_COPY_OPAQUE;
    // With AV_EF_EXPLODE a detected error fails the decode call instead of yielding a concealed
    // picture, so damage ends the attempt.
    context->err_recognition = AV_EF_BITSTREAM | AV_EF_BUFFER | AV_EF_EXPLODE;
    // The first 8 bytes are the configuration box's own header, and the decoder wants only the
    // record behind it. The size test above keeps this subtraction from wrapping.
    const std::size_t extra = track.configBox.size() - 8;
    // The context owns this buffer and avcodec_free_context releases it, so it must come from
    // FFmpeg's allocator.
    context->extradata = static_cast<std::uint8_t*>(av_mallocz(extra + kPadding));
    if (!context->extradata) return false;
    std::memcpy(context->extradata, track.configBox.data() + 8, extra);
    context->extradata_size = static_cast<int>(extra);
    context->width = track.width;
    context->height = track.height;
    parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    return avcodec_open2(context, codec, nullptr) == 0;
}

// The order of the tests decides which status is kept: a cancel wins over a spent time budget, and
// that over a lost source.
bool inferredProceed(InferredContext& c) {
    if (c.result.status != kInferredNoPlan) return false;
    if (c.abort && *c.abort && (*c.abort)()) {
        c.setStatus(kInferredCancelled);
        return false;
    }
    // The comparison includes equality, so a budget of 0 is spent at the first call.
    if (platform::clock::uptimeMicros() - c.startUs >= c.limits.timeBudgetUs) {
        c.setStatus(kInferredExhausted);
        return false;
    }
    if (!c.view.read || !c.view.alive || c.view.size < 1 || !c.view.alive()) {
        c.setStatus(kInferredSourceGone);
        return false;
    }
    return true;
}

bool receiveInferredFrames(InferredContext& c, bool draining) {
    if (c.result.status != kInferredNoPlan || !inferredProceed(c)) return false;
    InferredDecoder& d = *c.decoder;
    const auto frames = static_cast<std::uint32_t>(c.output.size());
    const ReceiveEnd end = receiveIndexedFrames(d.context, d.frame, [&](const AVFrame& f) {
        // Starts out of range, so an index that was not filled in cannot point at a real frame.
        std::uint32_t index = frames;
        const bool clean = !frameDamaged(f) && !(f.flags & (AV_FRAME_FLAG_DISCARD | AV_FRAME_FLAG_INTERLACED)) &&
                           f.repeat_pict == 0 && f.width == c.track->width && f.height == c.track->height &&
                           frameIndex(f, index);
        // The range test must come before the lookup in output, which has one flag per frame.
        if (!clean || index >= frames || c.output[index]) return false;
        c.output[index] = true;
        c.outputOrder.push_back(index);
        if (c.outputOrder.size() > static_cast<std::size_t>(c.limits.maxFrames)) return false;
        return c.result.status == kInferredNoPlan && inferredProceed(c);
    });
    // Running dry before the null packet was sent, or asking for input after it, fails the attempt
    // just as a rejected picture does.
    if (end == ReceiveEnd::drained) return draining;
    if (end == ReceiveEnd::needsInput) return !draining;
    return false;
}

// Moves the result out, so the context's result must not be used afterwards.
Mp4InferredResult finishInferredResult(InferredContext& c) {
    c.result.elapsedUs = platform::clock::uptimeMicros() - c.startUs;
    if (c.result.status != kInferredPlanMade) c.result.plan = qxresil::RecoveryPlan{};
    return std::move(c.result);
}

Mp4InferredResult planMp4InferredRecovery(const qx::ReadSourceView& view, const std::function<bool()>* abort,
                                          Mp4InferredLimits limits) {
    InferredContext c;
    c.startUs = platform::clock::uptimeMicros();
    c.abort = abort;
    c.limits = limits;
    try {
        // Copied inside the try block, so running out of memory here also ends in a status.
        c.view = view;
        runAttempt(c);
    } catch (const std::bad_alloc&) {
        // Written directly instead of through setStatus, so it replaces a status set earlier.
        // Other exception types pass through to the caller.
        c.result.status = kInferredOutOfMemory;
    }
    // These pointed at locals of runAttempt, which are gone by now whether it returned or threw.
    c.track = nullptr;
    c.decoder = nullptr;
    return finishInferredResult(c);
}

}  // namespace qxtrial

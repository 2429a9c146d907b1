// QXCaptionSubtitleReader: the private input, the cursor that lets windows
// read one after another continue without seeking, and the look-ahead cue.
#include "BrimloPlayerZovudArod/QXCaptionSubtitleReader.hpp"

#include "caption-readers/QXCaptionCueText.hpp"
#include "caption-readers/QXCaptionIoThrottle.hpp"
#include "caption-readers/QXCaptionPauseGate.hpp"
#include "caption-readers/QXCaptionReaderCore.hpp"
#include "platform/Log.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <limits>

// Every member below `mtx` belongs to the thread holding it.
struct QXCaptionSubtitleReader::State final : qx::QXCaptionReaderCore {
    // A seek lands this far before the window: cues are rarely far apart, and
    // the container's index points at the packet at or before the target.
    static constexpr double kSeekLeadSeconds = 5.0;
    // A packet without a duration shows for this long.
    static constexpr double kDefaultCueSeconds = 2.0;
    // Unreadable packets in a row before the read fails.
    static constexpr int kMaxInvalidReads = 255;

    State(std::string path, std::int32_t wantStream)
        : QXCaptionReaderCore(std::move(path), wantStream, QXCaptionSubtitleReaderErrorDomain) {}
    // Called here because a base class destructor can no longer reach this override.
    ~State() override { teardown(); }

    int openLocked() REQUIRES(mtx) override;
    void teardown() REQUIRES(mtx) override;
    std::optional<std::vector<QXCaptionSubtitleCue>> readLocked(double start, double duration) REQUIRES(mtx);
    int seekLocked(double start) REQUIRES(mtx);
    // Seconds on the caller's time line: ts 1500 at a time base of 1/1000 with an origin of
    // 500,000 us gives 1.0. Subtracting as doubles avoids integer overflow.
    double secondsOf(std::int64_t ts) const REQUIRES(mtx) {
        return (static_cast<double>(av_rescale_q(ts, tb, AV_TIME_BASE_Q)) - static_cast<double>(originUs)) / 1e6;
    }

    // Both counters are atomic so their accessors need not wait for a read that holds mtx.
    std::atomic<std::uint64_t> seeks{0};
    std::atomic<std::uint64_t> packets{0};

    // One packet reused by every read; each path of the read loop must unref its contents before
    // the next.
    AVPacket* pkt GUARDED_BY(mtx) = nullptr;
    int codec GUARDED_BY(mtx) = AV_CODEC_ID_NONE;

    // The cursor: where the demuxer stands relative to the windows read.
    bool cursorValid GUARDED_BY(mtx) = false;  // the demuxer position continues the last window
    bool cursorEOF GUARDED_BY(mtx) = false;    // the end of the file was reached from the cursor
    double cursorEnd GUARDED_BY(mtx) = 0;      // end of the last window read
    // Set when a packet at or past the window's end has already been taken from the demuxer. It
    // must be kept, since a continuing window cannot read it again.
    bool hasLookahead GUARDED_BY(mtx) = false;
    double lookaheadStart GUARDED_BY(mtx) = 0;
    std::optional<QXCaptionSubtitleCue> lookaheadCue GUARDED_BY(mtx);  // none when its packet had no text
    // Key of lastCues: the last window that succeeded.
    double lastStart GUARDED_BY(mtx) = 0, lastDuration GUARDED_BY(mtx) = 0;
    std::optional<std::vector<QXCaptionSubtitleCue>> lastCues GUARDED_BY(mtx);
};

QXCaptionSubtitleReader::QXCaptionSubtitleReader(std::string path, std::int32_t subtitleStreamIndex)
    : d_(std::make_unique<State>(std::move(path), subtitleStreamIndex)) {}

QXCaptionSubtitleReader::~QXCaptionSubtitleReader() = default;

// The origin is taken over while the file is opened, so a value stored after that does not move
// the windows.
void QXCaptionSubtitleReader::setTimelineOriginUs(std::int64_t originUs) { d_->timelineOriginUs.store(originUs); }
std::int64_t QXCaptionSubtitleReader::timelineOriginUs() const { return d_->timelineOriginUs.load(); }
std::optional<platform::Error> QXCaptionSubtitleReader::lastError() const { return d_->lastError.get(); }
std::uint32_t QXCaptionSubtitleReader::qxLogId() const { return d_->logId.load(); }
void QXCaptionSubtitleReader::setQxLogId(std::uint32_t logId) { d_->logId.store(logId); }
std::uint64_t QXCaptionSubtitleReader::seekCount() const { return d_->seeks.load(); }
std::uint64_t QXCaptionSubtitleReader::packetsRead() const { return d_->packets.load(); }
// Does not take mtx: a paused read holds it, and the abort has to reach that read.
void QXCaptionSubtitleReader::abort() { d_->gate.abort(); }

bool QXCaptionSubtitleReader::openWithShouldPause(ShouldPause shouldPause) {
    platform::MutexLock lock(d_->mtx);
    d_->lastError.clear();
    // Installed under the lock, as the gate's pause test belongs to the reading thread.
    // Destruction runs in reverse, so the test is removed before the lock is released.
    qx::QXCaptionPauseGate::Scope pause(d_->gate, std::move(shouldPause));
    qx::QXCaptionIoThrottle throttle;
    return d_->ensureOpenLocked();
}

std::optional<std::vector<QXCaptionSubtitleCue>> QXCaptionSubtitleReader::readCuesFromSeconds(
    double start, double duration, ShouldPause shouldPause) {
    platform::MutexLock lock(d_->mtx);
    d_->lastError.clear();
    // Checked before the open, so a refused window never touches the file.
    if (!std::isfinite(start) || start < 0 || !std::isfinite(duration) || duration <= 0 ||
        start + duration > State::kMaxWindowEndSeconds) {
        d_->recordError(AVERROR(EINVAL));
        return std::nullopt;
    }
    qx::QXCaptionPauseGate::Scope pause(d_->gate, std::move(shouldPause));
    qx::QXCaptionIoThrottle throttle;
    if (!d_->ensureOpenLocked()) return std::nullopt;
    return d_->readLocked(start, duration);
}

int QXCaptionSubtitleReader::State::openLocked() {
    int r = input.openFile(path);
    if (r < 0) return r;
    r = input.openFormat(path);
    if (r < 0) return r;
    // No stream analysis: the packets are all this reader needs.
    if (const int io = input.pendingIoError()) return io;
    AVFormatContext* ctx = input.context();
    if (wantStream < 0 || static_cast<unsigned>(wantStream) >= ctx->nb_streams ||
        ctx->streams[wantStream]->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE)
        return AVERROR_STREAM_NOT_FOUND;
    r = selectStreamLocked(ctx, wantStream);
    if (r < 0) return r;
    codec = ctx->streams[wantStream]->codecpar->codec_id;
    pkt = av_packet_alloc();
    if (!pkt) return AVERROR(ENOMEM);
    // Set after the last step that can fail, because ensureOpenLocked takes a non-negative stream
    // as already open.
    stream = wantStream;
    // The demuxer stands at the start of the file.
    cursorValid = true;
    cursorEOF = false;
    // A first window starting at 0 therefore matches the cursor and reads on without a seek.
    cursorEnd = 0;
    platform::log::debugCore(logId.load(), "[Captions] 字幕读取器就绪：流#%d %s origin=%.3fs", stream,
                             avcodec_get_name(static_cast<AVCodecID>(codec)), static_cast<double>(originUs) / 1e6);
    return 0;
}

void QXCaptionSubtitleReader::State::teardown() {
    // Accepts a null packet and leaves null behind, so this also works after an open that failed
    // early.
    av_packet_free(&pkt);
    input.close();
    stream = -1;
    tb = AVRational{1, 1};
    cursorValid = cursorEOF = hasLookahead = false;
    lookaheadCue.reset();
    lastCues.reset();
}

int QXCaptionSubtitleReader::State::seekLocked(double start) {
    // Dropped before the seek is tried: if it fails, the position is unknown and the next window
    // has to seek again.
    cursorValid = cursorEOF = false;
    hasLookahead = false;
    lookaheadCue.reset();
    lastCues.reset();
    std::int64_t target = 0;
    // With start 12.0 and an origin of 1,500,000 us the target is 7,000,000 + 1,500,000 =
    // 8,500,000 us. Starts below 5 s clamp to the origin.
    if (__builtin_add_overflow(static_cast<std::int64_t>(std::max(start - kSeekLeadSeconds, 0.0) * 1e6), originUs,
                               &target))
        return AVERROR(EINVAL);
    seeks.fetch_add(1, std::memory_order_relaxed);
    AVFormatContext* ctx = input.context();
    // Stream -1 means the target is in microseconds; passing it as the upper limit too keeps the
    // landing point from falling after it.
    int r = avformat_seek_file(ctx, -1, std::numeric_limits<std::int64_t>::min(), target, target, 0);
    if (r < 0) r = av_seek_frame(ctx, -1, target, AVSEEK_FLAG_BACKWARD);
    if (r >= 0) input.clearIoError();
    return r;
}

std::optional<std::vector<QXCaptionSubtitleCue>> QXCaptionSubtitleReader::State::readLocked(double start,
                                                                                           double duration) {
    // The same window asked again is answered from the copy, without moving the cursor.
    if (lastCues && start == lastStart && duration == lastDuration) return lastCues;
    // Exact comparison on purpose: 0+10 followed by 10+10 reads on, while a start that differs by
    // rounding merely costs a seek.
    if (!(cursorValid && start == cursorEnd)) {
        const int r = seekLocked(start);
        if (r < 0) {
            recordError(r);
            return std::nullopt;
        }
    }
    const double end = start + duration;
    std::vector<QXCaptionSubtitleCue> cues;
    // A look-ahead at or past this window's end stays stored, and the loop below is then skipped.
    // After a cue at 12 s ended window 0+10, window 10+1 is empty without reading a packet.
    if (hasLookahead && lookaheadStart < end) {
        if (lookaheadCue && start <= lookaheadStart) cues.push_back(*lookaheadCue);
        hasLookahead = false;
        lookaheadCue.reset();
    }

    // After an error the demuxer's position cannot be relied on, so the next new window seeks.
    // Cues gathered so far are dropped.
    const auto fail = [&](int code) REQUIRES(mtx) -> std::optional<std::vector<QXCaptionSubtitleCue>> {
        cursorValid = false;
        recordError(code);
        return std::nullopt;
    };
    AVFormatContext* ctx = input.context();
    int invalidReads = 0;
    while (!cursorEOF && !hasLookahead) {
        if (gate.interrupted()) {
            cursorValid = false;
            return std::nullopt;
        }
        const int r = av_read_frame(ctx, pkt);
        // Tested before r, since libavformat can report a failed read as the end of the file,
        // which would pass for a complete window.
        if (const int io = input.pendingIoError()) {
            av_packet_unref(pkt);
            return fail(io);
        }
        if (r == AVERROR_EOF) {
            // Remembered so that windows continuing from here return an empty list without
            // reading; a seek clears it.
            cursorEOF = true;
            break;
        }
        if (r == AVERROR_INVALIDDATA) {
            // 255 unreadable packets in a row are skipped and the 256th fails the read; a good
            // packet restarts the count.
            if (++invalidReads > kMaxInvalidReads) return fail(AVERROR_INVALIDDATA);
            continue;
        }
        if (r < 0) return fail(r);
        invalidReads = 0;
        packets.fetch_add(1, std::memory_order_relaxed);
        const std::int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
        if (pkt->stream_index != stream || ts == AV_NOPTS_VALUE) {
            av_packet_unref(pkt);
            continue;
        }
        const double cueStart = secondsOf(ts);
        // A cue belongs to the window that holds its start, so adjoining windows do not return it
        // twice. This also drops the packets between the seek's landing point and the window.
        if (cueStart < start) {
            av_packet_unref(pkt);
            continue;
        }
        // A duration of 1500 at a time base of 1/1000 gives 1.5 s.
        const double length =
            pkt->duration > 0 ? static_cast<double>(pkt->duration) * av_q2d(tb) : kDefaultCueSeconds;
        std::optional<std::string> text = qx::captionCueText(codec, pkt->data, static_cast<std::size_t>(pkt->size),
                                                             (pkt->flags & AV_PKT_FLAG_CORRUPT) != 0);
        // Only after the text was extracted, as this releases the packet's data.
        av_packet_unref(pkt);
        std::optional<QXCaptionSubtitleCue> cue;
        if (text) cue.emplace(cueStart, cueStart + length, std::move(*text));
        // Even a packet without text ends the window here, because its time shows that the
        // window's end was reached.
        if (cueStart >= end) {
            hasLookahead = true;
            lookaheadStart = cueStart;
            lookaheadCue = std::move(cue);
        } else if (cue) {
            cues.push_back(std::move(*cue));
        }
    }

    // Packets come in file order, which need not be start order; cues with equal starts keep their
    // file order.
    std::stable_sort(cues.begin(), cues.end(),
                     [](const QXCaptionSubtitleCue& a, const QXCaptionSubtitleCue& b) { return a.start() < b.start(); });
    // Catches an abort that came after the loop's last test, so an aborted read does not return
    // cues.
    if (gate.aborted()) {
        cursorValid = false;
        return std::nullopt;
    }
    // Reached only on success: the next window continues from here if its start equals this end.
    cursorValid = true;
    cursorEnd = end;
    lastStart = start;
    lastDuration = duration;
    lastCues = cues;
    return cues;
}

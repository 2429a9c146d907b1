// The demux pump's start, stop, session reset, sleeps and the demux thread's
// body: it reads packets, tags them with the seek generation and routes them,
// marks the end of the input for the decode and audio threads, sleeps while
// paused or at the end of the file and backs off on read errors. Seeks, scrub
// prefetches and the read-time services join the loop at the marked places.
// The routing is in DemuxPumpRouting.cpp, the seek serving in
// DemuxPumpSeekServe.cpp, read errors and recovery events in
// DemuxPumpReadFaults.cpp, the prefetch policy's acts in DemuxPumpPrefetch.cpp.
#include "core/threads/DemuxPump.hpp"

#include "core/threads/VideoPipeline.hpp"
#include "demux/Demuxer.hpp"

#include "platform/Clock.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/NamedThread.hpp"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
}

#include <algorithm>
#include <chrono>

namespace qx {
namespace {
// The FLAC end check waits this long after the thread starts (the first
// pictures and sounds come first).
constexpr std::int64_t kFlacTailCheckDelayUs = 999999;
// Video packets in a row with equal presentation and decode times after
// which the stream's reordering is suspect (B-frames without composition offsets).
constexpr int kBrokenReorderStreak = 48;
// The first video packet of a generation is logged when its time lies here (µs).
constexpr std::int64_t kFirstPacketLogMinUs = 1, kFirstPacketLogMaxUs = 3000009;
}  // namespace

DemuxPump::DemuxPump(std::uint32_t logId, SharedSignals& signals, std::unique_ptr<Demuxer> demuxer)
    : logId_(logId), signals_(signals), services_(demuxer.get()), demuxer_(std::move(demuxer)) {}

DemuxPump::~DemuxPump() = default;

Demuxer& DemuxPump::demuxer() {
    owner_.check("DemuxPump::demuxer");
    return *demuxer_;
}

const Demuxer& DemuxPump::demuxer() const {
    owner_.check("DemuxPump::demuxer");
    return *demuxer_;
}

AVFormatContext* DemuxPump::formatContext() const {
    owner_.check("DemuxPump::formatContext");
    return demuxer_->formatContext();
}

void DemuxPump::resetForSession(Routing routing, std::vector<PacketPtr> preludeAudio) {
    routing_ = routing;
    audioIndexPub_.store(routing.audioIndex);
    audioActivePub_.store(routing.audioActive);
    pendingAudioTrack_.store(-2);
    audioActivationPending_.store(false);
    marks_ = RunMarks{};
    landingKeyArmed_ = landingTrimArmed_ = false;
    landingArmedGen_ = -1;
    lastDemuxedPos_.store(-1);
    endTruncationEvidence_.store(false);
    skipNotes_.store(0);
    preludeAudio_ = std::move(preludeAudio);
    atEof_.store(false);
    demuxedVideoPackets_.store(0);
    flacMd5UnneededGen_.store(-1);
}

void DemuxPump::start(SessionStart session) {
    if (!session.client || !session.video || !session.audioPackets || !session.audioOnly || !session.damage ||
        !session.subtitles || !session.audioLandingTrim)
        return;
    // The notices reach the client while the core that holds it lives (an
    // owner-less record, as in a test, posts none).
    notices_ = std::shared_ptr<DemuxPumpClient>(session.keepAlive, session.client);
    session_ = std::move(session);
    thread_ = std::thread([this] { run(); });
}

void DemuxPump::notify(std::function<void(DemuxPumpClient&)> notice) {
    if (notices_.expired()) return;
    platform::postToMain([client = notices_, notice = std::move(notice)] {
        if (auto c = client.lock()) notice(*c);
    });
}

void DemuxPump::stop() {
    if (thread_.joinable()) thread_.join();
    // The stop takes the demuxer back; the session's record goes with it.
    owner_.unbind();
    session_ = SessionStart{};
    notices_.reset();
}

void DemuxPump::armLandingCapture(std::int64_t generation, bool key, bool audioTrim) {
    owner_.check("DemuxPump::armLandingCapture");
    landingKeyArmed_ = key;
    landingTrimArmed_ = audioTrim;
    landingArmedGen_ = generation;
}

void DemuxPump::captureLanding(const AVPacket* pkt, std::int64_t seekGeneration, QXLandingTrimTargetUs& audioTrim) {
    owner_.check("DemuxPump::captureLanding");
    if (!landingKeyArmed_ && !landingTrimArmed_) return;
    const bool key = landingKeyArmed_, trim = landingTrimArmed_;
    // Only the first video packet after the seek is examined.
    landingKeyArmed_ = landingTrimArmed_ = false;
    if (seekGeneration != landingArmedGen_) return;
    if (!(pkt->flags & AV_PKT_FLAG_KEY) || pkt->pts == AV_NOPTS_VALUE) return;
    const AVFormatContext* ctx = demuxer_->formatContext();
    if (!ctx || pkt->stream_index < 0 || static_cast<unsigned>(pkt->stream_index) >= ctx->nb_streams) return;
    const AVRational tb = ctx->streams[pkt->stream_index]->time_base;
    if (tb.num <= 0 || tb.den <= 0) return;
    const std::int64_t us = av_rescale_q(pkt->pts, tb, AVRational{1, 1000000});
    if (key) landingKey_.set(us, landingArmedGen_);
    if (trim) audioTrim.set(us, landingArmedGen_);
}

void DemuxPump::setFlacTailCheck(std::optional<FlacStreamInfo> info) {
    owner_.check("DemuxPump::setFlacTailCheck");
    flacTail_ = std::move(info);
    flacTailWanted_.store(flacTail_.has_value());
}

void DemuxPump::runFlacTailCheck(std::int64_t openGeneration) {
    owner_.check("DemuxPump::runFlacTailCheck");
    if (!flacTail_) return;
    const std::uint64_t declared = flacTail_->totalSamples;
    // Without an answer nothing is proven and the decoder keeps verifying its MD5.
    std::optional<std::uint64_t> lastEndSample;
    std::uint64_t endSample = 0;
    if (demuxer_->flacLastFrameEndSample(flacTail_->raw.data(), flacTail_->raw.size(), &endSample))
        lastEndSample = endSample;
    const bool complete = lastEndSample.has_value();
    const bool proven = complete && *lastEndSample == declared;
    if (proven) flacMd5UnneededGen_.store(openGeneration);
    platform::log::debugCore(logId_, "[Audio] FLAC 尾帧核对：%s 末样本 %llu / 声明 %llu → %s",
                             complete ? "完整末帧" : "未找到完整末帧",
                             static_cast<unsigned long long>(lastEndSample.value_or(0)),
                             static_cast<unsigned long long>(declared), proven ? "停原生 MD5" : "保留原生 MD5");
}

void DemuxPump::postScrubHint(std::int64_t hintUs, std::int64_t holdUntilUs) {
    indexPrefetchHoverHoldUs_.store(holdUntilUs);
    demuxer_->deferIndexPrefetch();
    scrubHintUs_.store(hintUs);
    scrubHintPending_.store(true);
    wake();
}

void DemuxPump::wake() {
    platform::MutexLock lock(mtx_);
    playCv_.notifyAll();
    eofCv_.notifyAll();
}

void DemuxPump::wakeFromPause() {
    platform::MutexLock lock(mtx_);
    playCv_.notifyAll();
}

bool DemuxPump::waitForRequest(Wake wake) { return waitOn(playCv_, wake); }

bool DemuxPump::waitOn(platform::ConditionVariable& cv, Wake wake) {
    platform::UniqueMutexLock lock(mtx_);
    cv.wait(lock, [&] {
        if (!signals_.running.load() || mailbox_.valid()) return true;
        if (wake == Wake::requestOnly) return false;
        if (scrubHintPending_.load() && !signals_.decode.seekPending.load()) return true;
        return wake == Wake::unpauseRequestOrHint && !signals_.paused.load();
    });
    return signals_.running.load();
}

bool DemuxPump::backOffWait(std::int64_t timeoutMs) {
    platform::UniqueMutexLock lock(mtx_);
    // Seeks and hints notify playCv_ under mtx_ after they posted.
    readBackOffs_.fetch_add(1);
    const bool cutShort =
        playCv_.waitFor(lock, std::chrono::milliseconds(std::max<std::int64_t>(timeoutMs, 0)), [&] {
            return demuxBackOffEnds(!signals_.running.load(), mailbox_.valid(), scrubHintPending_.load());
        });
    if (cutShort) readBackOffsCutShort_.fetch_add(1);
    return signals_.running.load();
}

void DemuxPump::run() {
    // The session start handed the demuxer over: this thread is its only reader until the stop.
    owner_.bindToCurrentThread();
    const auto keepAlive = std::move(session_.keepAlive);
    const std::int64_t openGeneration = session_.openGeneration;
    // The reader the pictures and sounds wait for runs in the highest class.
    platform::thread::applyQos(platform::Qos::userInteractive);
    PacketPtr pkt(av_packet_alloc());
    if (!pkt) return;
    std::int64_t c = signals_.seekGeneration.load();
    for (auto& overflow : preludeAudio_) {
        TaggedPacket record = TaggedPacket::media(std::move(overflow), c);
        if (!session_.audioPackets->push(record)) break;
    }
    preludeAudio_.clear();
    // Besides the video: the session's audio and the active subtitle stream.
    streamDiscardDirty_.store(false);
    applyStreamDiscard();

    DemuxReadErrors readErrors;
    bool eofMarkerSent = false, eofLogged = false;
    DemuxPrefetchState prefetch;
    bool flacTailWanted = flacTail_.has_value();
    const std::int64_t flacTailDeadlineUs = platform::clock::uptimeMicros() + kFlacTailCheckDelayUs;
    while (signals_.running.load()) {
        if (streamDiscardDirty_.exchange(false)) applyStreamDiscard();
        if (mailbox_.valid()) {
            QXSeekRequestMailbox::Request served;
            if (serveSeekRequest(c, served)) {
                eofMarkerSent = false;
                // A served seek starts the neighbourhood or the sequential prefetch.
                prefetchAfterSeek(prefetch, served.targetUs, served.forward, served.requestWallUs);
            }
            continue;
        }
        serviceScrubHint(prefetch);
        serviceKeepAlive(prefetch);
        if (flacTailWanted && platform::clock::uptimeMicros() > flacTailDeadlineUs) {
            flacTailWanted = false;
            runFlacTailCheck(openGeneration);
        }
        if (signals_.paused.load() && !signals_.decode.seekPending.load() && !scrubHintPending_.load()) {
            waitOn(playCv_, Wake::unpauseRequestOrHint);
            continue;
        }
        if (c != signals_.seekGeneration.load()) {
            // A seek was requested and its request is not posted yet.
            waitOn(playCv_, Wake::requestOnly);
            continue;
        }
        serviceIndexPrefetch(prefetch);
        if (serviceReadThrottle(prefetch)) continue;
        const int r = demuxer_->readPacket(pkt.get());
        if (!signals_.running.load()) {
            av_packet_unref(pkt.get());
            break;
        }
        if (mailbox_.valid() || c != signals_.seekGeneration.load()) {
            av_packet_unref(pkt.get());  // read for a position a seek has left
            continue;
        }
        if (r == 0) {
            drainRecoveryEvents();
            if (!eofLogged) {
                eofLogged = true;
                platform::log::debugCore(logId_, "[Core] demux EOF 到达");
            }
            atEof_.store(true);
            if (demuxer_->truncationEvidence()) endTruncationEvidence_.store(true);
            if (routing_.audioActive && !eofMarkerSent) {
                eofMarkerSent = true;
                session_.audioPackets->push(TaggedPacket::endOfStream(c));
            }
            session_.video->wake();
            if (flacTailWanted) {
                flacTailWanted = false;
                runFlacTailCheck(openGeneration);
            }
            // Until a seek (which will notify eofCv_) or the stop.
            waitOn(eofCv_, Wake::requestOrHint);
            continue;
        }
        if (r < 0) {
            // Aborted reads come back at once (the next test of the running
            // flag ends the loop); damage the demuxer stepped over is noted and read past.
            const bool content = r != AVERROR_EXIT && demuxer_->lastReadErrorIsContent(r);
            const std::int64_t skipPos = demuxer_->failedReadConsumed() ? demuxer_->failedReadEnd() : -1;
            const DemuxReadErrorVerdict verdict = readErrors.onReadError(r, content, skipPos);
            applyReadErrorVerdict(verdict, r);
            if (verdict.action == DemuxReadErrorVerdict::Action::backOff) backOffWait(verdict.waitMs);
            continue;
        }
        drainRecoveryEvents();
        servicePacketPrefetch(prefetch, pkt.get());
        routePacket(pkt.get(), c);
        av_packet_unref(pkt.get());
        readErrors.onPacket();
    }
}

void DemuxPump::noteVideoPacketMarks(const AVPacket* pkt, std::int64_t seekGeneration) {
    if (marks_.firstPacketLoggedGen != seekGeneration && pkt->pts != AV_NOPTS_VALUE) {
        marks_.firstPacketLoggedGen = seekGeneration;
        const AVStream* st = demuxer_->formatContext()->streams[pkt->stream_index];
        const std::int64_t us = av_rescale_q(pkt->pts, st->time_base, AVRational{1, 1000000});
        if (us >= kFirstPacketLogMinUs && us <= kFirstPacketLogMaxUs)
            platform::log::debugCore(logId_, "[Demux] 首包 pts=%.2fs", static_cast<double>(us) / 1e6);
    }
    if (marks_.reorderDecided) return;
    const AVCodecParameters* par = demuxer_->formatContext()->streams[pkt->stream_index]->codecpar;
    if (session_.timesRestamped || !brokenReorderPossible(demuxer_->formatName(), par->codec_id)) {
        marks_.reorderDecided = true;  // equal times are no evidence here
        return;
    }
    if (pkt->pts == AV_NOPTS_VALUE || pkt->dts == AV_NOPTS_VALUE) return;
    if (pkt->pts != pkt->dts) {
        marks_.reorderDecided = true;  // composition offsets exist: the order is sound
        marks_.reorderProbePacket.clear();
        return;
    }
    if (marks_.reorderProbePacket.empty() && (pkt->flags & AV_PKT_FLAG_KEY) && pkt->data && pkt->size > 0)
        marks_.reorderProbePacket.assign(pkt->data, pkt->data + pkt->size);
    // The probe decodes a key packet: the suspicion waits for one.
    if (++marks_.reorderStreak < kBrokenReorderStreak || marks_.reorderProbePacket.empty()) return;
    marks_.reorderDecided = true;
    marks_.reorderSuspected = true;
    platform::log::debugCore(logId_, "[Core] %d 个视频包 PTS 与 DTS 相同, 重排可疑", marks_.reorderStreak);
    // The probe tells a broken reorder from a legitimate one off this thread.
    ReorderProbeInput input;
    input.packet = std::move(marks_.reorderProbePacket);
    marks_.reorderProbePacket.clear();
    input.codecId = par->codec_id;
    if (par->extradata && par->extradata_size > 0)
        input.extradata.assign(par->extradata, par->extradata + par->extradata_size);
    notify([open = session_.openGeneration, input = std::move(input)](DemuxPumpClient& client) mutable {
        client.brokenReorderSuspected(open, std::move(input));
    });
}

}  // namespace qx

// The session's demux thread: the only reader of the demuxer while a session
// runs. It reads packets, tags them with the seek generation and queues them
// for the decode and audio threads, marks the end of the input for both,
// sleeps while paused or at the end of the file and backs off on read errors.
// Seeks, scrub prefetches and the content repairs' read-time services join
// the loop at the marked places.
#include "core/session/PlayerCoreInner.hpp"

#include "platform/Clock.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/NamedThread.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <chrono>

namespace qx {
namespace {
// The FLAC end check waits this long after the thread starts (the first
// pictures and sounds come first).
constexpr std::int64_t kFlacTailCheckDelayUs = 999999;
}  // namespace

void PlayerCoreInner::drainDemuxRecoveryEvents() {
    if (!demuxer_->recoveryEventsPending()) return;
    const std::vector<RecoveryEvent> events = demuxer_->takeRecoveryEvents();
    const std::int64_t open = openGeneration();
    for (const RecoveryEvent& e : events) {
        // A repair that found more of the file lengthens the duration shown
        // (on the main thread, for the same open, by more than half a second).
        if (e.durationUs > 0)
            platform::postToMain([weak = weak_from_this(), open, seconds = static_cast<double>(e.durationUs) / 1e6] {
                auto self = weak.lock();
                if (!self || !self->generationCurrent(open) || seconds <= self->duration_ + 0.5) return;
                self->duration_ = seconds;
                self->notifyPosition();
            });
        // The text comes from the file's analysis: an argument, never a format.
        resilientLog("容器恢复：" + e.text);
        if (e.fromUs >= 0 && e.fromUs < e.untilUs) {
            resilientNoteTrack(0, 2, 1, e.fromUs, e.untilUs);
            if (demuxAudioActive_) resilientNoteTrack(1, 2, 1, e.fromUs, e.untilUs);
        }
    }
    drainedRecoveryEvents_.fetch_add(static_cast<std::int64_t>(events.size()));
}

void PlayerCoreInner::runFlacTailCheck(std::int64_t openGeneration) {
    if (!flacTailProofWanted_ || !flacStreamInfo_) return;
    // The demuxer's end-sample scan of the file's last complete frame (from the
    // 34-byte STREAMINFO); without an answer nothing is proven and the decoder
    // keeps verifying its MD5.
    std::optional<std::uint64_t> lastEndSample;
    std::uint64_t endSample = 0;
    if (demuxer_->flacLastFrameEndSample(flacStreamInfo_->raw.data(), flacStreamInfo_->raw.size(), &endSample))
        lastEndSample = endSample;
    const bool complete = lastEndSample.has_value();
    const bool proven = complete && *lastEndSample == flacDeclaredTotal_;
    if (proven) flacMd5UnneededGen_.store(openGeneration);
    platform::log::debugCore(qxLogId_, "[Audio] FLAC 尾帧核对：%s 末样本 %llu / 声明 %llu → %s",
                             complete ? "完整末帧" : "未找到完整末帧",
                             static_cast<unsigned long long>(lastEndSample.value_or(0)),
                             static_cast<unsigned long long>(flacDeclaredTotal_), proven ? "停原生 MD5" : "保留原生 MD5");
}

bool PlayerCoreInner::demuxBackOffWait(std::int64_t timeoutMs) {
    std::unique_lock lock(stateMtx_);
    // Seeks and hints notify playCv_ under stateMtx_ after they posted.
    playCv_.wait_for(lock, std::chrono::milliseconds(std::max<std::int64_t>(timeoutMs, 0)), [&] {
        return demuxBackOffEnds(!signals_.running.load(), seekMailbox_.valid(), scrubHintPending_.load());
    });
    return signals_.running.load();
}

void PlayerCoreInner::demuxLoop(std::int64_t openGeneration) {
    // The session start handed the demuxer over: this thread is its only reader until the stop.
    demuxOwner_.bindToCurrentThread();
    // The reader the pictures and sounds wait for runs in the highest class.
    platform::thread::applyQos(platform::Qos::userInteractive);
    PacketPtr pkt(av_packet_alloc());
    if (!pkt) return;
    std::int64_t c = signals_.seekGeneration.load();
    for (auto& overflow : demuxPreludeAudio_) {
        TaggedPacket record = TaggedPacket::media(std::move(overflow), c);
        if (!audio_.packets().push(record)) break;
    }
    demuxPreludeAudio_.clear();
    // Besides the video: the session's audio and the active subtitle stream.
    bool subtitleActive = false;
    {
        platform::MutexLock lock(subSwitchMtx_);
        subtitleActive = subtitle_.active;
    }
    demuxer_->applyStreamDiscard(demuxAudioActive_ ? demuxAudioIndex_ : -1, subtitleActive ? demuxSubtitleIndex_ : -1);

    DemuxReadErrors readErrors;
    bool eofMarkerSent = false, eofLogged = false;
    DemuxPrefetchState prefetch;
    bool flacTailWanted = flacTailProofWanted_;
    const std::int64_t flacTailDeadlineUs = platform::clock::uptimeMicros() + kFlacTailCheckDelayUs;
    while (signals_.running.load()) {
        if (seekMailbox_.valid()) {
            QXSeekRequestMailbox::Request served;
            if (serveSeekRequest(openGeneration, c, &served)) {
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
            demuxWaitForRequest(playCv_, DemuxWake::unpauseRequestOrHint);
            continue;
        }
        if (c != signals_.seekGeneration.load()) {
            // A seek was requested and its request is not posted yet.
            demuxWaitForRequest(playCv_, DemuxWake::requestOnly);
            continue;
        }
        serviceIndexPrefetch(prefetch, openGeneration);
        if (serviceReadThrottle(prefetch)) continue;
        const int r = demuxer_->readPacket(pkt.get());
        if (!signals_.running.load()) {
            av_packet_unref(pkt.get());
            break;
        }
        if (seekMailbox_.valid() || c != signals_.seekGeneration.load()) {
            av_packet_unref(pkt.get());  // read for a position a seek has left
            continue;
        }
        if (r == 0) {
            drainDemuxRecoveryEvents();
            if (!eofLogged) {
                eofLogged = true;
                platform::log::debugCore(qxLogId_, "[Core] demux EOF 到达");
            }
            demuxAtEof_.store(true);
            if (demuxAudioActive_ && !eofMarkerSent) {
                eofMarkerSent = true;
                audio_.packets().push(TaggedPacket::endOfStream(c));
            }
            wakeDecodeThread();
            if (flacTailWanted) {
                flacTailWanted = false;
                runFlacTailCheck(openGeneration);
            }
            // Until a seek (which will notify eofCv_) or the stop.
            demuxWaitForRequest(eofCv_, DemuxWake::requestOrHint);
            continue;
        }
        if (r < 0) {
            // Aborted reads come back at once (the next test of signals_.running ends
            // the loop); damage the demuxer stepped over is noted and read past.
            const bool content = r != AVERROR_EXIT && demuxer_->lastReadErrorIsContent(r);
            const std::int64_t skipPos = demuxer_->failedReadConsumed() ? demuxer_->failedReadEnd() : -1;
            const DemuxReadErrorVerdict verdict = readErrors.onReadError(r, content, skipPos);
            applyReadErrorVerdict(verdict, r, openGeneration);
            if (verdict.action == DemuxReadErrorVerdict::Action::backOff) demuxBackOffWait(verdict.waitMs);
            continue;
        }
        drainDemuxRecoveryEvents();
        servicePacketPrefetch(prefetch, pkt.get());
        routeDemuxedPacket(pkt.get(), c);
        av_packet_unref(pkt.get());
        readErrors.onPacket();
    }
}

}  // namespace qx

// qx::AudioPipeline: the session's audio side as one component. It owns the
// audio packet queue, the audio decoder, the seek's flush request and trim
// targets, the expected continuation, the values the audio thread shares with
// the video side, and the audio thread itself, which runs the audio loop
// (AudioThread.hpp, AudioThread.cpp) over them.
//
// Threads: built and reset on the main thread or by a session start (under
// the core's lifecycle lock, before any pipeline thread exists). The decoder
// belongs to the open queue while a preparation builds it, then to the audio
// thread from `start` until `stop` joins it (checked by owner()). The packet
// queue is the demux thread's way in (it pushes, the audio thread pops; seeks
// and stops drain it on the main thread); the flush request and the targets
// are atomics or locked records, written by seeks (main thread) and the demux
// thread's landing capture, consumed by the audio thread. The audio output
// is made once, on first need by whichever thread needs it, and kept for the
// core's life; outputMtx_ (a leaf) guards the handle, rateMtx_ (a leaf) the
// rate last asked of it, held while it is asked.
#pragma once

#include "core/clock/MediaClock.hpp"
#include "core/queues/BoundedQueue.hpp"
#include "core/queues/QueueRecords.hpp"
#include "core/queues/SeekTargets.hpp"
#include "core/threads/AudioThread.hpp"
#include "core/threads/CoreComponents.hpp"
#include "core/threads/SharedSignals.hpp"
#include "core/threads/ThreadOwner.hpp"
#include "platform/ThreadSafety.hpp"

extern "C" {
#include <libavutil/rational.h>
}

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace qx {

class AudioPipeline {
public:
    AudioPipeline(std::uint32_t logId, SharedSignals& signals, MediaClock& clock, std::size_t initialPacketCapacity);
    AudioPipeline(const AudioPipeline&) = delete;
    AudioPipeline& operator=(const AudioPipeline&) = delete;

    // What one session's audio thread plays.
    struct SessionStart {
        std::shared_ptr<CoreAudioOutput> output;
        bool audioActive = true;  // the session plays this stream (the thread runs only then)
        int streamIndex = -1;
        AVRational timeBase{1, 1000000};
        bool mpegTs = false;
        // Both outlive the thread (keepAlive holds their owner).
        AudioReadingSide* reading = nullptr;
        AudioLoopClient* client = nullptr;
        std::shared_ptr<void> keepAlive;  // held by the thread for its whole run
    };

    // Session start (before the threads exist): no flush, target, counter or
    // shared value of an earlier session stays.
    void resetForSession();
    // Session start: resets the output and starts the audio thread, which
    // takes the decoder over. Needs a decoder, an output, the reading side
    // and the client (the thread does not start without).
    void start(SessionStart session);
    // Once the running flag fell and the queue is closed: joins the thread
    // and takes the decoder back.
    void stop();
    bool threadRunning() const { return thread_.joinable(); }

    // --- the decoder (open queue while preparing; the audio thread while the session runs) ---
    // Each entry checks the audio thread's hold while it runs.
    void adoptDecoder(std::unique_ptr<CoreAudioDecoder> decoder) {
        owner_.check("AudioPipeline::adoptDecoder");
        decoder_ = std::move(decoder);
    }
    CoreAudioDecoder* decoder() const {
        owner_.check("AudioPipeline::decoder");
        return decoder_.get();
    }
    void releaseDecoder() {
        owner_.check("AudioPipeline::releaseDecoder");
        decoder_.reset();
    }
    void shutdownDecoder() {
        owner_.check("AudioPipeline::shutdownDecoder");
        if (decoder_) decoder_->shutdown();
    }

    // --- the way in and the seek's requests -----------------------------------------------
    BoundedQueue<TaggedPacket>& packets() { return packets_; }
    const BoundedQueue<TaggedPacket>& packets() const { return packets_; }
    // A seek asks the audio thread to flush its decoder and timeline.
    void requestFlush() { flushPending_.store(true); }
    bool flushPending() const { return flushPending_.load(); }
    // The audio trim target of the session start or the last seek (consumed by the audio thread).
    QXConsumableSeekTargetUs& trimTarget() { return trimTarget_; }
    bool trimPending() const { return trimTarget_.pending(); }
    std::int64_t trimTargetUs() const { return trimTarget_.peek().us; }
    // Where the audio of a coarse seek starts (the demux thread's landing capture writes it).
    QXLandingTrimTargetUs& landingTrim() { return landingTrim_; }
    // The expected continuation of the audio timeline (-1 unknown).
    void setNextPtsUs(std::int64_t us) { nextPtsUs_.store(us); }
    std::int64_t nextPtsUs() const { return nextPtsUs_.load(); }
    // Packets decoded in this session (any thread).
    std::int64_t decodedPackets() const { return decodedPackets_.load(); }
    // Clean PCM frames, the recovery request, the rebuild request and the timeline offset (atomics).
    AudioThreadShared& shared() { return shared_; }

    // --- the audio output (any thread) ----------------------------------------------------
    // The output when one was made (never makes one).
    std::shared_ptr<CoreAudioOutput> output() const EXCLUDES(outputMtx_);
    // The output, made by make when there is none yet; made is set when this
    // call made it (its caller sets it up; make may return null).
    std::shared_ptr<CoreAudioOutput> ensureOutput(const std::function<std::shared_ptr<CoreAudioOutput>()>& make,
                                                  bool* made) EXCLUDES(outputMtx_);
    // Asks the output for rate unless it was asked for it last (a new output plays at 1).
    void syncOutputRate(CoreAudioOutput& output, double rate) EXCLUDES(rateMtx_);

    // Tests: the audio thread's hold on the decoder.
    const ThreadOwner& ownerForTesting() const { return owner_; }
    // Tests: runs the audio loop on the calling thread until the running flag
    // falls or the packet queue is closed and empty (the output is not reset;
    // the session's output, reading side and client are needed).
    void runLoopForTesting(SessionStart session);

private:
    // The audio loop (AudioThread.cpp) reads this pipeline's state directly.
    friend class AudioLoop;
    void run(SessionStart session);
    // The loop's body (AudioThread.cpp): returns when the running flag falls
    // or the packet queue is closed and empty.
    void runAudioLoop(SessionStart& session);

    const std::uint32_t logId_;
    SharedSignals& signals_;
    MediaClock& clock_;
    BoundedQueue<TaggedPacket> packets_;
    std::unique_ptr<CoreAudioDecoder> decoder_;
    std::atomic<bool> flushPending_{false};
    QXConsumableSeekTargetUs trimTarget_;
    QXLandingTrimTargetUs landingTrim_;
    std::atomic<std::int64_t> nextPtsUs_{0};
    std::atomic<std::int64_t> decodedPackets_{0};
    AudioThreadShared shared_;
    ThreadOwner owner_{"the audio thread"};
    std::thread thread_;
    mutable platform::Mutex outputMtx_;
    std::shared_ptr<CoreAudioOutput> output_ GUARDED_BY(outputMtx_);
    platform::Mutex rateMtx_;
    double outputRate_ GUARDED_BY(rateMtx_) = 1.0;
};

}  // namespace qx

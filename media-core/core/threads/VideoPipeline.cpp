// The video pipeline's start, stop, session reset, frame budget and the
// decode thread's body: the decode loop (DecodeThread.cpp) routing its
// pictures into the frame queue (FrameRouting.cpp).
#include "core/threads/VideoPipeline.hpp"

#include "core/policies/DecoderChoice.hpp"
#include "core/queues/FrameQueueBudget.hpp"

#include "platform/Env.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/MainThreadCheck.hpp"

namespace qx {

VideoPipeline::VideoPipeline(std::uint32_t logId, SharedSignals& signals, std::size_t initialPacketCapacity,
                             std::size_t initialFrameCapacity)
    : logId_(logId), signals_(signals), packets_(initialPacketCapacity), frames_(initialFrameCapacity) {}

// Runs on whichever thread lets the core go last: no joins.
VideoPipeline::~VideoPipeline() { releaseFrameQueueBudget(frameBudgetClaimBytes_); }

// Plain fields such as readback_ and warmUpMarked_ are written here without a lock, so no decode
// thread may be running. start() builds on the result: it fills in the fresh readback_ and reads
// the dry-run setting back from lane_, so the reset has to come first.
void VideoPipeline::resetForSession(bool dryRun) {
    decodedFrames_.store(0);
    warmUpMarked_ = false;
    lane_.resetForSession(dryRun);
    readback_ = GopReadbackState{};
    videoEpochChanges_ = 0;
    videoEpochOffsetUs_ = 0;
    readbackStarts_.store(0);
    readbackCommits_.store(0);
    readbackAborts_.store(0);
    readbackMirrored_.store(0);
    lastReadbackAbort_.store(nullptr);
    rebuildMemory_.clear();
    // With -1 as the mark, even a failure in seek generation 0 differs from the last reported one.
    doviReportedGen_ = -1;
    laneSwitches_.store(0);
    laneReturns_.store(0);
    rebuilds_.store(0);
    candidateRejected_.store(false);
    baseQos_ = decodeQosFromSetting(platform::env::value("QX_SW_QOS"));
}

// Everything the decode thread will read from members is stored before the thread is created.
// Thread creation orders those plain writes before the thread's first read, so they need no lock;
// storing one after it would be a data race.
void VideoPipeline::start(SessionStart session) {
    // Without a decoder or the end-of-file flag no thread is started and no member changes; a
    // later stop() then finds nothing to join.
    if (!decoder_ || !session.demuxAtEof) return;
    components_ = std::move(session.components);
    codecPar_ = std::move(session.codecPar);
    rgbMatrix_ = session.rgbMatrix;
    previewMode_ = session.previewMode;
    events_ = session.events;
    reports_ = session.reports;
    // The aliasing constructor yields a pointer to events_ that shares keepAlive's ownership. The
    // weak copy therefore expires together with keepAlive's object, and posted blocks can test it
    // without prolonging that object's life.
    if (events_) eventsWeak_ = std::shared_ptr<DecoderEventsClient>(session.keepAlive, events_);
    timeBase_ = session.timeBase;
    readback_.container = session.readbackContainer;
    readback_.originTicks = session.readbackOriginTicks;
    readback_.captureView = std::move(session.captureSourceView);
    PacketRepair::Setup repair = session.repair;
    repair.dryRun = lane_.dryRun();
    repair_.resetForSession(
        repair,
        [this](const std::string& line) {
            if (reports_) reports_->resilienceLog(line);
        },
        logId_);
    epochSource_ = std::move(session.timelineEpoch);
    replacementScan_ = std::move(session.replacementScan);
    // The fields not taken above travel with the session into the thread, which becomes their
    // owner.
    thread_ = std::thread([this, session = std::move(session)]() mutable { run(std::move(session)); });
}

// The join comes before any clearing, because the running loop reads these members unlocked. It
// blocks until the loop returns.
void VideoPipeline::stop() {
    if (thread_.joinable()) thread_.join();
    // The stop takes the decoder back.
    owner_.unbind();
    events_ = nullptr;
    reports_ = nullptr;
    eventsWeak_.reset();
    components_.reset();
    codecPar_.reset();
    // Dropping the callable also releases whatever it captured from the open file.
    readback_.captureView = nullptr;
}

bool VideoPipeline::sizeFramesWithinBudget(int wanted, std::int64_t bytesPerFrame, int minimum) {
    const int granted = claimFrameQueueBudget(wanted, bytesPerFrame, minimum, frameBudgetClaimBytes_, logId_);
    // False means the capacity already fits, not that the claim failed: with a capacity of 6, a
    // request for 8 that is granted 6 returns false.
    if (static_cast<std::size_t>(granted) == frames_.capacity()) return false;
    frames_.setCapacity(static_cast<std::size_t>(granted));
    return true;
}

void VideoPipeline::releaseFrameBudget() { releaseFrameQueueBudget(frameBudgetClaimBytes_); }

FramePresenter& VideoPipeline::presenter(const std::shared_ptr<CoreRenderer>& renderer, std::int64_t openGeneration) {
    platform::checkOnMainThread("VideoPipeline::presenter");
    // The renderer counts only on the call that creates the presenter; later calls keep the one
    // made then.
    if (!presenter_) presenter_ = std::make_unique<FramePresenter>(renderer);
    if (presenterOpenGeneration_ != openGeneration) {
        presenterOpenGeneration_ = openGeneration;
        presenter_->resetForSession();
    }
    return *presenter_;
}

void VideoPipeline::publishDecoder() {
    backend_.store(decoder_ ? static_cast<int>(decoder_->decodingBackend()) : -1, std::memory_order_release);
    // The name is fetched before the lock, so the mutex covers just the move. Backend and name are
    // published one after the other, and a reader may briefly see the new backend with the old
    // name.
    std::string name = decoder_ ? decoder_->decoderName() : std::string();
    platform::MutexLock lock(nameMtx_);
    decoderName_ = std::move(name);
}

void VideoPipeline::announceDecoderChange() {
    publishDecoder();
    // Read now rather than in the block, so the client can tell a replacement from an open that
    // has since ended.
    const std::int64_t open = signals_.openGeneration.load();
    platform::postToMain([weak = eventsWeak_, open] {
        if (auto client = weak.lock()) client->decoderReplaced(open);
    });
}

std::string VideoPipeline::decoderName() const {
    platform::MutexLock lock(nameMtx_);
    return decoderName_;
}

void VideoPipeline::wake() {
    { platform::MutexLock lock(mtx_); }
    // Having passed through the mutex first, the signal cannot fall between the loop's test of its
    // condition and its wait, where it would be lost.
    cv_.notifyAll();
}

void VideoPipeline::run(SessionStart session) {
    // This thread is the decoder's only user until the stop.
    owner_.bindToCurrentThread();
    const auto keepAlive = std::move(session.keepAlive);
    // The attempts reach the client while the core that holds it lives (none without one).
    std::weak_ptr<QueuedPictureClient> pictures;
    if (session.pictures) pictures = std::shared_ptr<QueuedPictureClient>(keepAlive, session.pictures);
    {
        // Stored under the mutex because the overload without arguments reads it from other
        // threads.
        platform::MutexLock lock(mtx_);
        pictures_ = pictures;
    }
    FrameRoutingEnv routing{signals_.running,
                            frames_,
                            0,
                            std::move(session.interpolation),
                            [this, &pictures] {
                                decodedFrames_.fetch_add(1);
                                // The hardware decoder has now been set up for streams like this one.
                                if (!warmUpMarked_ && decoder_ && decoder_->isHardwareDecoding()) {
                                    warmUpMarked_ = true;
                                    markStreamSignatureKnown(warmUpKey_);
                                }
                                // Uses run()'s own weak pointer, which outlives the loop, so no
                                // lock is taken per picture.
                                wakeMainForQueuedPicture(pictures);
                            },
                            session.interpolationResetPending,
                            &signals_.seekGeneration};
    // interpolationResetPending was copied into routing above, so moving it here leaves both
    // holders with a working callable.
    DecodeRun decodeRun{session.timeBase, session.demuxAtEof, std::move(routing),
                        std::move(session.interpolationResetPending), std::move(session.applyInterpolationReset),
                        std::move(session.interpolationStreamEnded)};
    decodeRun.restampIntervalUs = session.restampIntervalUs;
    runDecodeLoop(decodeRun);
}

void VideoPipeline::wakeMainForQueuedPicture() {
    std::weak_ptr<QueuedPictureClient> client;
    {
        platform::MutexLock lock(mtx_);
        // Copied out so that posting happens without the mutex held.
        client = pictures_;
    }
    wakeMainForQueuedPicture(client);
}

void VideoPipeline::wakeMainForQueuedPicture(const std::weak_ptr<QueuedPictureClient>& client) {
    // Tested before a queued flag is raised: a block that finds no client returns without lowering
    // it.
    if (client.expired()) return;
    if (signals_.decode.firstFramePending.load()) {
        // Collapses a burst into one post: if three pictures are queued before the main thread
        // gets to run, the first exchange returns false and posts, the next two return true and
        // leave.
        if (firstFrameWakeQueued_.exchange(true)) return;
        platform::postToMain([this, client] {
            // The pipeline lives as long as the core that holds the client.
            auto c = client.lock();
            if (!c) return;
            // Lowered before the attempt, so a picture queued while it runs can post another one.
            firstFrameWakeQueued_.store(false);
            c->tryPresentFirstFrame();
        });
    } else if (signals_.decode.seekFramePending.load()) {
        // The seek has its own flag, so a first-picture attempt still waiting does not hold back a
        // seek's.
        if (seekFrameWakeQueued_.exchange(true)) return;
        platform::postToMain([this, client] {
            auto c = client.lock();
            // Without the client the pipeline may be gone too, so no member is touched before this
            // test.
            if (!c) return;
            seekFrameWakeQueued_.store(false);
            c->tryPresentSeekFrame();
        });
    }
}

}  // namespace qx

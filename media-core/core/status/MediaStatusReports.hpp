// qx::MediaStatusReports: the media status role's published side, where the
// session's threads report what the timeline and the resilience log show:
// damage spans and damaged video packets go into the damage evidence, lines
// into its log, and the request for a reopen on another video track is
// answered from atomics and the demuxer's thread-safe lookup. The main
// thread's part is handed over by posting to the receiver: at most one damage
// notice on its way at a time (the rest join it), and the reopen.
//
// Threads: every entry runs on any thread (the decode thread through
// DecodeReports, the session start on the open queue, the main thread). The
// receiver is bound once on the main thread before the first open; the video
// stream an alternate would replace is published by the session start before
// the session's threads exist. The receiver's methods run on the main thread.
#pragma once

#include "core/status/DamageEvidence.hpp"
#include "core/status/DecodeReports.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qx {

class MediaStatusReports final : public DecodeReports {
public:
    // What the reports hand the main thread (main thread, each for its open).
    class Receiver {
    public:
        // A damage notice is due (openGeneration -1: deliver at once, whatever the open).
        virtual void damageNoticeDue(std::int64_t openGeneration) = 0;
        // The video stream failedStream proved undecodable and alternate can stand in for it.
        virtual void alternateVideoTrackFound(std::int64_t openGeneration, int failedStream, int alternate) = 0;

    protected:
        ~Receiver() = default;
    };

    // What the reports work on; each outlives them. The session's signals
    // they read: the open generation (raised by every open and stop), whether
    // the session asked for a reopen on another video track and whether the
    // pending answer was logged (SharedSignals). alternateVideoStream asks the
    // demuxer for another video stream than the given one (any thread; -1
    // none, -2 not known yet).
    struct Links {
        std::uint32_t logId = 0;
        DamageEvidence* damage = nullptr;
        const std::atomic<std::int64_t>* openGeneration = nullptr;
        std::atomic<bool>* alternateRequested = nullptr;
        std::atomic<bool>* alternatePendingLogged = nullptr;
        std::function<int(int stream)> alternateVideoStream;
    };
    explicit MediaStatusReports(Links links) : links_(std::move(links)) {}
    MediaStatusReports(const MediaStatusReports&) = delete;
    MediaStatusReports& operator=(const MediaStatusReports&) = delete;

    // Main thread, once, before the first open.
    void bindReceiver(std::weak_ptr<Receiver> receiver) { receiver_ = std::move(receiver); }
    // Session start (before the session's threads exist): the video stream an
    // alternate would replace (-1: none, or an attached picture).
    void setAlternateCandidateStream(int stream) { altVideoStream_.store(stream); }

    // --- DecodeReports (any thread) ---
    void resilienceLog(const std::string& line) override;
    void noteVideoDamage(std::int64_t fromUs, std::int64_t untilUs) override;
    void noteDamagedVideoPacket(const DamagedVideoPacket& packet) override;
    bool requestAlternateVideoTrack(const std::string& reason, bool* pending) override;

    // Any thread: records a span and asks for a damage notice when it changed the evidence.
    void noteTrack(std::uint8_t track, std::uint8_t cls, std::uint8_t confidence, std::int64_t fromUs,
                   std::int64_t untilUs);
    // Any thread: asks for a damage notice for the current open (one on its way absorbs the rest).
    void scheduleDamageNotice();
    // Session start: the new session's (empty) damage is announced at once.
    void announceDamageNow();
    // Main thread, the receiver: the notice on its way was delivered or dropped; the next request posts again.
    void damageNoticeHandled() { damageNoticeQueued_.store(false); }

private:
    void post(std::function<void(Receiver&)> fn);

    const Links links_;
    std::weak_ptr<Receiver> receiver_;
    std::atomic<int> altVideoStream_{-1};
    std::atomic<bool> damageNoticeQueued_{false};
};

}  // namespace qx

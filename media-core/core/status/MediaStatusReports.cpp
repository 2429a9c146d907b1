/*
 * Carries reports from the calling thread to the receiver on the main thread. Damage goes into the
 * shared evidence first, and only a change there asks for a notice; an atomic flag lets one queued
 * notice stand for later requests until the receiver clears it. A track request claims a shared
 * flag, asks the lookup for another stream and posts the reopen.
 */
#include "core/status/MediaStatusReports.hpp"

#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"

namespace qx {
namespace {

// The demuxer's answer while it reopens its input in place.
constexpr int kAlternateNotYetKnown = -2;

}  // namespace

void MediaStatusReports::post(std::function<void(Receiver&)> fn) {
    // The task holds a weak reference, so waiting in the queue does not keep the receiver alive;
    // if it is gone by then, the report is dropped.
    platform::postToMain([weak = receiver_, fn = std::move(fn)] {
        if (auto receiver = weak.lock()) fn(*receiver);
    });
}

void MediaStatusReports::resilienceLog(const std::string& line) { links_.damage->writeLog(links_.logId, line); }

void MediaStatusReports::noteTrack(std::uint8_t track, std::uint8_t cls, std::uint8_t confidence,
                                   std::int64_t fromUs, std::int64_t untilUs) {
    if (links_.damage->note(track, cls, confidence, fromUs, untilUs)) scheduleDamageNotice();
}

void MediaStatusReports::noteVideoDamage(std::int64_t fromUs, std::int64_t untilUs) {
    noteTrack(damage::kVideoTrack, damage::kDamaged, damage::kEstablished, fromUs, untilUs);
}

void MediaStatusReports::noteDamagedVideoPacket(const DamagedVideoPacket& packet) {
    if (links_.damage->noteDamagedVideoPacket(links_.logId, packet)) scheduleDamageNotice();
}

void MediaStatusReports::scheduleDamageNotice() {
    // Test and claim are one atomic step, so of two threads arriving together only one posts.
    if (damageNoticeQueued_.exchange(true)) return;
    const std::int64_t open = links_.openGeneration->load(std::memory_order_acquire);
    post([open](Receiver& r) { r.damageNoticeDue(open); });
}

void MediaStatusReports::announceDamageNow() {
    // The flag is set without being tested: this notice is posted even when another is queued, and
    // ordinary requests then join it.
    damageNoticeQueued_.store(true);
    post([](Receiver& r) { r.damageNoticeDue(-1); });
}

bool MediaStatusReports::requestAlternateVideoTrack(const std::string& reason, bool* pending) {
    if (pending) *pending = false;
    const int stream = altVideoStream_.load();
    // The stream test comes first, so a call without a candidate stream leaves the claim untaken.
    if (stream < 0 || links_.alternateRequested->exchange(true)) return false;
    const int alternate = links_.alternateVideoStream ? links_.alternateVideoStream(stream) : -1;
    if (alternate == kAlternateNotYetKnown) {
        // A later trigger asks again.
        links_.alternateRequested->store(false);
        if (pending) *pending = true;
        if (!links_.alternatePendingLogged->exchange(true))
            platform::log::printf("[c%u][Resilient] %s: 解复用器正在原地重开, 备选视频轨尚无答复, 稍后再问",
                                  links_.logId, reason.c_str());
        return false;
    }
    // No other video track: the session does not ask again.
    if (alternate < 0) return false;
    platform::log::printf("[c%u][Resilient] %s: 视频流 #%d 不可解, 排除后以视频流 #%d 重新打开", links_.logId,
                          reason.c_str(), stream, alternate);
    const std::int64_t open = links_.openGeneration->load(std::memory_order_acquire);
    post([open, stream, alternate](Receiver& r) { r.alternateVideoTrackFound(open, stream, alternate); });
    return true;
}

}  // namespace qx

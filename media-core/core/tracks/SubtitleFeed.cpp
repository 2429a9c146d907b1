// The embedded subtitle track's feed: packets of the active stream become
// cues (SubtitleSession.cpp decides which are new and within the caps), and
// every cue reaches the subtitle renderer as an event line: ASS and SSA
// packets are event lines already, every other text codec carries bare cue
// text, which is converted to a dialogue line first.
#include "core/tracks/SubtitleFeed.hpp"

#include "output/QXSubtitleRenderer.hpp"
#include "output/SubtitleTextConversion.hpp"
#include "platform/Log.hpp"

extern "C" {
#include <libavcodec/packet.h>
}

namespace qx {

void SubtitleFeed::attach(std::shared_ptr<QXSubtitleRenderer> renderer, std::function<void()> cueHanded) {
    renderer_ = std::move(renderer);
    cueHanded_ = std::move(cueHanded);
}

void SubtitleFeed::setTrack(SubtitleSession session, const std::vector<std::uint8_t>& header, bool resetRenderer) {
    platform::MutexLock lock(mtx_);
    if (renderer_ && resetRenderer) renderer_->resetTrack();
    if (renderer_ && !header.empty()) renderer_->setCodecPrivate(header);
    session_ = std::move(session);
}

bool SubtitleFeed::switchTrack(SubtitleSession session, const std::vector<std::uint8_t>& header) {
    platform::MutexLock lock(mtx_);
    // Both sessions must be active for the request to count as a repeat. With stream 3 being fed,
    // a request for stream 3 returns false and leaves the renderer alone; after deactivate the
    // same request passes, resets the renderer and starts from the new session's bookkeeping.
    if (session_.active && session.active && session_.streamIndex == session.streamIndex) return false;
    if (renderer_) renderer_->resetTrack();
    if (renderer_ && !header.empty()) renderer_->setCodecPrivate(header);
    session_ = std::move(session);
    return true;
}

void SubtitleFeed::deactivate() {
    platform::MutexLock lock(mtx_);
    // Only the flag drops: the renderer is not touched here, and cuesFed still reports the old
    // count.
    session_.active = false;
}

void SubtitleFeed::clear() {
    platform::MutexLock lock(mtx_);
    session_ = SubtitleSession{};
}

int SubtitleFeed::activeStream() const {
    platform::MutexLock lock(mtx_);
    // The index outlives deactivate, so the flag decides whether it means anything.
    return session_.active ? session_.streamIndex : -1;
}

std::int64_t SubtitleFeed::cuesFed() const {
    platform::MutexLock lock(mtx_);
    return session_.cueCount;
}

SubtitleSession SubtitleFeed::snapshot() const {
    platform::MutexLock lock(mtx_);
    return session_;
}

// The stream check, the bookkeeping and the handover share one hold of mtx_, so a track switch
// falls wholly before or after a packet.
void SubtitleFeed::feed(const AVPacket* pkt) {
    bool handed = false;
    {
        platform::MutexLock lock(mtx_);
        if (!pkt || !session_.active || pkt->stream_index != session_.streamIndex) return;
        // Taken before the call so that the message below appears only on the packet that turns
        // the flag on, not on each later one.
        const bool capBefore = session_.capExceeded;
        const std::optional<SubtitleCue> cue = feedSubtitlePacket(session_, pkt);
        if (session_.capExceeded && !capBefore)
            platform::log::printf("[c%u][Sub] 内嵌字幕已送入 %lld KB / %lld 条, 超出上限: 停止追加以保护内存", logId_,
                                  static_cast<long long>(session_.cueBytes / 1024),
                                  static_cast<long long>(session_.cueCount));
        if (cue) handed = handCue(*cue);
    }
    // The lock is released by now, so the callback can call activeStream or cuesFed without
    // deadlocking on mtx_.
    if (handed && cueHanded_) cueHanded_();
}

bool SubtitleFeed::handCue(const SubtitleCue& cue) {
    if (!renderer_) return false;
    std::string event;
    if (session_.isSRT || session_.isMovText || session_.isVTT || session_.isPlainText) {
        std::optional<std::string> line = plainTextToAssDialogue(cue.text, session_.readOrder);
        // Without a line the renderer gets nothing and feed skips cueHanded_, although
        // feedSubtitlePacket has already dealt with the cue.
        if (!line) return false;
        event = std::move(*line);
    } else {
        event = cue.text;
    }
    // The bytes belong to the local string and are valid only during this call; the times go
    // beside them in µs.
    renderer_->processChunk(event.data(), event.size(), cue.startUs, cue.durationUs);
    return true;
}

}  // namespace qx

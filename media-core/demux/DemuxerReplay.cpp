// Delivery bookkeeping after a repair: the recovery target, the replay from
// it with the discard of what the player already has, and the byte-to-time
// estimate that turns a repaired byte range into a time range.
#include "demux/Demuxer.hpp"

#include "io/IoSwitches.hpp"
#include "platform/Log.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>

namespace qx {

std::int64_t Demuxer::recoverySeekTargetUs() const {
    auto discardedEntirely = [&](int i) {
        return ctx_ && i >= 0 && static_cast<unsigned>(i) < ctx_->nb_streams &&
               ctx_->streams[i]->discard >= AVDISCARD_ALL;
    };
    // A stream's last packet by presentation time, or by decode time when
    // that is earlier: containers seek by decode time, and pictures that
    // follow the last one delivered in decode order may present before it;
    // going back to its presentation time alone would skip them.
    auto timeOf = [&](int i) -> std::int64_t {
        const StreamDeliveryRecord* record = i < 0 ? nullptr : delivery_.streams.find(static_cast<std::size_t>(i));
        if (!record || discardedEntirely(i)) return -1;
        const std::int64_t pts = record->last.us;
        const std::int64_t dts = record->last.dtsUs;
        return pts >= 0 && dts >= 0 ? std::min(pts, dts) : pts;
    };
    std::int64_t target = -1;
    for (int i : {videoIndex_, audioIndex_}) {
        const std::int64_t t = timeOf(i);
        if (t >= 0 && (target < 0 || t < target)) target = t;
    }
    if (target >= 0) return target;
    for (std::size_t i = 0; i < delivery_.streams.size(); ++i) {
        const std::int64_t t = timeOf(static_cast<int>(i));
        if (t >= 0 && (target < 0 || t < target)) target = t;
    }
    return target >= 0 ? target : delivery_.lastUs;
}

int Demuxer::replayFromRecoveryTarget(std::int64_t targetUs, const std::string& reason) {
    if (!ctx_) return 1;
    dropSeekPushback();
    const std::int64_t seekUs = std::max<std::int64_t>(targetUs, 0);
    const int r = avformat_seek_file(ctx_, -1, INT64_MIN, seekUs, seekUs, 0);
    if (qxDebugEnabled())
        platform::log::printf("[Demux] %s，回 seek %.2fs → %d\n", reason.c_str(), static_cast<double>(seekUs) / 1e6,
                              r);
    if (r < 0) return 1;
    endOfStream_.store(false, std::memory_order_release);
    delivery_.pos = -1;
    if (targetUs >= 0) armResumeDiscard(targetUs);
    return 2;
}

std::int64_t Demuxer::byteToUsGuess(std::int64_t pos) const {
    auto io = currentLocalIO();
    if (!io || pos < 0) return -1;
    const std::int64_t size = io->size();
    const std::int64_t duration = durationUs_.load();
    if (size <= 0 || duration <= 0) return -1;
    return static_cast<std::int64_t>(static_cast<double>(std::min(pos, size)) * static_cast<double>(duration) /
                                     static_cast<double>(size));
}

}  // namespace qx

// The demux pump's read faults: a failed read's verdict (DemuxReadErrors.hpp
// decides) leaves its evidence and, after a long streak, one read warning for
// the coordinator; the demuxer's recovery events (its container repairs)
// become damage spans, resilience log lines and, when a repair found more of
// the file, a longer duration.
//
// Threads: the demux thread.
#include "core/threads/DemuxPump.hpp"
#include "demux/Demuxer.hpp"

#include "platform/Log.hpp"

extern "C" {
#include <libavutil/error.h>
}

namespace qx {

void DemuxPump::resilientLog(const std::string& line) { session_.damage->writeLog(logId_, line); }

void DemuxPump::applyReadErrorVerdict(const DemuxReadErrorVerdict& verdict, int err) {
    owner_.check("DemuxPump::applyReadErrorVerdict");
    if (verdict.contentEvidence) noteEndTruncationEvidence();
    if (verdict.action == DemuxReadErrorVerdict::Action::noteSkip) {
        // A damaged spot the demuxer stepped over: counted and logged (the first few of a session).
        countSkipNote();
        if (platform::log::debugEnabled() && session_.damage->logLines() <= DamageEvidence::kStrictLogQuota) {
            char text[64] = {};
            av_strerror(err, text, sizeof text);
            resilientLog(platform::log::format("读取错误「%s」@%lld：立即越过损坏区继续解复用（不退避）", text,
                                               static_cast<long long>(demuxer_->failedReadEnd())));
        }
    }
    if (verdict.reportWarning)
        notify([open = session_.openGeneration, err](DemuxPumpClient& client) { client.readsFailing(open, err); });
}

void DemuxPump::drainRecoveryEvents() {
    owner_.check("DemuxPump::drainRecoveryEvents");
    if (!demuxer_->recoveryEventsPending()) return;
    const std::vector<RecoveryEvent> events = demuxer_->takeRecoveryEvents();
    const std::int64_t open = session_.openGeneration;
    DamageEvidence& damage = *session_.damage;
    bool recorded = false;
    for (const RecoveryEvent& e : events) {
        // A repair that found more of the file may lengthen the duration shown.
        if (e.durationUs > 0)
            notify([open, us = e.durationUs](DemuxPumpClient& client) { client.durationFound(open, us); });
        // The text comes from the file's analysis: an argument, never a format.
        resilientLog("容器恢复：" + e.text);
        if (e.fromUs >= 0 && e.untilUs > e.fromUs) {
            recorded |= damage.note(damage::kVideoTrack, damage::kDamaged, damage::kInferred, e.fromUs, e.untilUs);
            if (routing_.audioActive)
                recorded |=
                    damage.note(damage::kAudioTrack, damage::kDamaged, damage::kInferred, e.fromUs, e.untilUs);
        }
    }
    if (recorded) notify([open](DemuxPumpClient& client) { client.damageRecorded(open); });
    countRecoveryEvents(static_cast<std::int64_t>(events.size()));
}

}  // namespace qx

// The coordinator's read-time service the demux pump's loop calls
// (DemuxPump.cpp): the drain of the demuxer's recovery events, on the demux
// thread.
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

void PlayerCoreInner::drainDemuxRecoveryEvents() {
    if (!demux_.demuxer().recoveryEventsPending()) return;
    const std::vector<RecoveryEvent> events = demux_.demuxer().takeRecoveryEvents();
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
        if (e.fromUs >= 0 && e.untilUs > e.fromUs) {
            resilientNoteTrack(damage::kVideoTrack, damage::kDamaged, damage::kInferred, e.fromUs, e.untilUs);
            if (demux_.routing().audioActive)
                resilientNoteTrack(damage::kAudioTrack, damage::kDamaged, damage::kInferred, e.fromUs, e.untilUs);
        }
    }
    demux_.countRecoveryEvents(static_cast<std::int64_t>(events.size()));
}

}  // namespace qx

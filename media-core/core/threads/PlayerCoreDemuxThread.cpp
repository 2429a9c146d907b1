// The coordinator's read-time services the demux pump's loop calls
// (DemuxPump.cpp): the drain of the demuxer's recovery events and the FLAC
// end check. Both run on the demux thread.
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

void PlayerCoreInner::runFlacTailCheck(std::int64_t openGeneration) {
    if (!flacTailProofWanted_ || !flacStreamInfo_) return;
    // The demuxer's end-sample scan of the file's last complete frame (from the
    // 34-byte STREAMINFO); without an answer nothing is proven and the decoder
    // keeps verifying its MD5.
    std::optional<std::uint64_t> lastEndSample;
    std::uint64_t endSample = 0;
    if (demux_.demuxer().flacLastFrameEndSample(flacStreamInfo_->raw.data(), flacStreamInfo_->raw.size(), &endSample))
        lastEndSample = endSample;
    const bool complete = lastEndSample.has_value();
    const bool proven = complete && *lastEndSample == flacDeclaredTotal_;
    if (proven) demux_.publishFlacMd5Unneeded(openGeneration);
    platform::log::debugCore(qxLogId_, "[Audio] FLAC 尾帧核对：%s 末样本 %llu / 声明 %llu → %s",
                             complete ? "完整末帧" : "未找到完整末帧",
                             static_cast<unsigned long long>(lastEndSample.value_or(0)),
                             static_cast<unsigned long long>(flacDeclaredTotal_), proven ? "停原生 MD5" : "保留原生 MD5");
}

}  // namespace qx

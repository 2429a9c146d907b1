// The reopen on another video track: when the selected video track proves
// undecodable during playback (the decode thread's software candidate decodes
// nothing, or the end of the stream comes without a picture) and the file has
// another video track, the same file is reopened at the current position with
// the failed track excluded, so that the open picks another. Asked at most
// once per session; the demuxer reopening its input in place answers later.
//
// Threads: the request runs on any thread and touches only atomics and the
// demuxer's thread-safe alternative lookup; the exclusion sets, the path and
// the open are the main thread's, guarded by the open generation.
#include "core/session/PlayerCoreInner.hpp"

#include "demux/Demuxer.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/MainThreadCheck.hpp"

#include <algorithm>
#include <cstdio>

namespace qx {
namespace {

// The demuxer's answer while it reopens its input in place.
constexpr int kAlternateNotYetKnown = -2;

}  // namespace

bool PlayerCoreInner::requestAlternateVideoTrack(const std::string& reason, bool* pending) {
    if (pending) *pending = false;
    const int stream = altVideoStream_.load();
    if (stream < 0 || signals_.videoAltRetryRequested.exchange(true)) return false;
    const int alternate = demux_.services().alternateVideoStream(stream);
    if (alternate == kAlternateNotYetKnown) {
        // A later trigger asks again.
        signals_.videoAltRetryRequested.store(false);
        if (pending) *pending = true;
        if (!signals_.videoAltPendingLogged.exchange(true))
            platform::log::printf("[c%u][Resilient] %s: 解复用器正在原地重开, 备选视频轨尚无答复, 稍后再问", qxLogId_,
                                  reason.c_str());
        return false;
    }
    // No other video track: the session does not ask again.
    if (alternate < 0) return false;
    platform::log::printf("[c%u][Resilient] %s: 视频流 #%d 不可解, 排除后以视频流 #%d 重新打开", qxLogId_, reason.c_str(),
                          stream, alternate);
    const std::int64_t open = openGeneration();
    platform::postToMain([weak = weak_from_this(), open, stream, alternate] {
        if (auto self = weak.lock()) self->reopenOnAlternateVideoTrack(open, stream, alternate);
    });
    return true;
}

void PlayerCoreInner::reopenOnAlternateVideoTrack(std::int64_t open, int failedStream, int alternate) {
    platform::checkOnMainThread(__func__);
    if (!generationCurrent(open) || !currentFilePath_) return;
    pendingExcludedVideo_ = sessionExcludedVideo_;
    pendingExcludedVideo_.insert(failedStream);
    pendingExcludedVideoPath_ = *currentFilePath_;
    const double position = std::max(position_, 0.0);
    char line[160];
    std::snprintf(line, sizeof line, "reopening without video stream #%d (next: #%d) at %.3f s",
                  failedStream, alternate, position);
    resilientLog(line);
    openMediaAtURL(platform::Url::fileURL(pendingExcludedVideoPath_), position, nullptr);
}

}  // namespace qx

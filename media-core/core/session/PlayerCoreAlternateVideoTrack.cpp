// The reopen on another video track: when the selected video track proves
// undecodable during playback (the decode thread's software candidate decodes
// nothing, or the end of the stream comes without a picture) and the file has
// another video track, the same file is reopened at the current position with
// the failed track excluded, so that the open picks another. Asked at most
// once per session; the demuxer reopening its input in place answers later.
//
// Threads: the request is the media status reports' (any thread;
// MediaStatusReports.hpp), which hand a found alternate over to the main
// thread; the exclusion sets, the path and the open are the main thread's,
// guarded by the open generation.
#include "core/session/PlayerCoreInner.hpp"

#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/MainThreadCheck.hpp"

#include <algorithm>
#include <cstdio>

namespace qx {

void PlayerCoreInner::alternateVideoTrackFound(std::int64_t open, int failedStream, int alternate) {
    platform::checkOnMainThread(__func__);
    if (!generationCurrent(open) || !facts_.currentPath()) return;
    pendingExcludedVideo_ = sessionExcludedVideo_;
    pendingExcludedVideo_.insert(failedStream);
    pendingExcludedVideoPath_ = *facts_.currentPath();
    const double position = std::max(facts_.position(), 0.0);
    char line[160];
    std::snprintf(line, sizeof line, "reopening without video stream #%d (next: #%d) at %.3f s",
                  failedStream, alternate, position);
    timeline_.log(line);
    openMediaAtURL(platform::Url::fileURL(pendingExcludedVideoPath_), position, nullptr);
}

}  // namespace qx

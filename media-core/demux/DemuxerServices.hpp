// qx::DemuxerServices: what of the demuxer any thread may ask for while the
// demux owner (the player core's open queue, then its demux thread) drives
// it: the abort and the growth wake-up, the source's state and identity,
// the published stream lists, the workers' preemptions and statistics, the
// content scan hand-off, and the container evidence scans of the decode and
// audio threads. Each entry publishes or reads under its own lock or
// atomic, and none touches the format context; the demuxer's owner entries
// (open, read, seek and the rest) are reached through the owner alone
// (DemuxPump::demuxer, checked at every call).
//
// Threads: any, for every entry here.
#pragma once

#include "demux/PrefetchTypes.hpp"
#include "demux/SourceGrowth.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace qx {

class LocalFileIO;
struct MkvContentScanJob;
struct PendingScanJob;

class DemuxerServices {
public:
    // Stops every wait and read of the demuxer; the owner's next call ends early.
    virtual void requestAbort() = 0;
    // Wakes a read waiting for a growing file (a seek begins).
    virtual void wakeSourceWait() = 0;
    virtual SourceGrowthSnapshot sourceGrowthState() const = 0;
    // The source's current path (it follows renames).
    virtual std::string sourceCurrentPath() const = 0;
    virtual std::shared_ptr<PendingScanJob> pendingScanJob() = 0;
    virtual bool remoteVolume() const = 0;
    virtual std::shared_ptr<LocalFileIO> currentLocalIO() const = 0;
    virtual std::int64_t fileSizeBytes() const = 0;
    virtual bool openSourceIdentity(std::uint64_t& device, std::uint64_t& inode, std::int64_t& size,
                                    std::int64_t& mtimeNs) const = 0;
    // The first published alternate video stream other than current; -1
    // none, -2 ask again later.
    virtual int alternateVideoStream(int current) const = 0;
    // The workers: preemptions, deferral and what they did.
    virtual void preemptIndexPrefetch() = 0;
    virtual void preemptScrubTasks() = 0;
    virtual void deferIndexPrefetch() = 0;
    virtual PrefetchStats prefetchStats() const = 0;
    // The content scan job waiting for the player core, and the search mark.
    virtual bool contentScanJobPending() const = 0;
    virtual std::shared_ptr<MkvContentScanJob> takeMkvContentScanJob() = 0;
    virtual std::int64_t contentSearchStartUs() const = 0;
    // The audio thread: the position of an audio packet that failed to decode.
    virtual void notePendingFlacLacingPos(std::int64_t pos) = 0;
    // The decode and audio threads' MPEG-TS evidence (bounded, abandonable scans).
    virtual bool tsRangeHasZeroFill(std::int64_t start, std::int64_t end) = 0;
    virtual std::int64_t tsPcrDeltaUs(std::int32_t streamIndex, std::int64_t posA, std::int64_t posB) = 0;

protected:
    ~DemuxerServices() = default;
};

}  // namespace qx

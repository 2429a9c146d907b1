// qx::SourceGrowthWatch: the media status role's watch over a source that is
// still being written or only partly present. It owns the growth report (the
// growing, waiting, stalled and content-search indicators last published,
// SourceGrowthReport.hpp) and the two background scans with their lists
// (ContentScans.hpp): the pending scan of the stretches a growing file does
// not hold yet and the content scan of the stretches a partly present file
// confirms to hold no content. The media status role reads both lists and
// the published indicators (QXMediaStatus.hpp); the damage snapshot draws the
// lists and the seek snapping steps out of the no-content ones.
//
// Threads: the main thread. Every entry checks it
// (platform/MainThreadCheck.hpp). The scans run on the content scans' serial
// queue "qx.pendingScan" and touch only their jobs; their results come back
// to the main thread in hops that reach this component only while the core
// lives (Links::lifetime) and are dropped when the open generation moved (a
// stop or another open). The demuxer's growth state, content-search start,
// path and job hand-overs are read through its thread-safe services.
//
// Publishes, to the delegate on the main thread through its Host:
// playerCoreDidChangeSourceGrowth (an indicator or the file's name changed),
// and the damage snapshot's new generation when either list changed (the
// timeline's notice follows through the media status reports).
//
// It resets itself at a stop (resetForStop): no indicator stays on, no list
// stays, the next session scans anew.
#pragma once

#include "core/facts/SessionFacts.hpp"
#include "core/status/ContentScans.hpp"
#include "core/status/SourceGrowthReport.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace qx {

class DamageEvidence;
class DemuxerServices;
class MediaStatusReports;

class SourceGrowthWatch {
public:
    // What the watch asks of the core that holds it (main thread).
    class Host {
    public:
        // The session's pipeline threads run (the demuxer is the session's, not a preparation's).
        virtual bool growthSessionRunning() const = 0;
        // The session's demuxer, through its thread-safe services.
        virtual DemuxerServices& growthDemuxer() = 0;
        // The render tick holds the picture for more data; a seek has not shown its picture yet.
        virtual bool growthRebufferHold() const = 0;
        virtual bool growthSeekPending() const = 0;
        // The download got its final name: true when the current file's path
        // changed to it (the core publishes the path).
        virtual bool growthSourceRenamed(const std::string& path) = 0;
        // The delegate hears playerCoreDidChangeSourceGrowth.
        virtual void announceSourceGrowthChange() = 0;

    protected:
        ~Host() = default;
    };

    // What the watch works on, bound once while the core is made; each outlives it.
    struct Links {
        std::uint32_t logId = 0;
        Host* host = nullptr;
        // The session's facts: the open generation, the claimed duration
        // (for scans whose job does not know it).
        const SessionFacts* facts = nullptr;
        // The damage evidence whose generation the snapshot follows, and
        // where the timeline's notice is asked for.
        DamageEvidence* damage = nullptr;
        MediaStatusReports* reports = nullptr;
        // The core's own lifetime: delayed work reaches the watch only while it lives.
        std::weak_ptr<const void> lifetime;
    };

    SourceGrowthWatch() = default;
    SourceGrowthWatch(const SourceGrowthWatch&) = delete;
    SourceGrowthWatch& operator=(const SourceGrowthWatch&) = delete;
    // Once the core is owned, before any entry is called.
    void bind(Links links) { links_ = std::move(links); }

    // Recomputes the indicators and tells the delegate when they or the
    // file's name changed; starts the content scan when its job is ready and
    // the pending scan when one is due. Nothing without a running session.
    void publishIfChanged();
    // The render tick's cadence: true on every tick while an indicator is on
    // or pending spans exist, else on every eighth tick.
    bool tickDue();
    // The demuxer has the session's content scan job ready.
    void contentScanReady();
    // A seek may search for content: the searching indicator is checked after ms.
    void checkContentSearchAfterMs(std::int64_t ms);
    // A stop: no indicator stays on, no list stays, the next session scans anew.
    void resetForStop();

    // What the media status role and the seek snapping read.
    const SourceGrowthReport& report() const;
    const ContentScans& scans() const;
    // The stretches not downloaded yet and those confirmed to hold no content (µs).
    const TimeSpans& pendingSpansUs() const;
    const TimeSpans& noContentSpansUs() const;
    bool contentScanStarted() const;
    // Tests: how often either list changed.
    std::int64_t scanSpanChangesForTesting() const;
    // Tests: both lists as if the scans had just found them.
    void setScanSpansForTesting(TimeSpans notDownloaded, TimeSpans noContent);

private:
    // Growth mode 2 runs a pending scan at most every 2 s; any other mode drops the pending spans.
    void schedulePendingScanForMode(std::uint8_t mode);
    void startContentScanIfPending();
    // Either scan list changed: the snapshot's pending records follow.
    void scanSpansChanged();
    bool openCurrent(std::int64_t open) const { return links_.facts->openGeneration() == open; }

    Links links_;
    SourceGrowthReport report_;
    ContentScans scans_;
    std::int64_t scanSpanChanges_ = 0;
};

}  // namespace qx

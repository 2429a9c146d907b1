// qx::SubtitleFeed: the embedded subtitle track a session feeds to the
// subtitle renderer. It owns the session's SubtitleSession (which stream, its
// text format, the cue bookkeeping and the caps) and turns each new cue of the
// active stream into an event line for the renderer.
//
// Threads: the preparation (open queue) sets the session's track, the main
// thread switches, closes and clears it, the demux thread feeds packets; all
// under mtx_, which is held around the renderer's track calls so that no cue
// of an old track reaches the renderer after the switch (the renderer never
// calls back into the feed). cueHanded runs on the demux thread after each
// cue, outside mtx_.
#pragma once

#include "core/tracks/SubtitleSession.hpp"
#include "platform/ThreadSafety.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

struct AVPacket;

namespace qx {

class QXSubtitleRenderer;

class SubtitleFeed {
public:
    explicit SubtitleFeed(std::uint32_t logId) : logId_(logId) {}
    SubtitleFeed(const SubtitleFeed&) = delete;
    SubtitleFeed& operator=(const SubtitleFeed&) = delete;

    // Construction, before any other thread uses the feed: where the cues go
    // (null: nowhere) and what is called after each one (any thread).
    void attach(std::shared_ptr<QXSubtitleRenderer> renderer, std::function<void()> cueHanded);

    // Makes session the fed track. resetRenderer: the renderer's track is
    // reset first; a non-empty header is handed to the renderer before any cue.
    void setTrack(SubtitleSession session, const std::vector<std::uint8_t>& header, bool resetRenderer) EXCLUDES(mtx_);
    // As setTrack with the renderer reset, unless session's stream is the
    // active one already; false then (nothing changed).
    bool switchTrack(SubtitleSession session, const std::vector<std::uint8_t>& header) EXCLUDES(mtx_);
    // Nothing is fed any more; the bookkeeping stays until the next track.
    void deactivate() EXCLUDES(mtx_);
    // No track, no bookkeeping (a stop, an audio-only session).
    void clear() EXCLUDES(mtx_);

    // The stream fed now; -1 none (any thread).
    int activeStream() const EXCLUDES(mtx_);
    // Cues handed over since the track was set (any thread).
    std::int64_t cuesFed() const EXCLUDES(mtx_);
    // A copy of the session's state (tests; any thread).
    SubtitleSession snapshot() const EXCLUDES(mtx_);

    // Demux thread: one packet of any subtitle stream; only the active
    // stream's new cues reach the renderer.
    void feed(const AVPacket* pkt) EXCLUDES(mtx_);

private:
    // Under mtx_: one cue as the renderer's event line; false when it has none.
    bool handCue(const SubtitleCue& cue) REQUIRES(mtx_);

    const std::uint32_t logId_;
    // Set by attach before the session's threads exist, then read-only.
    std::shared_ptr<QXSubtitleRenderer> renderer_;
    std::function<void()> cueHanded_;
    mutable platform::Mutex mtx_;
    SubtitleSession session_ GUARDED_BY(mtx_);
};

}  // namespace qx

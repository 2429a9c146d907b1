// qx::Tracks: the player core's tracks role (QXPlayerTracks): the session's
// track lists, the audio track selection, the subtitle source (an embedded
// track, an external file or the generated captions track; one at a time),
// the subtitle renderer and the subtitle size.
//
// Threads: the main thread; every entry of the role checks it
// (platform/MainThreadCheck.hpp). What it publishes, and to whom:
//   - the subtitle renderer (made once, kept for the core's life) to the
//     render tick, which draws its overlay, and to the subtitle feed, which
//     feeds it the embedded track's cues on the demux thread;
//   - an audio track request to the demux thread (through Session: the demux
//     pump switches the routing while it serves the seek that follows);
//   - every source change bumps the load generation (atomic), so an external
//     load that finishes afterwards has no effect; the file is read on a
//     global queue touching no core state.
// What it asks of the session (the demux pump's routing, the dormant audio
// pipeline, the seek that re-reads where playback stands, the overlay, the
// delegate) goes through Session, which the coordinator implements.
//
// Reset: resetForStop (the lists and selections go with the session) and
// resetSubtitleSession (the embedded track, the renderer's track and the
// overlay; a stop or a refused session start).
#pragma once

#include "BrimloPlayerZovudArod/QXPlayerTracks.hpp"
#include "output/SubtitleFileRead.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qx {

class QXSubtitleRenderer;
class SessionFacts;
class SubtitleFeed;
struct PerTrackMaps;

class Tracks final : public QXPlayerTracks {
public:
    // What the tracks ask of the session (main thread unless stated).
    class Session {
    public:
        // Any thread: the session's threads run.
        virtual bool tracksSessionRunning() const = 0;
        // The audio track asked for and not switched to yet (-1 none), and the one playing (-1 none).
        virtual int audioTrackPending() const = 0;
        virtual int audioTrackPlaying() const = 0;
        // The demux thread routes audio to an audio thread; a session without
        // one builds it for the track (false when it cannot).
        virtual bool audioRoutingActive() const = 0;
        virtual bool activateDormantAudioPipelineForTrack(int track) = 0;
        // The demux thread switches to this track at the next seek it serves.
        virtual void requestAudioTrack(int track) = 0;
        // Which subtitle streams the demux thread reads changed.
        virtual void subtitleStreamsChanged() = 0;
        // A precise seek to where playback stands (the new track's material is read there).
        virtual void reseekWherePlaybackStands() = 0;
        // The overlay: taken off the picture; the picture on screen drawn again
        // (not while playing); one coalesced redraw asked for (any thread).
        virtual void clearSubtitleOverlay() = 0;
        virtual void refreshSubtitleDisplay() = 0;
        virtual void requestSubtitleRefresh() = 0;
        // An external file failed to load: the delegate hears this localised text.
        virtual void subtitleLoadFailed(const std::string& text) = 0;

    protected:
        ~Session() = default;
    };

    // What the tracks work on; each outlives them. trackMaps is the
    // preparation's record (read on the main thread once an open completed).
    struct Links {
        std::uint32_t logId = 0;
        SubtitleFeed* subtitles = nullptr;
        const PerTrackMaps* trackMaps = nullptr;
        Session* session = nullptr;
        // The session's facts: whether it ended, whether the open media has sound.
        const SessionFacts* facts = nullptr;
    };
    explicit Tracks(Links links) : links_(links) {}
    // Tests: the session's dormant audio pipeline started for this track, as
    // an audio track choice asks for it (false when it cannot start).
    bool activateDormantAudioForTesting(int track) { return links_.session->activateDormantAudioPipelineForTrack(track); }

    // --- QXPlayerTracks (main thread) ---
    const std::vector<QXTrackEntry>& audioTrackList() const override;
    const std::vector<QXTrackEntry>& subtitleTrackList() const override;
    std::int32_t currentAudioTrackIndex() const override;
    void selectAudioTrackAtIndex(std::int64_t index) override;
    std::int64_t currentSubtitleTrackIndex() const override;
    bool loadSubtitleFile(const std::string& path, bool silent = false,
                          std::function<void(bool success)> completion = nullptr) override;
    void cancelPendingSubtitleLoad() override;
    void selectSubtitleTrackAtIndex(std::int64_t index) override;
    void setSubtitleScale(double scale) override;
    double subtitleScale() const override;
    void beginGeneratedSubtitleTrackWithHeader(const std::string& header) override;
    void appendGeneratedSubtitleEvent(const std::string& event, std::int64_t startUs, std::int64_t durationUs) override;
    void endGeneratedSubtitleTrack() override;
    bool generatedSubtitleActive() const override;

    // --- the coordinator's ---
    // Main thread, once before the first open: the subtitle renderer (none
    // without a picture renderer) and the session that posted work reaches
    // while it lives.
    void bindSession(std::weak_ptr<Session> alive, bool makeRenderer);
    // Any thread: made by bindSession, kept for the core's life (null: none).
    const std::shared_ptr<QXSubtitleRenderer>& subtitleRenderer() const { return subtitleRenderer_; }
    // Main thread: the next picture gets its own subtitle sample.
    void forceNextSubtitleSample();
    // Main thread, an open's completion: the lists and the initial subtitle track.
    void publishTrackLists(const QXPreparedTrackSnapshot& snapshot);
    // Main thread, a stop: the lists and the subtitle selection go.
    void resetForStop();
    // A stop (main thread) or a refused session start (open queue, no
    // session threads): the embedded track, the renderer's track and the overlay go.
    void resetSubtitleSession();

private:
    void continueSubtitleLoad(SubtitleFileText file, const std::string& path, bool silent, std::int64_t request,
                              std::function<void(bool)> completion);
    void failSubtitleLoad(const std::string& path, SubtitleLoadFailure failure, bool silent, std::int64_t request,
                          const std::function<void(bool)>& completion);

    const Links links_;
    std::weak_ptr<Session> alive_;                          // main thread, set once
    std::shared_ptr<QXSubtitleRenderer> subtitleRenderer_;  // set once before the first open
    std::atomic<std::int64_t> subLoadGen_{0};
    std::atomic<bool> generatedSubtitleActive_{false};
    // The rest: main thread.
    std::vector<QXTrackEntry> audioTrackList_, subtitleTrackList_;
    std::int64_t currentSubtitleTrackPub_ = -1;
    double subtitleScale_ = 1.0;
};

}  // namespace qx

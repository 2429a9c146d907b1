// qx::DemuxContentScans: the demuxer's content scans. A Matroska, MPEG-TS or
// MP4 file with missing stretches plays as a sequence of content islands; this
// object owns what the scans found and what they need:
// - the content map (qxresil::MkvContentMap) with what its scanners are told
//   of the file (the kind, the Matroska track numbers and video track, the
//   transport stream's video PID, the MP4 keyframe samples and NAL framing),
//   prepared once per open from the container's head;
// - whether the Matroska Cues are usable (checked once per open);
// - the index entries already handed to libavformat for the current context;
// - the background scan job of the whole file, its hand-off to the player
//   core and the batches of it already merged;
// - the read path's cursors over the map (a keyframe wanted after a cut, the
//   jumps made, noise seen in MPEG-TS or MP4 reads, a landing to treat as a
//   cut) and the last snapped seek target;
// - the MPEG-TS landing probe and random-access scan switches of the session.
// The zero-fill and PCR evidence scans keep no state: the demuxer runs them
// over the PCR identities its stream table publishes.
//
// The demuxer drives the scans: it hands each call what the format context
// says and a runner of the file's stored bytes (Demuxer::withFileReader),
// and keeps the steps that move the format context (seeking to an island,
// jumping over a cut) on its own side.
//
// Threads and what crosses them:
// - Everything but the two below belongs to the demux owner (the thread
//   inside the demuxer's open, readPacket or seekToUs), the map included.
// - The scan job's hand-off: startJob (owner) stores the job under
//   handoffMutex_ and then raises jobPending() with release; takeJob (any
//   thread, the player core) takes it under the lock. cancelJob (owner)
//   cancels both the running and the waiting job.
// - The start of the current search for content (searchStartUs, an atomic
//   the owner sets through SearchMark): read by the player core's thread to
//   show that a search is going on.
// - The job itself publishes its map and progress under its own lock
//   (MkvContentScanJob); mergeJob copies the map under it.
#pragma once

#include "demux/ContentScanJob.hpp"
#include "io/ContentIslandScanners.hpp"
#include "io/ContentMap.hpp"
#include "io/PositionalReader.hpp"
#include "platform/ThreadSafety.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct AVFormatContext;
struct AVPacket;
struct AVStream;

namespace qx {

class DemuxContentScans {
public:
    using ReaderCallback = std::function<void(const PositionalReader&, std::int64_t)>;
    // Runs the callback over the open file's stored bytes and the file size;
    // false when it did not run.
    using FileReaderRun = std::function<bool(const ReaderCallback&)>;
    using Cuts = std::vector<std::pair<std::int64_t, std::int64_t>>;

    DemuxContentScans() = default;
    DemuxContentScans(const DemuxContentScans&) = delete;
    DemuxContentScans& operator=(const DemuxContentScans&) = delete;

    // ===== Demux owner ====================================================================
    // Forgets the map, the Cues finding, the index entries handed out and the
    // snapped target (a new open); the job is cancelled. The read cursors
    // start afresh with the read path's state, the MPEG-TS switches with the
    // seek session's.
    void reset();

    // What the preparation is told of the open input.
    struct OpenInput {
        const AVFormatContext* ctx = nullptr;
        std::string formatName;
        int videoIndex = -1;
        bool mpegTsOrPs = false;
        bool fragmentedMp4 = false;
    };
    // Prepares the map once per open: true when it applies to the file (then
    // prepared()); false and notApplicable() when it never will.
    bool prepare(const OpenInput& input, const FileReaderRun& readStored, const AbortTest& abort);
    bool prepared() const { return prepared_; }
    bool notApplicable() const { return notApplicable_; }
    // kContentNone, kContentMatroska, kContentTs or kContentMp4.
    int kind() const { return kind_; }
    // The map (null before the first preparation).
    const std::shared_ptr<qxresil::MkvContentMap>& map() const { return map_; }

    // Whether the Matroska Cues lie inside the file, read once per open.
    bool cuesUsable(const FileReaderRun& readStored);
    // Checked and found usable (no reading).
    bool cuesKnownUsable() const { return cuesChecked_ && cuesUsable_; }

    // Scans [from, to) of the prepared file into the map; false when stopped
    // (what was examined stays recorded) or the reader did not run. label
    // names the scan in the debug log (at most 40 lines per open).
    bool scan(std::int64_t from, std::int64_t to, bool stopAtFirstIsland, const ScanAbort& stop, bool remote,
              const FileReaderRun& readStored, const char* label);

    // Adds the map's islands to the index of stream (of ctx) as keyframe
    // entries, each position once per context, and gives the cut ranges (the
    // scanned bytes outside every island from the first content on, the
    // Cues left out); false when the map is not prepared.
    bool publish(AVFormatContext* ctx, AVStream* stream, std::int64_t fileSize, Cuts& cuts);

    // The background scan of the whole file.
    struct JobSeed {
        std::string path;
        std::uint64_t device = 0, inode = 0;
        std::int64_t size = 0;
        bool remote = false;
        std::int64_t durationUs = 0;
        std::int64_t startUs = 0;
    };
    bool jobStarted() const { return job_ != nullptr; }
    // Makes the job with a copy of the map and hands it over (jobPending);
    // nothing when one runs or the map is not prepared.
    void startJob(const JobSeed& seed);
    // Merges the job's newest batch into the map; true when one was merged.
    bool mergeJob();
    // Cancels the running and the waiting job and ends the search mark.
    void cancelJob();

    // A byte position where content of tick t should lie: the keyframe sample
    // at or before it (MP4), else interpolated between the islands around it.
    // endUs: the media's end on the container timeline.
    std::int64_t estimateBytePos(std::int64_t t, std::int64_t fileSize, std::int64_t endUs) const;
    // An MP4 video packet whose bytes are not a plausible access unit.
    bool mp4PacketGarbage(const AVPacket* pkt) const;
    std::int32_t mp4LengthSize() const { return mp4LengthSize_; }

    // The read path's cursors over the map (reset at every open).
    struct ReadCursors {
        bool needKeyframe = false;  // a seek asked for a keyframe at the next cut's island
        int jumpCount = 0;          // cuts jumped over
        bool tsNoiseSeen = false;   // an MPEG-TS read or landing met no sync bytes
        int mp4NoiseRun = 0;        // MP4 noise packets in a row
        std::int64_t mp4NoiseFrom = -1;
        std::int64_t pendingCutPos = -1;  // a landing in noise: read it as a cut (-1 none)
    };
    ReadCursors read;
    // The last snapped seek target (timeline µs), -1 none.
    std::int64_t snappedTargetUs = -1;
    // Where the last seek went instead of a target with no content anywhere
    // after it: the last stretch before the gap (timeline µs), -1 none. Set
    // by that seek only, taken once.
    std::int64_t noContentLandingUs = -1;
    // MPEG-TS seeking: the landing sync probe made once per session, the
    // random-access scan given up for the session, and the scan switched off
    // (QX_NO_TS_RAP_SCAN, read at every open).
    struct TsRapScans {
        bool quickProbed = false;
        bool retired = false;
        bool off = false;
    };
    TsRapScans tsRap;

    // ===== Any thread ======================================================================
    // The background scan job waiting for the player core: the core tests
    // jobPending() and then takes the job.
    bool jobPending() const { return jobPending_.load(std::memory_order_acquire); }
    std::shared_ptr<MkvContentScanJob> takeJob();
    // Monotonic µs at which the current search for content began; 0 none.
    std::int64_t searchStartUs() const { return searchStartUs_.load(); }

    // Marks the time a search for content began (demux owner); nested marks
    // keep the outer start.
    class SearchMark {
    public:
        explicit SearchMark(DemuxContentScans& scans);
        ~SearchMark();
        SearchMark(const SearchMark&) = delete;
        SearchMark& operator=(const SearchMark&) = delete;

    private:
        std::atomic<std::int64_t>& start_;
        bool owner_ = false;
    };

private:
    bool prepared_ = false, notApplicable_ = false;
    int kind_ = kContentNone;
    std::shared_ptr<qxresil::MkvContentMap> map_;
    std::int64_t firstContentPos_ = -1;
    std::vector<std::uint32_t> mkvTrackNumbers_;
    std::int32_t mkvVideoTrack_ = 0;
    std::int32_t tsVideoPid_ = -1;
    std::shared_ptr<const std::vector<qxresil::Mp4KeyEntry>> mp4Keys_;
    std::int32_t mp4LengthSize_ = 4;
    bool mp4IsHevc_ = false;
    bool cuesChecked_ = false, cuesUsable_ = false;
    std::int64_t cuesStart_ = -1, cuesEnd_ = -1;
    // The context the index entries went to and their positions (sorted).
    const AVFormatContext* indexedContext_ = nullptr;
    std::vector<std::int64_t> indexedPositions_;
    int scanLogCount_ = 0;
    // The running job and the batch merged last (owner), the hand-off.
    std::shared_ptr<MkvContentScanJob> job_;
    std::uint64_t mergedBatch_ = 0;
    platform::Mutex handoffMutex_;
    std::shared_ptr<MkvContentScanJob> handoff_ GUARDED_BY(handoffMutex_);
    std::atomic<bool> jobPending_{false};
    std::atomic<std::int64_t> searchStartUs_{0};
};

}  // namespace qx

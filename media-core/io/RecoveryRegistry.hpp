// qx::RecoveryRegistry: the container repairs as the demuxer calls them. The
// demuxer names what it asks of the repairs (the open-phase planners, the
// open-time checks, the read-time repairs and the evidence scans) and calls
// each through this table; the repairs fill the table once at start-up
// (qxresil::installContainerRepairs, repair/ContainerRepairs.hpp). An empty
// entry declines: the demuxer then goes on as when a repair finds nothing to do.
//
// This is the one place the demuxer and the repairs meet: neither includes the
// other, so the repairs work on the demuxer through qx::RecoveryHost only.
//
// Threads: installRecoveryRegistry publishes an immutable table (any thread);
// a demuxer takes the table current at its construction and keeps it.
#pragma once

#include "io/EbmlReader.hpp"
#include "io/PositionalReader.hpp"
#include "io/ReadSourceView.hpp"
#include "io/RecoveryPlan.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

struct AVFormatContext;
struct AVPacket;

// The container families' per-file repair state: the host hands each out by
// reference; the repairs that use one include its header.
namespace qxresil {
struct AsfRepairState;
struct FlvRepairState;
struct MkvFlacRepairState;
struct Mp4RepairState;
struct OverlayStamp;
struct RawAudioRepairState;
struct TsRecoveryLaneState;
}  // namespace qxresil

namespace qx {
struct FlacStreamInfo;
}  // namespace qx

namespace qxresil {

// The program whose clock the PCR scan follows (-1 where unknown).
struct TsPcrProgram {
    std::int32_t pcrPid = -1;
    std::int32_t pmtPid = -1;
    std::int32_t pmtVersion = -1;
};

// How far the demuxer lets the evidence scans read: the zero-fill scan covers
// at most 64 MiB from its start; the PCR scan spans at most 256 MiB between its
// two positions (16 MiB on a remote volume).
inline constexpr std::int64_t kTsZeroScanSpan = 64LL << 20;
inline constexpr std::int64_t kTsPcrMaxSpan = 256LL << 20;
inline constexpr std::int64_t kTsPcrMaxSpanRemote = 16LL << 20;

}  // namespace qxresil

namespace qx {

// What a repair sees of the demuxer it repairs. The demuxer is the only
// implementation; every call is made on the demux owner's thread.
class RecoveryHost {
public:
    virtual ~RecoveryHost() = default;
    virtual AVFormatContext* formatContext() const = 0;
    virtual const std::string& formatName() const = 0;
    virtual bool aborted() const = 0;
    // The path of the open source, for the repairs that open it privately.
    virtual const std::string& path() const = 0;
    // A test that answers true once the demuxer aborts or its local source is
    // absent or closing: what a waiter on a private job asks (any thread).
    virtual std::function<bool()> sourceGoneTest() const = 0;
    // Runs fn over a positional reader of the file's stored bytes (no patches)
    // and the file size; false when it did not run or the file changed meanwhile.
    virtual bool withFileReader(const std::string& path,
                                const std::function<void(const PositionalReader&, std::int64_t)>& fn,
                                bool validate) = 0;
    // Lays patches over every later read of the open file; false without a
    // local I/O, with recovery off, after an abort, when the file changed, or
    // when a patch reaches far past the end of the file and the plan does not
    // declare that it appends (qxresil::RecoveryPlan::appends).
    virtual bool installPatches(const qxresil::PatchList& patches, bool flush, bool appends = false) = 0;
    // Queues a recovery event for the player core: a damaged time range and a
    // new total duration (-1 where unknown).
    virtual void pushRecoveryEvent(const std::string& text, std::int64_t fromUs, std::int64_t untilUs,
                                   std::int64_t durationUs) = 0;
    // The planner readers: fn gets the stored bytes with the installed patches
    // laid over, or the read path's own reader with and without them.
    virtual bool withPatchedFileReader(const std::function<void(const PositionalReader&, std::int64_t)>& fn) = 0;
    virtual bool withLocalReader(const std::function<void(const PositionalReader&, std::int64_t)>& fn) = 0;
    virtual bool withPatchedLocalReader(const std::function<void(const PositionalReader&, std::int64_t)>& fn) = 0;
    // Replay after an install: the time to restart from, the restart itself
    // (1 seek failed, 2 restarted) and a byte position as a time (-1 unknown).
    virtual std::int64_t recoverySeekTargetUs() const = 0;
    virtual int replayFromRecoveryTarget(std::int64_t targetUs, const std::string& reason) = 0;
    virtual std::int64_t byteToUsGuess(std::int64_t pos) const = 0;
    // Reopens the format context over the installed patches plus `patches`,
    // swapped in only when it keeps the player's streams; true when swapped.
    virtual bool reopenInPlace(const qxresil::PatchList& patches, bool ignoreFlvPrevTag, const std::string& label,
                               bool selectedStreamsOnly, bool skipStreamComparison, std::int64_t targetUs = -1,
                               bool probeWithDeadline = false, bool dropRedeliveredPacket = false) = 0;
    // Open time: closes the context and opens it again over the installed
    // patches plus the plan's; kept when it opens with a selected video stream
    // (with a width when asked), else the previous context is reopened. True when kept.
    virtual bool reopenCandidateOrFallBack(const qxresil::RecoveryPlan& plan, bool analyze, bool requireVideoWidth,
                                           const std::string& label) = 0;
    // Open time: an open-time repair took effect (a recovery event without range).
    virtual void noteOpenRecovery(const std::string& kind, const std::string& text) = 0;
    // Read time: plans and installs a repair of the byte range [from, to) and
    // replays delivery from the recovery target; true when repaired.
    virtual bool recoverRegion(std::int64_t from, std::int64_t to, const std::string& reason) = 0;
    // The selected video and audio streams' indices in formatContext(), -1 none.
    virtual int videoIndex() const = 0;
    virtual int audioIndex() const = 0;
    // Whether the file lies on a remote volume.
    virtual bool remoteVolume() const = 0;
    // The open local source with its installed patches; an unusable view
    // when there is none, it is remote, detached, aborted or changed.
    virtual ReadSourceView captureReadSourceView() = 0;
    // A short summary of an open-time check for the open's plan log (kept
    // only with debug logging; the next plan item takes it).
    virtual void setPlanNote(const std::string& note) = 0;
    // Which bytes the open local file shows now (source null: no local file).
    virtual qxresil::OverlayStamp overlayStamp() const = 0;
    // The read-time repairs wait 300 ms after an open or a seek: true meanwhile.
    virtual bool readRepairHeld() const = 0;
    // The file offset up to which the read path has handed bytes to
    // libavformat (-1 without local I/O): patches at or past it need no replay.
    virtual std::int64_t deliveredFront() const = 0;

    // --- each container family's repair state for the open file (reset at every open) ---
    // MP4: the read-time repairs' state.
    virtual qxresil::Mp4RepairState& mp4RepairState() = 0;
    // Matroska: the FLAC lacing repair's state. loadMkvFlacTracks fills its
    // FLAC tracks and first Cluster once per open file (Matroska or WebM read
    // through local I/O only) and answers whether the file has FLAC tracks
    // and local I/O.
    virtual qxresil::MkvFlacRepairState& mkvFlacRepairState() = 0;
    virtual bool loadMkvFlacTracks() = 0;
    // MPEG-TS: the transport stream lanes' state.
    virtual qxresil::TsRecoveryLaneState& tsLaneState() = 0;
    // ASF: how far payload counts and object fragments were judged, the
    // pending media objects and the repair counts.
    virtual qxresil::AsfRepairState& asfRepairState() = 0;
    // Raw audio (ADTS AAC, AC-3, E-AC-3 elementary files): the frame repairs' state.
    virtual qxresil::RawAudioRepairState& rawAudioRepairState() = 0;
    // FLV: the repairs' state.
    virtual qxresil::FlvRepairState& flvRepairState() = 0;

};

// What the open-failure chain is told of the file besides its bytes: two
// findings of the demuxer's open-failure diagnosis, and how to see the file
// being opened with given patches laid over (an empty view when the source
// is not open or usable, or the open is aborting).
struct OpenFailureQuery {
    bool looksMp4 = false;  // the top-level box walk from offset 0 looks like MP4
    bool moofSeen = false;  // that walk met a top-level moof box
    std::function<ReadSourceView(const qxresil::PatchList&)> openingView;
};

// A planner of the open-phase candidate recovery: given the file's stored
// bytes and the patches already tried, proposes a plan (empty: nothing applies).
using OpenRecoveryPlanner = std::function<qxresil::RecoveryPlan(
    const std::string& path, const qxresil::PatchList& accumulated, const PositionalReader& reader, std::int64_t size)>;

// What the early end-of-file planner is told of the source: its container,
// and whether it lies on a remote volume (where every read is a round trip,
// so the planners that read a whole chain keep to a smaller file).
struct EarlyEofQuery {
    bool isAsf = false;
    bool isFlv = false;
    bool isAvi = false;
    bool isMp4Family = false;
    bool isOgg = false;
    bool isMatroska = false;
    bool remoteVolume = false;
};

// What the region planner is told of the demuxer: the format, the index
// entries of its main stream (file position and time in that stream's time
// base, as the container indexed them) and the delivery front in the same
// time base (INT64_MIN when unknown).
struct RegionQuery {
    struct IndexEntry {
        std::int64_t pos = -1;
        std::int64_t timestamp = 0;
    };
    bool isOgg = false;
    std::vector<IndexEntry> index;
    std::int64_t frontInStreamTb = std::numeric_limits<std::int64_t>::min();
};

// The Matroska track entries the legality test of skipped bytes judges
// blocks by: the demuxer keeps one per opened file and the test fills it
// (at most kMkvTrackCacheReads reads while it is empty).
inline constexpr int kMkvTrackCacheReads = 2;
struct MkvTrackCache {
    std::vector<qxresil::MkvTrackRecord> tracks;
    int reads = 0;
};

// What the legality test of skipped bytes is told of the demuxer: the
// format, one letter per stream in stream order (v video, a audio, d data,
// s subtitle, ? other), which streams are not played (discarded entirely),
// and the demuxer's track cache (never null when asked).
struct GapQuery {
    bool isOgg = false;
    std::string streamKinds;
    std::vector<bool> notPlayed;
    MkvTrackCache* tracks = nullptr;
};

// The planners and repairs the container recovery calls, grouped by the
// container family they serve (the planners of any container first). Every
// planner reads only through the reader it is given, bounds its own work
// (bytes read, time, memory) and returns soon after `stop` answers true; an
// empty plan declines.
struct RecoveryRegistry {
    using Check = std::function<bool(RecoveryHost&)>;
    using StrictCheck = std::function<bool(RecoveryHost&, bool strict)>;
    using ReadRepair = std::function<bool(RecoveryHost&, std::int64_t pos, bool atEof)>;
    using PositionRepair = std::function<bool(RecoveryHost&, std::int64_t pos)>;
    // May correct the packet's data in place (it is made writable first).
    using PacketRepair = std::function<bool(RecoveryHost&, AVPacket& packet)>;
    using Stop = std::function<bool()>;

    // ===== Any container ===========================================================
    // The open-failure chain: a plan for a file that failed to open, over the
    // bytes as stored (reader) with the accepted patches laid over them by the
    // chain itself. It reads only through the reader, except the steps that
    // decode, which read through query.openingView; it returns soon after
    // stop answers true.
    std::function<qxresil::RecoveryPlan(const PositionalReader& reader, std::int64_t size,
                                        const qxresil::PatchList& accepted, const OpenFailureQuery& query,
                                        const Stop& stop)>
        planOpenFailure;
    // Rebuilds a damaged container signature of a file taken for a raw stream
    // ("riff-signature", "asf-guid", "ebml-header").
    std::function<qxresil::RecoveryPlan(const PositionalReader&, std::int64_t size, const Stop& stop)>
        planContainerSignature;
    // Read time: a plan for the byte range [from, to) that delivery skipped or
    // failed to read ("mkv-cluster", "mkv-crc-size", "ogg-crc"), and a short
    // note for the log.
    std::function<qxresil::RecoveryPlan(const PositionalReader&, std::int64_t size, std::int64_t from,
                                        std::int64_t to, const RegionQuery& query, std::string* note,
                                        const Stop& stop)>
        planRegion;
    // True when [from, to) is legal skipped data: whole CRC-valid Ogg pages
    // (at most 1 MiB), or Matroska elements that may be skipped and blocks of
    // tracks not played, ending inside the head of the next delivered block.
    std::function<bool(const PositionalReader&, std::int64_t size, std::int64_t from, std::int64_t to,
                       const GapQuery& query, const Stop& stop)>
        gapIsLegalData;
    // A plan for a source that ended long before its file did; it may move
    // *front and fills *asfCheckedTo (ASF). Kinds include "mkv-region" and
    // "flv-prevtag" (ignoreFlvPrevTag alone).
    std::function<qxresil::RecoveryPlan(const PositionalReader&, std::int64_t size, const EarlyEofQuery& query,
                                        std::int64_t* front, std::int64_t* asfCheckedTo, const Stop& stop)>
        planEarlyEof;
    // One-time checks over one video packet of any container (no re-read follows).
    PacketRepair attemptMpeg2SeqHeaderFix;
    PacketRepair attemptH264PpsEntropyFix;
    // After attemptH264PpsEntropyFix repaired: the same correction on a later
    // key packet that carries the same damaged copy.
    PacketRepair reapplyH264PpsEntropyFix;

    // In every family below: the open-time checks (try...) answer whether they
    // repaired (reopened the host's context in place); the read-time repairs
    // (attempt...) answer true when they installed patches or reopened the
    // source and the packet must be read again; pos is a byte position of the
    // source.

    // ===== MP4 and fragmented MP4 ===================================================
    Check tryMp4MetadataReopen;
    Check tryMp4CttsRecovery;
    std::function<void(RecoveryHost&)> resetMp4RepairState;
    PositionRepair attemptMp4SampleTableRecovery;
    PositionRepair attemptFmp4RealignRecovery;
    PositionRepair attemptFmp4FragmentCheck;
    Check applyMp4CttsTrial;

    // ===== Matroska ================================================================
    Check tryMkvHeaderReopen;
    Check tryMkvFlacLacingReopen;
    PositionRepair attemptMkvFlacLacingRecovery;

    // ===== MPEG transport and program streams ========================================
    StrictCheck tryTsPmtReopen;
    StrictCheck tryTsTransportReopen;
    Check ensureTsRecoveryPids;
    Check tryTsAdtsReopen;
    Check tryTsPesHeaderReopen;
    ReadRepair attemptTsTransportRecovery;
    // Told of every delivery of the open transport stream to the format
    // context (file offset, bytes with the patches laid): the checks that
    // judge the bytes as they pass.
    std::function<void(RecoveryHost&, std::int64_t offset, const std::uint8_t* data, std::int64_t length)>
        watchTsDelivery;
    ReadRepair attemptTsAdtsRecovery;
    ReadRepair attemptTsPesHeaderRecovery;
    PositionRepair attemptPsPesRecovery;
    // Evidence scans (pure functions of their reader; any thread). True when
    // [from, end) holds a zero-filled transport packet; stop is asked before
    // every read.
    std::function<bool(const PositionalReader& reader, std::int64_t from, std::int64_t end,
                       const std::function<bool()>& stop)>
        tsProbeZeroFill;
    // Microseconds the program's PCR advances between two positions, or -1.
    std::function<std::int64_t(const PositionalReader& reader, std::int64_t fileSize,
                               const qxresil::TsPcrProgram& program, std::int64_t from, std::int64_t to,
                               const std::function<bool()>& stop)>
        tsScanPcrDelta;

    // ===== ASF ======================================================================
    Check tryAsfGeometryReopen;
    // Told of every delivery of an open ASF file (the packet watch of the ASF read-time checks).
    std::function<void(RecoveryHost&, std::int64_t offset, const std::uint8_t* data, std::int64_t length)>
        watchAsfDelivery;
    ReadRepair attemptAsfObjectRecovery;
    PositionRepair attemptAsfPayloadCountRecovery;

    // ===== Raw audio (ADTS AAC, AC-3, E-AC-3, FLAC) ==================================
    Check tryRawAudioFramesReopen;
    PositionRepair attemptRawAudioFrameRecovery;
    // Evidence (pure functions; any thread): bytes of a FLAC file's tail to
    // read, and the end sample of the last complete frame found in them.
    std::function<std::int64_t(const FlacStreamInfo& info, std::int64_t fileSize)> flacTailReadLength;
    std::function<bool(const std::uint8_t* tail, std::size_t length, const FlacStreamInfo& info,
                       const std::function<bool()>& aborted, std::uint64_t* outSample)>
        flacLastFrameEndSampleInTail;

    // ===== Chunked containers (AVI, RealMedia, FLV) ====================================
    Check tryAviChunkSizeReopen;
    // targetUs: the time of an index entry never delivered, -1 none; text: the finding.
    std::function<bool(RecoveryHost&, std::int64_t targetUs, const std::string& text)> attemptAviChunkSizeRecovery;
    Check tryRmStreamMapReopen;
    Check tryFlvAvcSubtypeReopen;
    PositionRepair attemptFlvAvcSubtypeRecovery;
    // Told of every delivery of an open FLV file (the AVC packet-type watch).
    std::function<void(RecoveryHost&, std::int64_t offset, const std::uint8_t* data, std::int64_t length)>
        watchFlvDelivery;
    Check attemptFlvStreamExplosionRecovery;
};

// The table current now: an empty one (every repair declines) until the
// repairs install theirs.
std::shared_ptr<const RecoveryRegistry> recoveryRegistry();
// Replaces the table; demuxers made before keep the one they took.
void installRecoveryRegistry(RecoveryRegistry registry);

}  // namespace qx

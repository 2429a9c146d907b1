// qx::ContainerStepHost: what a container family's own steps (the MP4 seek's
// landing check, the MPEG keyframe walk and transport stream keyframe scan,
// the transport stream sync probes and island bisection, the program stream
// pack chain walk, the AV1 Annex B tail drain, the Matroska video track
// isolation, the ASF payload check, each family's open-time checks ...) ask
// of the demuxer that drives them: its format context and open input, reads
// and seeks as the read path makes them, the open's check accounting, and
// the recovery events. The family objects (Mp4Recovery,
// MkvRecovery, TsPsRecovery, ChunkedRecovery, AsfRecovery, RawAudioRecovery,
// AnnexBTailDrain) keep their state and their steps; the demuxer implements
// this interface for them and nothing else of it is theirs to reach, so a
// change to one family's handling stays in that family's files.
//
// Threads: the demux owner's; every call is made inside one of the demuxer's
// owner entries (an open, a seek, a read).
#pragma once

#include "io/PositionalReader.hpp"
#include "io/ReadSourceView.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct AVFormatContext;
struct AVPacket;

namespace qxresil {
struct OverlayStamp;
}

namespace qx {

struct ContainerFormat;
class LocalFileIO;

class ContainerStepHost {
public:
    virtual ~ContainerStepHost() = default;

    // The open format context (null without one).
    virtual AVFormatContext* formatContext() const = 0;
    // Which container family is open.
    virtual const ContainerFormat& containerFormat() const = 0;
    // Whether container recovery is on (QX_RESILIENT), and whether the demuxer aborted.
    virtual bool resilient() const = 0;
    virtual bool aborted() const = 0;
    // Recovery may act now: on, and the demuxer not aborted.
    bool recoveryActive() const { return resilient() && !aborted(); }
    // The selected video stream (-1 none) and the timeline's origin (absolute µs).
    virtual int videoIndex() const = 0;
    virtual std::int64_t timelineOriginUs() const = 0;

    // The open local source: shared (kept alive by the caller), or the
    // owner's own view (null without one); its read position in the format
    // context's I/O.
    virtual std::shared_ptr<LocalFileIO> currentLocalIO() const = 0;
    virtual LocalFileIO* readSource() const = 0;
    virtual std::int64_t ioPosition() const = 0;
    // The open local source with its installed patches.
    virtual ReadSourceView captureReadSourceView() = 0;
    // Runs fn over a positional reader of the open file's stored bytes with
    // the installed patches laid over, and its size; false when it did not run.
    virtual bool withPatchedFileReader(const std::function<void(const PositionalReader&, std::int64_t)>& fn) = 0;
    // The same over the stored bytes alone (no patches).
    virtual bool withStoredFileReader(const std::function<void(const PositionalReader&, std::int64_t)>& fn) = 0;
    // The read path's own checks' reader (counted apart from planning) with
    // the installed patches laid over, and which bytes it shows.
    virtual bool withPatchedLocalReader(const std::function<void(const PositionalReader&, std::int64_t)>& fn) = 0;
    virtual qxresil::OverlayStamp overlayStamp() const = 0;

    // The next packet as the next reads would see it (a Dolby Vision base
    // packet joined with its enhancement packet); a negative error at the end.
    virtual int readAsDelivered(AVPacket* pkt) = 0;
    // The enhancement stream of a joined dual-layer title, -1 when none is joined.
    virtual int joinedEnhancementStream() const = 0;
    // Packets read ahead by a step, delivered first by the next reads, in
    // order; dropSeekPushback frees them (and what the joiner held).
    virtual void pushBackSeekPacket(AVPacket* owned) = 0;
    virtual void dropSeekPushback() = 0;
    // One libavformat seek of one stream to an absolute time (origin included).
    virtual int rawSeekToAbsUs(std::int64_t absUs, int streamIndex, bool forward) = 0;

    // Where delivery stands: the last delivered packet's position (-1 none)
    // and time (absolute µs, -1 none).
    virtual std::int64_t deliveryPos() const = 0;
    virtual std::int64_t lastDeliveredUs() const = 0;
    // The transport stream keyframe scan: whether a seek may run it (not
    // switched off, not retired in this session), and its retirement.
    virtual bool tsRapScanAllowed() const = 0;
    virtual void retireTsRapScan() = 0;
    // A repair the player is told of (-1 where unknown).
    virtual void pushRecoveryEvent(const std::string& text, std::int64_t fromUs, std::int64_t untilUs,
                                   std::int64_t durationUs) = 0;

    // libavformat's name of the open input's format, and the selected audio
    // stream (-1 none).
    virtual const std::string& formatName() const = 0;
    virtual int audioIndex() const = 0;
    // Whether the open source lies on a network volume.
    virtual bool remoteVolume() const = 0;
    // The abort as the test the planners and walks poll.
    virtual const std::function<bool()>& abortTest() const = 0;
    // Whether the open file is still the same unchanged file (evidence found
    // in it stands); a stuck check is abandoned at the next abort (false).
    virtual bool evidenceSourceUnchanged() = 0;
    // Whether the selected video stream was discarded for good so that the
    // audio plays alone; noteVideoIsolated discards it and starts delivery
    // again from the top (the stream left in the format context stays
    // discarded by the caller).
    virtual bool videoIsolated() const = 0;
    virtual void noteVideoIsolated() = 0;

    // The open-time checks (made once the open's streams are known): runs
    // check under label in the open's own accounting (with debugging on, its
    // time and reads join the open's plan summary).
    virtual void runOpenCheck(const char* label, const std::function<void()>& check) = 0;
    // The MP4 family's box probe found the open file fragmented.
    virtual void noteFragmentedMp4() = 0;
    // The open pipeline's repair of an MP4 that opened without a playable
    // track (its planners' plan, then a reopen that falls back when the plan
    // did not help; analyze: the open analyses streams); true when it took effect.
    virtual bool tryNoPlayableTrackReopen(bool analyze) = 0;
};

}  // namespace qx

// qx::Mp4Recovery: the MP4 family's recovery state of the open file, held by
// the demuxer's reader and made anew at every open: the repairs' own state
// (qxresil::Mp4RepairState, which the repairs reach through
// RecoveryHost::mp4RepairState), the NAL length chain watch of the selected
// video stream, and the per-source budgets of the sample-table repair (plain
// files) and the fragment run realignment (fragmented files), which it asks
// itself through the demuxer's RepairCalls.
//
// The watch judges each delivered packet of the selected video stream: a
// plain file asks the sample-table repair at the first damaged chain, a
// fragmented one asks the realignment at the third damaged packet in a row
// (a clean packet or a seek ends the run).
//
// The family's steps are its own, made through the demuxer's
// ContainerStepHost: the watch (watchNalChain), the H.264 entropy check of
// key packets (checkPpsEntropy) and the seek's landing check
// (verifySeekLanding, Mp4SeekLanding.cpp); the growth following asks it
// whether a growing file's top-level boxes are whole (topLevelBoxesWhole). The last two keep their state
// here too, each cleared where its session ends (a new seek session, the
// read path's reset) as well as at every open. The open's checks
// (runOpenChecks) and the read path's one-shot fragment check (oneShotCheck)
// are the family's too.
//
// Threads: the demux owner's. Only the composition-offset trial in the
// repairs' state crosses threads, and it publishes its result itself
// (qxresil::Mp4CttsTrial: done, released after the result is written, with a
// wake-up for the read holding a packet of its window back).
#pragma once

#include "io/Mp4RepairState.hpp"
#include "io/PositionalReader.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>

struct AVPacket;

namespace qx {

class ContainerStepHost;
class RepairCalls;

struct Mp4Recovery {
    // The per-source budgets: the sample-table repair is asked while it has
    // repaired at most once and been tried fewer than 8 times, the
    // realignment while it was tried at most 15 times.
    static constexpr int kTableRepairsMax = 1;
    static constexpr int kTableAttemptsMax = 8;
    static constexpr int kRealignAttemptsMax = 15;
    // Damaged packets in a row before a fragmented file is realigned.
    static constexpr int kDamagedRun = 3;

    // What the watch asks of the repairs after a packet.
    enum class Ask { Nothing, SampleTable, Realign };

    qxresil::Mp4RepairState repairs;
    int tableAttempts = 0, tableRepairs = 0;
    int realignAttempts = 0;

    // The seek's landing check (verifySeekLanding): the sync samples
    // already proved, and the false ones corrected (reported up to a limit
    // per session). Cleared with the seek session (resetSeekSession).
    std::set<std::int64_t> verifiedRaps;
    int rapCorrections = 0;

    // The H.264 entropy repair of the selected video's key packets: asked
    // once per session; once it took effect, later key packets with the same
    // damaged copy are corrected too, at most 4096 times (checkPpsEntropy).
    // Cleared with the read path (resetForSession).
    bool ppsFixTried = false;
    bool ppsFixAccepted = false;
    int ppsFixReapplies = 0;

    // Whether the budgets leave a repair to ask for.
    bool withinBudget(bool fragmented) const {
        return fragmented ? realignAttempts <= kRealignAttemptsMax
                          : tableRepairs <= kTableRepairsMax && tableAttempts < kTableAttemptsMax;
    }
    // The video stream's NAL framing, from its codec and configuration
    // record, taken the first time the watch runs in the open file.
    bool framingKnown() const { return framingKnown_; }
    void setFraming(std::int32_t kind, std::int32_t lengthSize, bool hevc) {
        framingKnown_ = true;
        nalKind_ = kind;
        nalLengthSize_ = lengthSize;
        nalHevc_ = hevc;
    }
    // The read path's watch over a delivered packet: in an MP4 file with
    // recovery on, a packet of the selected video stream is judged (its
    // framing taken the first time) and, within the budgets, the repair the
    // judgement asks for is asked; true when it repaired the source.
    bool watchNalChain(ContainerStepHost& host, const RepairCalls& calls, const AVPacket& pkt);
    // The read path's H.264 entropy check of a delivered key packet of the
    // selected video stream of an MP4 file with recovery on: the repair is
    // asked once per session, and once it took effect it is applied again
    // to later key packets carrying the same damaged copy (the repair
    // corrects the packet in place).
    void checkPpsEntropy(ContainerStepHost& host, const RepairCalls& calls, AVPacket& pkt);
    // Judges one packet of the selected video stream (data and size as delivered).
    Ask judge(const std::uint8_t* data, std::size_t size, bool fragmented);
    // A seek: no damaged run spans it.
    void endRun() { badRun_ = 0; }
    // Asks the sample-table repair (plain files) or the realignment
    // (fragmented) for the packet at pos and counts it against the budgets;
    // false, and nothing counted, while recovery is off or the demuxer aborts.
    bool askSampleTable(const RepairCalls& calls, std::int64_t pos);
    bool askRealign(const RepairCalls& calls, std::int64_t pos);
    // After a seek of a plain MP4 file's selected video stream S to absUs:
    // classifies the landing sample from its NAL units and, when the sample
    // table called a P or B picture a sync sample, de-flags the false sync
    // samples up to the true random access point in the seek direction and
    // seeks again (result receives that seek's result). The packets read to
    // find the landing stay pushed back for the next reads.
    void verifySeekLanding(ContainerStepHost& host, std::int64_t absUs, int S, bool forward, int& result);
    // Holds a packet of the composition-offset trial's window back until the
    // trial's verdict, so that the verdict reaches the packet before the
    // player does: returns at once for any other packet or when no trial
    // runs, else when the trial is done, its hold time has passed or stop()
    // (a stop, close or waiting seek) is true. True when it waited.
    bool awaitCttsVerdict(std::int32_t stream, std::int64_t pos, const std::function<bool()>& stop) const;
    // A growing MP4 file read through reader: whether every top-level box up
    // to size is whole, but for media data still being written (the last box
    // may be an mdat cut short). Boxes found whole stay whole (the file is
    // appended to): the walk goes on from wholeTo, which the caller keeps per
    // source, and reads at most 4096 box headers per call.
    static bool topLevelBoxesWhole(const PositionalReader& reader, std::int64_t size, std::int64_t& wholeTo);

    // The open-time checks of an MP4 file, in this order, each under its
    // label (ContainerStepHost::runOpenCheck): with recovery on, whether the
    // file is fragmented (mp4-moof); then, for a plain file while recovery is
    // on and the open not aborted, the metadata repair (mp4-meta), the
    // composition-offset repair (mp4-ctts) and the repair of a file without a
    // playable track (mp4-noplay). Nothing for other containers.
    void runOpenChecks(ContainerStepHost& host, const RepairCalls& calls, bool analyze);
    // The read path's one-shot check of a delivered packet (with a position)
    // of a fragmented MP4 file: the fragment check at its position; true when
    // it repaired the source.
    bool oneShotCheck(ContainerStepHost& host, const RepairCalls& calls, const AVPacket& pkt);
    // The read path starts afresh (a new media session): the entropy repair's decision goes.
    void resetForSession() {
        ppsFixTried = false;
        ppsFixAccepted = false;
        ppsFixReapplies = 0;
    }
    // A new seek session: the landing check's proofs and corrections go.
    void resetSeekSession() {
        verifiedRaps.clear();
        rapCorrections = 0;
    }

private:
    bool framingKnown_ = false;
    std::int32_t nalKind_ = 0, nalLengthSize_ = 4;
    bool nalHevc_ = false;
    int badRun_ = 0;
};

}  // namespace qx

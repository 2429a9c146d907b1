// Discard controls of the read path (the replay discard records and which
// streams libavformat may skip), the read-error classifier, the per-session
// reset of the read path, and the planners' reopen with a patch list.
#include "demux/Demuxer.hpp"

#include "io/DoviConfigRecord.hpp"

#include <algorithm>

extern "C" {
#include <libavformat/avformat.h>
}

namespace qx {

// Keeps the read path's record of what to drop and why a read failed, and reopens the input for
// planners. armResumeDiscard and applyStreamDiscard store their requests in delivery_ and discard_
// under the owner gate. resetReadPathState wipes both together with the failure, end-of-file and
// recovery state, so a request made before a reset has to be made again.
void Demuxer::armResumeDiscard(std::int64_t resumeUs) {
    const OwnerCallGate::Scope owner(ownerGate_, "Demuxer::armResumeDiscard");
    delivery_.resumeDiscardPacket = ResumeDiscardRecord{};
    delivery_.resumeDiscardUs = resumeUs;
    delivery_.streams.fenceAtLast();
}

void Demuxer::applyStreamDiscard(int video, int audio) {
    const OwnerCallGate::Scope owner(ownerGate_, "Demuxer::applyStreamDiscard");
    discard_.video = video;
    discard_.audio = audio;
    // Recorded before the early return, so a request made without an open input is not lost;
    // reopenGrownInput applies it to the new context while pending is set.
    discard_.pending = true;
    if (!ctx_ || !format_.tsOrMatroska) return;
    for (unsigned s = 0; s < ctx_->nb_streams; ++s) {
        const int i = static_cast<int>(s);
        bool keep;
        // A Dolby Vision enhancement layer goes with the selected video: the
        // joiner's stream, or, while a program is watched for one announced
        // later, every enhancement-only stream.
        const bool enhancement =
            i == doviJoiner_.enhancementIndex ||
            (doviJoiner_.programId >= 0 && doviEnhancementOnly(doviConfigRecord(ctx_->streams[s]->codecpar)));
        // With videoIndex_ 0, audio 1 and a subtitle stream 2, a call with (-1, 1) keeps 0 and 1
        // and drops 2; with videoIsolated set, 0 is dropped too.
        if (i == videoIndex_ || enhancement)
            keep = i == video || !discard_.videoIsolated || i == audio;
        else
            keep = i == video || i == audio;
        ctx_->streams[s]->discard = keep ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }
}

bool Demuxer::lastReadErrorIsContent(int err) const {
    if (err >= 0 || err == AVERROR_EXIT || err == AVERROR(ENOMEM) || readFailure_.staleSource) return false;
    // With a local source the remaining error codes no longer matter: a count still equal to the
    // mark means no new I/O error, so the content is at fault. Mark 3 and count 4 mean an I/O
    // failure.
    if (const LocalFileIO* io = readSource()) return io->readErrors() == readFailure_.ioErrorMark;
    if (err == AVERROR_INVALIDDATA) return true;
    if (err == AVERROR(EAGAIN)) return readFailure_.consumed;
    return false;
}

void Demuxer::resetReadPathState() {
    readFailure_.staleSource = false;
    endOfStream_.store(false, std::memory_order_release);
    delivery_.lastDiscarded = delivery_.lastZero = delivery_.lastGarbage = false;
    readFailure_.ioErrorMark = 0;
    readFailure_.start = -1;
    readFailure_.end = -1;
    readFailure_.consumed = false;
    delivery_.pos = -1;
    delivery_.lastUs = -1;
    delivery_.streams.clear();
    source_.forgetDelivered();
    delivery_.maxContentEnd = -1;
    delivery_.lastVideoPacket = ResumeDiscardRecord{};
    delivery_.originInStreamTb.clear();
    delivery_.resumeDiscardPacket = ResumeDiscardRecord{};
    delivery_.resumeDiscardUs = -1;
    // No stream has index -1, and clearing pending keeps a later reopen from applying the previous
    // session's choice.
    discard_.video = discard_.audio = -1;
    discard_.pending = false;
    discard_.videoIsolated = false;
    eof_.sampleRetries = 0;
    eof_.skippedSamples = 0;
    eof_.skipNotices = 0;
    eof_.truncationEvidence = false;
    eof_.zeroTailCheckedEnd = -1;
    eof_.zeroTailChecks = 0;
    // Each container family's read path state starts afresh.
    readRecovery_.tsPs.resetForSession();
    readRecovery_.mp4.resetForSession();
    readRecovery_.mkv.resetForSession();
    readRecovery_.rawAudio.resetForSession();
    readRecovery_.chunked.resetForSession();
    readRecovery_.asf.resetCursors();
    pendingFlacLacingPos_.store(-1);
    annexB_.allowAgain();
    annexB_.last = AnnexBTailDrain::LastPacket{};
    content_.read = DemuxContentScans::ReadCursors{};
}

int Demuxer::reopenForOpenPlanner(const std::string& path, const qxresil::PatchList& patches, bool analyze) {
    closeInputOnly();
    // The address test avoids copying the list onto itself when the caller passes opened_.patches.
    // openInputOnce takes no list as an argument, so it is stored first.
    if (&patches != &opened_.patches) opened_.patches = patches;
    const int r = openInputOnce(path, 0, 0, nullptr, nullptr, 0);
    // The old input is already closed here, so a failure leaves nothing to fall back on, and the
    // stream table is not rebuilt.
    if (r < 0) return r;
    if (analyze) {
        const int a = analyzeInputOnce(nullptr);
        if (a < 0) return a;
    }
    rebuildStreamTable();
    return 0;
}

}  // namespace qx

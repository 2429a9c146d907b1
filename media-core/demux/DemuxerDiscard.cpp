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

void Demuxer::armResumeDiscard(std::int64_t resumeUs) {
    resumeDiscardPacket_ = ResumeDiscardRecord{};
    resumeDiscardUs_ = resumeUs;
    fenceUs_ = streamLastUs_;
    fencePos_ = streamLastPos_;
    fenceDtsUs_ = streamLastDtsUs_;
    const std::size_t n = std::max(fenceUs_.size(), fenceDtsUs_.size());
    fenceUs_.resize(n, -1);
    fenceDtsUs_.resize(n, -1);
    fencePos_.resize(n, -1);
}

void Demuxer::applyStreamDiscard(int video, int audio) {
    discardVideoIndex_ = video;
    discardAudioIndex_ = audio;
    discardPending_ = true;
    if (!ctx_ || !isTsOrMatroska_) return;
    for (unsigned s = 0; s < ctx_->nb_streams; ++s) {
        const int i = static_cast<int>(s);
        bool keep;
        // A Dolby Vision enhancement layer goes with the selected video: the
        // joiner's stream, or, while a program is watched for one announced
        // later, every enhancement-only stream.
        const bool enhancement =
            i == doviJoiner_.enhancementIndex ||
            (doviJoiner_.programId >= 0 && doviEnhancementOnly(doviConfigRecord(ctx_->streams[s]->codecpar)));
        if (i == videoIndex_ || enhancement)
            keep = i == video || !videoIsolated_ || i == audio;
        else
            keep = i == video || i == audio;
        ctx_->streams[s]->discard = keep ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }
}

bool Demuxer::lastReadErrorIsContent(int err) const {
    if (err >= 0 || err == AVERROR_EXIT || err == AVERROR(ENOMEM) || staleSource_) return false;
    if (const LocalFileIO* io = readSource()) return io->readErrors() == ioErrorMark_;
    if (err == AVERROR_INVALIDDATA) return true;
    if (err == AVERROR(EAGAIN)) return failedReadConsumed_;
    return false;
}

void Demuxer::resetReadPathState() {
    staleSource_ = false;
    endOfStream_.store(false, std::memory_order_release);
    lastPacketDiscarded_ = lastPacketZero_ = lastPacketGarbage_ = false;
    ioErrorMark_ = 0;
    failedReadStart_ = -1;
    failedReadEnd_ = -1;
    failedReadConsumed_ = false;
    deliveryPos_ = -1;
    lastDeliveredUs_ = -1;
    streamLastUs_.clear();
    source_.forgetDelivered();
    streamLastPos_.clear();
    maxContentEnd_ = -1;
    lastVideoPacket_ = ResumeDiscardRecord{};
    originInStreamTb_.clear();
    tsKeyIntervalUs_ = 0;
    tsLastKeyUs_ = AV_NOPTS_VALUE;
    resumeDiscardPacket_ = ResumeDiscardRecord{};
    resumeDiscardUs_ = -1;
    fenceUs_.clear();
    fencePos_.clear();
    fenceDtsUs_.clear();
    streamLastDtsUs_.clear();
    discardVideoIndex_ = discardAudioIndex_ = -1;
    discardPending_ = false;
    videoIsolated_ = false;
    sampleEofRetries_ = 0;
    skippedSamples_ = 0;
    skipNotices_ = 0;
    truncationEvidence_ = false;
    mkvSegmentChecked_ = mp3HeaderChecked_ = false;
    zeroTailCheckedEnd_ = -1;
    zeroTailChecks_ = 0;
    resetRepairTriggerState();
    resetAnnexBTailPermission();
    annexBLast_ = AnnexBLastPacket{};
    content_.read = DemuxContentScans::ReadCursors{};
}

int Demuxer::reopenForOpenPlanner(const std::string& path, const qxresil::PatchList& patches, bool analyze) {
    closeInputOnly();
    if (&patches != &openPatches_) openPatches_ = patches;
    const int r = openInputOnce(path, 0, 0, nullptr, nullptr, 0);
    if (r < 0) return r;
    if (analyze) {
        const int a = analyzeInputOnce(nullptr);
        if (a < 0) return a;
    }
    rebuildStreamTable();
    return 0;
}

}  // namespace qx

// The demuxer's side of the content scans (DemuxContentScans owns the map,
// the scan job and its hand-off): what each step is told of the open input,
// and the results that reach the file I/O (the cut ranges) and the player
// core (the job, the search mark).
#include "demux/Demuxer.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

namespace qx {

// Connects the content scans to the open input. Preparation hands over the context and format
// facts, a scan then fills the map, and publishing turns the map into cut ranges for the file I/O
// and starts the background job when there are cuts. Merging that job's results publishes again,
// so the I/O follows the map. Nearly every step first needs a prepared map and a live local I/O,
// and gives up quietly without them.
DemuxContentScans::FileReaderRun Demuxer::storedFileReader() {
    return [this](const DemuxContentScans::ReaderCallback& fn) { return withFileReader(path_, fn, false); };
}

void Demuxer::resetContentMapState() { content_.reset(); }

int Demuxer::contentPositioningStream() const { return videoIndex_ >= 0 ? videoIndex_ : audioIndex_; }

bool Demuxer::contentMapApplies() const {
    if (!ctx_ || !ownerIO() || !resilient_ || aborted()) return false;
    const int mode = ownerIO()->growthMode();
    // These are the modes of a file still being written, where a missing stretch may yet be
    // filled.
    if (mode == 2 || mode == 3) return false;
    return (format_.matroska && !format_.mpegTsOrPs) || format_.mpegTs || (format_.mp4 && !format_.fragmentedMp4);
}

bool Demuxer::mkvContentPrepare() {
    // Repeated calls are cheap: a prepared map is accepted without looking at the input again, and
    // an input found unsuitable is refused without another attempt.
    if (content_.prepared()) return true;
    if (content_.notApplicable() || !ownerIO() || !resilient_ || !ctx_) return false;
    DemuxContentScans::OpenInput input;
    input.ctx = ctx_;
    input.formatName = formatName_;
    input.videoIndex = videoIndex_;
    input.mpegTsOrPs = format_.mpegTsOrPs;
    input.fragmentedMp4 = format_.fragmentedMp4;
    return content_.prepare(input, storedFileReader(), source_.abortTest());
}

bool Demuxer::mkvContentScan(std::int64_t from, std::int64_t to, bool stopAtFirstIsland,
                             const std::function<bool()>* abort, const char* label) {
    const OwnerCallGate::Scope owner(ownerGate_, "Demuxer::mkvContentScan");
    if (!mkvContentPrepare()) return false;
    const auto flag = source_.abortFlag();
    // The flag is captured by value, but the caller's abort by pointer, so that function must
    // outlive the scan. An empty std::function is tested before the call, which would otherwise
    // throw.
    const ScanAbort stop = [flag, abort] { return flag->load() || (abort && *abort && (*abort)()); };
    return content_.scan(from, to, stopAtFirstIsland, stop, source_.remoteVolume(), storedFileReader(), label);
}

void Demuxer::mkvContentPublish() {
    const OwnerCallGate::Scope owner(ownerGate_, "Demuxer::mkvContentPublish");
    std::shared_ptr<LocalFileIO> io = ownerIO();
    if (!content_.prepared() || !ctx_ || !io) return;
    const int si = contentPositioningStream();
    if (si < 0 || static_cast<unsigned>(si) >= ctx_->nb_streams) return;
    DemuxContentScans::Cuts cuts;
    if (!content_.publish(ctx_, ctx_->streams[si], io->size(), cuts)) return;
    // Taken before the cuts are moved into the I/O, since the moved-from container could no longer
    // answer.
    const bool anyCut = !cuts.empty();
    // MP4 gives the I/O no cut ranges, yet its cuts still count below for starting the job.
    if (content_.kind() == kContentMp4)
        io->cutRanges.clear();
    else
        io->cutRanges = std::move(cuts);
    if (!content_.jobStarted() && anyCut) mkvContentStartJob();
}

void Demuxer::mkvContentStartJob() {
    std::shared_ptr<LocalFileIO> io = ownerIO();
    if (content_.jobStarted() || !content_.prepared() || !io) return;
    const int mode = io->growthMode();
    if (mode == 2 || mode == 3) return;
    const LocalFileIO::Identity id = io->identity();
    // The seed carries plain values, with the file's device, inode and size beside its path, and
    // no pointer to this demuxer or its context.
    DemuxContentScans::JobSeed seed;
    seed.path = sourceCurrentPath();
    if (seed.path.empty()) seed.path = path_;
    seed.device = id.device;
    seed.inode = id.inode;
    seed.size = io->size();
    seed.remote = source_.remoteVolume();
    seed.durationUs = durationUs_.load();
    seed.startUs = timelineOriginUs_;
    content_.startJob(seed);
}

void Demuxer::mkvContentMergeJob() {
    if (content_.mergeJob()) mkvContentPublish();
}

void Demuxer::mkvContentCancelJob() { content_.cancelJob(); }

std::int64_t Demuxer::estimateBytePos(std::int64_t t) const {
    // The end passed is duration plus origin, because map times count from the container's zero
    // and not from the start of playback.
    return content_.estimateBytePos(t, ownerIO() ? ownerIO()->size() : 0, durationUs_.load() + timelineOriginUs_);
}

}  // namespace qx

// The demuxer's side of growing files: the published growth state, the scan
// job of the stretches not written yet with its byte-to-time map, and the
// refresh at a structural end of file: libavformat may run out of what the
// container structure parsed at open describes long before the physical end
// of a file that is still being written, so the input is parsed again in
// place, or the writer is waited for until the growth verdict says the end is
// real.
#include "demux/Demuxer.hpp"

#include "io/IoSwitches.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"
#include "platform/ThreadSafety.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <climits>

namespace qx {

namespace {

// The byte-time map keeps at most this many points whatever the index holds.
constexpr int kByteTimePoints = 4096;
// libavformat stopped this far before the end of the file: its structure ends there.
constexpr std::int64_t kStructuralGapBytes = 65'536;
constexpr std::int64_t kStructuralWaitUs = 100'000;
constexpr std::int64_t kPathCheckEveryUs = 999'999;
// A reader of the source's bytes as they are now, through its auxiliary reads.
PositionalReader auxiliaryReader(LocalFileIO& io) {
    return [&io](std::int64_t offset, std::uint8_t* buffer, std::uint64_t length) {
        return io.readAt(offset, buffer, length, true);
    };
}
// The delay before reopening again after `failures` reopens in a row failed:
// 100 ms doubling to 1.6 s.
std::int64_t reopenRetryDelayUs(int failures) {
    return kStructuralWaitUs << std::clamp(failures - 1, 0, 4);
}

std::int64_t mtimeNsOf(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

void Demuxer::wakeSourceWait() {
    if (auto io = currentLocalIO()) io->wakeSourceWaits();
}

SourceGrowthSnapshot Demuxer::sourceGrowthState() const { return source_.growthState(); }

std::string Demuxer::sourceCurrentPath() const { return source_.currentPath(); }

std::shared_ptr<PendingScanJob> Demuxer::pendingScanJob() { return source_.pendingScanJob(path_); }

void Demuxer::captureByteTimeMap() {
    const OwnerCallGate::Scope owner(ownerGate_, "Demuxer::captureByteTimeMap");
    source_.byteTimeMapCaptured = true;
    if (!ctx_ || ctx_->nb_streams == 0) return;
    const int index = videoIndex_ >= 0 && static_cast<unsigned>(videoIndex_) < ctx_->nb_streams ? videoIndex_ : 0;
    AVStream* st = ctx_->streams[index];
    const int count = avformat_index_get_entries_count(st);
    const int step = count <= kByteTimePoints ? 1 : count / kByteTimePoints + 1;
    ByteTimeMap points;
    points.reserve(static_cast<std::size_t>(std::min(count, kByteTimePoints + 1)));
    for (int i = 0; i < count; i += step) {
        const AVIndexEntry* e = avformat_index_get_entry(st, i);
        if (!e || e->pos < 0 || e->timestamp == AV_NOPTS_VALUE) continue;
        points.emplace_back(e->pos, av_rescale_q(e->timestamp, st->time_base, AV_TIME_BASE_Q) - timelineOriginUs_);
    }
    std::sort(points.begin(), points.end());
    ByteTimeMap kept;
    kept.reserve(points.size());
    for (const auto& p : points)
        if (kept.empty() || (p.first > kept.back().first && p.second > kept.back().second)) kept.push_back(p);
    const std::shared_ptr<PendingScanJob> job = source_.currentScanJob();
    if (!job) return;
    platform::MutexLock lock(job->mutex);
    job->byteTimeMap = std::move(kept);
}

int Demuxer::growthRefreshOnStructuralEof() {
    std::shared_ptr<LocalFileIO> io = currentLocalIO();
    if (!io || !ctx_ || !ctx_->pb || source_.aborted()) return 0;
    SourceGrowthPub& pub = source_.growthPub();
    std::int64_t waitBegan = 0;
    auto endWait = [&] {
        if (waitBegan != 0) pub.waitingSinceUs.store(0);
        waitBegan = 0;
    };
    while (!source_.aborted() && !io->abortRequested()) {
        if (io->growthYield && *io->growthYield && (*io->growthYield)()) break;
        LocalFileIO::GrowthHistory& g = io->growth;
        const std::int64_t now = platform::clock::uptimeMicros();
        const bool wantPath = g.lastPathCheckUs == 0 || now - g.lastPathCheckUs > kPathCheckEveryUs;
        const LocalFileIO::StatProbe sp = io->probeSourceStat(wantPath);
        if (!sp.ok) {
            endWait();
            return 0;
        }
        const std::int64_t z = sp.st.st_size, m = mtimeNsOf(sp.st);
        const int mode = io->growthMode();
        if ((mode == kGrowthNone || mode == kGrowthGrace) && z == g.baselineSize && m == g.baselineMtimeNs) {
            endWait();  // nothing changed since the open: the end is real
            return 0;
        }
        io->noteSourceStat(sp, now);
        const std::int64_t p = io->position;
        if (mode == kGrowthNone || mode == kGrowthGrace) {
            io->setGrowthMode(kGrowthGrowing);
            g.lastChangeUs = now;
        }
        io->adoptGrownSize(sp.st);
        // A preallocated file, or one filled in pieces: its size says nothing.
        const bool filledInPlace = io->sparseDownload.load() || z == g.baselineSize;

        const DemuxSourceIO::StructuralRefresh state{p, z, m};
        // Reopening at a state already reopened would parse the same structure
        // and stop at the same place: that state is waited out instead, so a
        // file that stopped changing ends here.
        bool reopen = false;
        if (z - p > kStructuralGapBytes) {
            reopen = state != source_.lastStructuralRefresh;
            if (reopen && filledInPlace) {
                const int zero = io->stillZeroAt(p, 16);
                if (zero < 0) {
                    endWait();
                    return AVERROR_EXIT;
                }
                reopen = zero == 0;
            }
        } else if (!filledInPlace && state != source_.lastStructuralRefresh) {
            // libavformat stopped short of bytes written after the structure
            // now open was parsed: the piece it ended in may have been half
            // written then (a fragment whose header or data was cut off at
            // the write front). Once the writer pauses, the file is parsed
            // again however little was added: a recording ends with less than
            // the gap above.
            const std::int64_t parsedSize =
                source_.lastStructuralRefresh.size >= 0 ? source_.lastStructuralRefresh.size : g.baselineSize;
            reopen = z > p && z > parsedSize && now - g.lastChangeUs >= kStructuralWaitUs;
        }
        // An MP4 whose writer has only begun a box other than media data (a
        // fragment's header cut off at the write front) would fail to parse:
        // its next write is waited for instead.
        const bool whole = !reopen || filledInPlace || !format_.mp4 ||
                           Mp4Recovery::topLevelBoxesWhole(auxiliaryReader(*io), z, source_.mp4BoxesWholeTo);
        // After reopens that failed, the next one waits a little longer each
        // time: a file whose structure keeps failing costs a parse a second
        // at most while its writer goes on.
        const bool retryDue = source_.growthReopenFailures == 0 ||
                              now - source_.growthReopenFailedUs >= reopenRetryDelayUs(source_.growthReopenFailures);
        if (reopen && whole && retryDue) {
            endWait();
            const int r = refreshGrownStructure(state, p, z);
            if (r != 0) return r;
            io = currentLocalIO();
            if (!io) return 0;
            continue;
        }

        GrowthVerdictInput in;
        in.mode = static_cast<std::uint8_t>(io->growthMode());
        in.baselineSize = g.baselineSize;
        in.baselineMtimeNs = g.baselineMtimeNs;
        in.currentSize = z;
        in.currentMtimeNs = m;
        in.position = z;
        in.nameHint = g.nameHint;
        in.downloadHint = g.downloadHint;
        in.nowUs = now;
        in.lastChangeUs = g.lastChangeUs;
        in.writer = in.mode == kGrowthGrowing ? io->writerStateThrottled(now) : kWriterUnknown;
        in.holeWait = filledInPlace;
        in.sparse = io->sparseDownload.load();
        in.openWallNs = g.openWallNs;
        const GrowthVerdict v = qxGrowthVerdict(in);
        io->setGrowthMode(v.mode);
        if (v.action != kGrowthWait) {
            endWait();
            // The writer is done: what it wrote last is parsed once more,
            // even cut short or while a retry after failed reopens would
            // still wait.
            if (reopen) {
                const int r = refreshGrownStructure(state, p, z);
                if (r != 0) return r;
            }
            if (qxDebugEnabled() && source_.growthReopenFailures > 0)
                platform::log::printf("[Grow] 容器结构性 EOF @%lld：写入方已结束，原地重开仍失败，按结束处理\n",
                                      static_cast<long long>(p));
            return 0;
        }
        if (waitBegan == 0) {
            waitBegan = std::max<std::int64_t>(now, 1);
            pub.waitingSinceUs.store(waitBegan);
            if (qxDebugEnabled())
                platform::log::printf("[Grow] 容器结构性 EOF @%lld：等待写入方\n", static_cast<long long>(p));
        }
        io->sleepSource(kStructuralWaitUs);
    }
    endWait();
    return AVERROR_EXIT;
}

int Demuxer::refreshGrownStructure(const DemuxSourceIO::StructuralRefresh& state, std::int64_t position,
                                   std::int64_t size) {
    source_.lastStructuralRefresh = state;
    const bool ok = reopenGrownInput();
    if (qxDebugEnabled())
        platform::log::printf("[Grow] 容器结构性 EOF @%lld，文件已到 %lld：原地重开%s\n", static_cast<long long>(position),
                              static_cast<long long>(size), ok ? "续上" : "失败，等下一次写入再试");
    if (ok) {
        source_.growthReopenFailures = 0;
        return 1;
    }
    if (aborted()) return AVERROR_EXIT;
    // A reopen that met a box the writer had only begun fails. While the
    // growth verdict says the writer is still there (it holds the file, or
    // wrote within the grace time), the next write is waited for and the
    // file parsed again then; a preallocated file is waited for in the same
    // way. The end is final only when the verdict says so.
    ++source_.growthReopenFailures;
    source_.growthReopenFailedUs = platform::clock::uptimeMicros();
    return 0;
}

bool Demuxer::reopenGrownInput() {
    std::shared_ptr<LocalFileIO> oldIO = currentLocalIO();
    if (!oldIO || !ctx_ || aborted()) return false;

    struct Kept {
        int index;
        AVMediaType type;
        AVCodecID codec;
        AVRational timeBase;
    };
    std::vector<Kept> kept;
    for (int index : {videoIndex_, audioIndex_, subtitleIndex_}) {
        if (index < 0 || static_cast<unsigned>(index) >= ctx_->nb_streams) continue;
        const AVStream* st = ctx_->streams[index];
        kept.push_back({index, st->codecpar->codec_type, st->codecpar->codec_id, st->time_base});
    }
    // Delivery resumes after the latest picture delivered (or the latest
    // packet of any stream without video); audio has its own fences.
    const std::int64_t resumeUs = source_.growthResumeUs(videoIndex_);

    AVFormatContext* oldCtx = ctx_;
    AVIOContext* oldAvio = source_.avio;
    const bool analysed = analysis_.done;
    // The old input stays out of the members while the new one opens, so the
    // failure paths of the open release only what they made.
    ctx_ = nullptr;
    source_.avio = nullptr;
    source_.setCurrent(nullptr);
    auto restore = [&](AVFormatContext* ctx, AVIOContext* avio, std::shared_ptr<LocalFileIO> io) {
        ctx_ = ctx;
        source_.avio = avio;
        source_.setCurrent(std::move(io));
    };
    // The format the open found, and the file as it stood when its size was
    // taken: a probe or a parse that ran on into what the writer adds
    // meanwhile could meet a box it has only begun.
    const AVInputFormat* const format = oldCtx->iformat;
    const int r = openInputOnce(path_, 0, 0, oldIO, nullptr, 0, format, oldIO->size());
    bool ok = r >= 0 && ctx_ && !aborted();
    for (std::size_t i = 0; ok && i < kept.size(); ++i) {
        const Kept& k = kept[i];
        const AVStream* st =
            static_cast<unsigned>(k.index) < ctx_->nb_streams ? ctx_->streams[k.index] : nullptr;
        ok = st && st->codecpar->codec_type == k.type && st->codecpar->codec_id == k.codec &&
             av_cmp_q(st->time_base, k.timeBase) == 0;
    }
    if (!ok) {
        if (ctx_ || source_.avio || currentLocalIO()) closeInputOnly();
        restore(oldCtx, oldAvio, oldIO);
        analysis_.done = analysed;
        return false;
    }
    // From here the reads follow the writer again.
    if (const std::shared_ptr<LocalFileIO> fresh = currentLocalIO()) fresh->readLimit = -1;
    if (ctx_->pb) ctx_->pb->eof_reached = 0;
    // Close the replaced input through the members closeInputOnly releases.
    AVFormatContext* newCtx = ctx_;
    AVIOContext* newAvio = source_.avio;
    std::shared_ptr<LocalFileIO> newIO = currentLocalIO();
    restore(oldCtx, oldAvio, oldIO);
    closeInputOnly();
    restore(newCtx, newAvio, std::move(newIO));
    analysis_.done = analysed;

    ++source_.growthReopens;
    if (ctx_->duration != AV_NOPTS_VALUE && ctx_->duration > durationUs_.load()) durationUs_.store(ctx_->duration);
    if (discard_.pending) applyStreamDiscard(discard_.video, discard_.audio);
    if (resumeUs >= 0) {
        const int seekStream = videoIndex_ >= 0 ? videoIndex_ : (audioIndex_ >= 0 ? audioIndex_ : -1);
        if (seekStream >= 0) rawSeekToAbsUs(resumeUs, seekStream, false);
        armResumeDiscard(resumeUs + 1);
    }
    return true;
}

}  // namespace qx

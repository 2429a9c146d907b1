// The content map of a Matroska, MPEG-TS or MP4 file with missing stretches:
// preparation from the container's head, foreground scans of the byte ranges
// a seek or a jump needs, publication (index entries for libavformat, cut
// ranges for the file I/O) and the background scan job with its merges.
#include "demux/Demuxer.hpp"

#include "demux/MkvCuesLocation.hpp"
#include "io/IoSwitches.hpp"
#include "io/MkvParsers.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <climits>
#include <cstring>

namespace qx {

namespace {

constexpr std::int64_t kMiB = 1 << 20;
constexpr std::int64_t kTrackNumbersSpan = 8 * kMiB;  // readMkvTrackNumbers' own span
constexpr std::int64_t kInfoSearch = kMiB;
constexpr std::uint64_t kMaxInfoBytes = 65536;
constexpr std::int64_t kFirstClusterSearch = 4 * kMiB;
constexpr int kMaxClusterRejects = 4095;
constexpr std::int64_t kCuesHeadRead = 256 << 10;
constexpr std::int64_t kSeekHeadRead = 64 << 10;
constexpr std::uint64_t kMaxCuesSize = 1ULL << 55;
constexpr int kMaxScanLogLines = 40;
constexpr std::int64_t kDefaultScale = 1000000;
constexpr std::int64_t kTsMp4Scale = 1000;
constexpr std::int64_t kMp4ProbeLen = 4096;

bool contains(const std::string& s, const char* what) { return s.find(what) != std::string::npos; }

// The Matroska TimecodeScale from the head bytes; the default when none is given.
std::int64_t timecodeScaleIn(const std::vector<std::uint8_t>& head) {
    static constexpr std::uint8_t kInfo[4] = {0x15, 0x49, 0xA9, 0x66};
    const std::size_t n = head.size();
    for (std::size_t i = 0; i + 4 < n; ++i) {
        if (std::memcmp(&head[i], kInfo, 4) != 0) continue;
        std::uint64_t size = 0;
        bool unknown = false;
        const int l = qxresil::readEbmlVint(&head[i + 4], n - i - 4, size, unknown);
        if (l == 0 || unknown || size > kMaxInfoBytes) continue;
        const std::size_t begin = i + 4 + static_cast<std::size_t>(l);
        const std::size_t end = std::min(n, begin + static_cast<std::size_t>(size));
        for (std::size_t j = begin; j + 3 < end; ++j) {
            if (head[j] != 0x2A || head[j + 1] != 0xD7 || head[j + 2] != 0xB1) continue;
            std::uint64_t vs = 0;
            const int sl = qxresil::readEbmlVint(&head[j + 3], end - j - 3, vs, unknown);
            if (sl == 0 || unknown || vs < 1 || vs > 8 || j + 3 + sl + vs > end) continue;
            std::uint64_t v = 0;
            for (std::uint64_t k = 0; k < vs; ++k) v = (v << 8) | head[j + 3 + sl + k];
            return v == 0 || v > static_cast<std::uint64_t>(INT64_MAX) ? kDefaultScale : static_cast<std::int64_t>(v);
        }
        return kDefaultScale;
    }
    return kDefaultScale;
}

AVRational tickBase(std::int64_t scale) {
    return AVRational{static_cast<int>(std::clamp<std::int64_t>(scale, 1, INT_MAX)), 1000000000};
}

}  // namespace

Demuxer::ContentSearchMark::ContentSearchMark(std::atomic<std::int64_t>& s) : start(s) {
    std::int64_t expected = 0;
    owner = start.compare_exchange_strong(expected, std::max<std::int64_t>(1, platform::clock::uptimeMicros()));
}

Demuxer::ContentSearchMark::~ContentSearchMark() {
    if (owner) start.store(0);
}

void Demuxer::resetContentMapState() {
    mkvContentCancelJob();
    contentPrepared_ = contentNotApplicable_ = false;
    contentKind_ = kContentNone;
    contentMap_.reset();
    firstContentPos_ = -1;
    mkvTrackNumbers_.clear();
    mkvVideoTrack_ = 0;
    tsVideoPid_ = -1;
    mp4Keys_.reset();
    mp4LengthSize_ = 4;
    mp4IsHevc_ = false;
    cuesChecked_ = cuesUsable_ = false;
    cuesStart_ = cuesEnd_ = -1;
    indexedContext_ = nullptr;
    indexedPositions_.clear();
    scanLogCount_ = 0;
    mergedBatch_ = 0;
    snappedTargetUs_ = -1;
}

int Demuxer::contentPositioningStream() const { return videoIndex_ >= 0 ? videoIndex_ : audioIndex_; }

bool Demuxer::contentMapApplies() const {
    if (!ctx_ || !ownerIO() || !resilient_ || aborted()) return false;
    const int mode = ownerIO()->growthMode();
    if (mode == 2 || mode == 3) return false;
    return (isMatroska_ && !isMpegTsOrPs_) || isMpegTs_ || (isMp4_ && !isFragmentedMp4_);
}

bool Demuxer::mkvContentPrepare() {
    if (contentPrepared_) return true;
    if (contentNotApplicable_ || !ownerIO() || !resilient_ || !ctx_) return false;
    const std::string& name = formatName_;
    const bool matroska = (contains(name, "matroska") || contains(name, "webm")) && !isMpegTsOrPs_;
    if (matroska) {
        contentKind_ = kContentMatroska;
        std::vector<std::uint32_t> numbers;
        std::vector<qxresil::MkvTrackRecord> tracks;
        std::int64_t scale = kDefaultScale, first = -1;
        withFileReader(
            path_,
            [&](const PositionalReader& reader, std::int64_t size) {
                const AbortTest abort = source_.abortTest();
                numbers = readMkvTrackNumbers(reader, std::min(size, kTrackNumbersSpan), &abort);
                tracks = readMkvTracks(reader, size, &abort, nullptr);
                std::vector<std::uint8_t> head(static_cast<std::size_t>(std::max<std::int64_t>(0, std::min(size, kInfoSearch))));
                const std::int64_t got = head.empty() ? 0 : reader(0, head.data(), head.size());
                head.resize(static_cast<std::size_t>(std::max<std::int64_t>(0, got)));
                scale = timecodeScaleIn(head);
                if (numbers.empty()) return;
                qxresil::PatternSearchCache cache;
                const std::int64_t end = std::min(size, kFirstClusterSearch);
                std::int64_t from = 0;
                for (int rejects = 0; rejects <= kMaxClusterRejects && from < end; ++rejects) {
                    if (abort()) return;
                    std::int64_t hit = -1;
                    if (!qxresil::findPatternForward(reader, from, end, kMkvClusterIdBytes, hit, &abort, &cache)) return;
                    if (readMkvClusterHead(reader, hit) >= 0) {
                        first = hit;
                        return;
                    }
                    from = hit + 1;
                }
            },
            false);
        if (numbers.empty()) {
            contentNotApplicable_ = true;
            return false;
        }
        mkvTrackNumbers_ = std::move(numbers);
        mkvVideoTrack_ = 0;
        for (const auto& t : tracks)
            if (t.type == 1 && t.number != 0 && t.number < (1ULL << 31)) {
                mkvVideoTrack_ = static_cast<std::int32_t>(t.number);
                break;
            }
        firstContentPos_ = first;
        if (!contentMap_) contentMap_ = std::make_shared<qxresil::MkvContentMap>();
        contentMap_->timecodeScale = scale;
        contentPrepared_ = true;
        return true;
    }
    if (contains(name, "mpegts")) {
        contentKind_ = kContentTs;
        tsVideoPid_ = videoIndex_ >= 0 && static_cast<unsigned>(videoIndex_) < ctx_->nb_streams
                          ? ctx_->streams[videoIndex_]->id
                          : -1;
        firstContentPos_ = 0;
        if (!contentMap_) contentMap_ = std::make_shared<qxresil::MkvContentMap>();
        contentMap_->timecodeScale = kTsMp4Scale;
        contentPrepared_ = true;
        return true;
    }
    if ((contains(name, "mov") || contains(name, "mp4")) && !isFragmentedMp4_) {
        contentKind_ = kContentMp4;
        const AVStream* st = videoIndex_ >= 0 && static_cast<unsigned>(videoIndex_) < ctx_->nb_streams
                                 ? ctx_->streams[videoIndex_]
                                 : nullptr;
        const AVCodecParameters* par = st ? st->codecpar : nullptr;
        const bool h264 = par && par->codec_id == AV_CODEC_ID_H264, hevc = par && par->codec_id == AV_CODEC_ID_HEVC;
        if (!par || !(h264 || hevc) || par->extradata_size <= 6 || par->extradata[0] != 1) {
            contentKind_ = kContentNone;
            contentNotApplicable_ = true;
            return false;
        }
        mp4IsHevc_ = hevc;
        mp4LengthSize_ = h264 ? (par->extradata[4] & 3) + 1
                              : (par->extradata_size < 23 ? 4 : (par->extradata[21] & 3) + 1);
        auto keys = std::make_shared<std::vector<qxresil::Mp4KeyEntry>>();
        AVStream* stream = ctx_->streams[videoIndex_];
        const int count = avformat_index_get_entries_count(stream);
        for (int i = 0; i < count; ++i) {
            const AVIndexEntry* e = avformat_index_get_entry(stream, i);
            if (!e || !(e->flags & AVINDEX_KEYFRAME) || e->size <= 0 || e->pos < 0) continue;
            if (!keys->empty() && e->pos < keys->back().pos) {
                keys->clear();
                break;
            }
            keys->push_back({e->pos, e->size, av_rescale_q(e->timestamp, stream->time_base, AV_TIME_BASE_Q)});
        }
        if (keys->size() < 2) {
            contentKind_ = kContentNone;
            contentNotApplicable_ = true;
            return false;
        }
        firstContentPos_ = keys->front().pos;
        if (qxDebugEnabled()) platform::log::printf("[Demux] 内容地图（MP4）：关键帧样本 %zu 条\n", keys->size());
        mp4Keys_ = std::move(keys);
        if (!contentMap_) contentMap_ = std::make_shared<qxresil::MkvContentMap>();
        contentMap_->timecodeScale = kTsMp4Scale;
        contentPrepared_ = true;
        return true;
    }
    contentKind_ = kContentNone;
    contentNotApplicable_ = true;
    return false;
}

bool Demuxer::mkvCuesUsable() {
    if (cuesChecked_) return cuesUsable_;
    cuesChecked_ = true;
    cuesUsable_ = false;
    withFileReader(
        path_,
        [&](const PositionalReader& reader, std::int64_t size) {
            std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min(size, kCuesHeadRead)));
            const std::int64_t got = head.empty() ? 0 : reader(0, head.data(), head.size());
            if (got <= 0) return;
            MkvCuesLocation where = locateMkvCues(head.data(), static_cast<std::size_t>(got), size);
            if (where.status == 2 && where.nextSeekHead >= 0) {
                std::vector<std::uint8_t> more(static_cast<std::size_t>(kSeekHeadRead));
                const std::int64_t m = reader(where.nextSeekHead, more.data(), more.size());
                if (m <= 0) return;
                where = parseMkvSeekHeadElement(more.data(), static_cast<std::size_t>(m), where.segmentStart, size);
            }
            if (where.status != 1 || where.cuesOffset < 0) return;
            std::uint8_t b[32];
            const std::int64_t n = reader(where.cuesOffset, b, sizeof b);
            MkvElementHeader e;
            if (n <= 0 || !readMkvElementHeader(b, static_cast<std::size_t>(n), e)) return;
            if (e.id != kMkvCuesId || e.openSize || e.size >= kMaxCuesSize) return;
            const std::int64_t total = static_cast<std::int64_t>(e.headerLength + e.size);
            if (total > 0 && where.cuesOffset + total <= size) {
                cuesUsable_ = true;
                cuesStart_ = where.cuesOffset;
                cuesEnd_ = where.cuesOffset + total;
            }
        },
        false);
    if (qxDebugEnabled())
        platform::log::printf("[Demux] MKV Cues %s\n",
                              cuesUsable_ ? "可用" : "不可用（在文件外 / 无 SeekHead）：seek 前先建内容地图");
    return cuesUsable_;
}

bool Demuxer::mkvContentScan(std::int64_t from, std::int64_t to, bool stopAtFirstIsland,
                             const std::function<bool()>* abort, const char* label) {
    if (!mkvContentPrepare()) return false;
    const std::shared_ptr<MkvContentScanJob> job = scanJob_;
    struct ForegroundMark {
        std::shared_ptr<MkvContentScanJob> job;
        explicit ForegroundMark(std::shared_ptr<MkvContentScanJob> j) : job(std::move(j)) {
            if (job) job->foregroundScans.fetch_add(1);
        }
        ~ForegroundMark() {
            if (job) job->foregroundScans.fetch_sub(1);
        }
    } mark(job);
    const auto flag = source_.abortFlag();
    const ScanAbort stop = [flag, abort] { return flag->load() || (abort && *abort && (*abort)()); };
    const std::int64_t began = platform::clock::uptimeMicros();
    const std::int64_t readBefore = contentMap_->bytesRead;
    const std::size_t islandsBefore = contentMap_->islands.size();
    bool ok = false;
    const bool remote = source_.remoteVolume();
    const bool ran = withFileReader(
        path_,
        [&](const PositionalReader& reader, std::int64_t size) {
            switch (contentKind_) {
            case kContentMatroska:
                ok = scanMkvIslands(reader, size, from, to, mkvTrackNumbers_,
                                    mkvScanParamsFor(size, remote, false, mkvVideoTrack_), stop, stopAtFirstIsland,
                                    *contentMap_);
                break;
            case kContentTs:
                ok = scanTsIslands(reader, size, from, to, tsScanParamsFor(size, remote, tsVideoPid_), stop,
                                   stopAtFirstIsland, *contentMap_);
                break;
            case kContentMp4: {
                if (!mp4Keys_) break;
                Mp4ScanParams p;
                p.lengthSize = mp4LengthSize_;
                p.isHevc = mp4IsHevc_;
                p.probeLen = kMp4ProbeLen;
                ok = scanMp4Islands(reader, size, from, to, *mp4Keys_, p, stop, stopAtFirstIsland, *contentMap_);
                break;
            }
            default: break;
            }
        },
        false);
    ok = ok && ran;
    if (qxDebugEnabled() && (!ok || scanLogCount_ < kMaxScanLogLines)) {
        ++scanLogCount_;
        platform::log::printf("[Demux] 内容地图 %s：扫 [%lld, %lld)%s %.1fms 读 %.1fMB → 孤岛 %zu（+%zu）%s\n",
                              label ? label : "", static_cast<long long>(from), static_cast<long long>(to),
                              stopAtFirstIsland ? " 找到首个孤岛即停" : "",
                              (platform::clock::uptimeMicros() - began) / 1000.0,
                              static_cast<double>(contentMap_->bytesRead - readBefore) / kMiB,
                              contentMap_->islands.size(), contentMap_->islands.size() - std::min(islandsBefore, contentMap_->islands.size()),
                              ok ? "" : "（中止）");
    }
    return ok;
}

void Demuxer::mkvContentPublish() {
    std::shared_ptr<LocalFileIO> io = ownerIO();
    if (!contentPrepared_ || !ctx_ || !io || !contentMap_) return;
    const int si = contentPositioningStream();
    if (si < 0 || static_cast<unsigned>(si) >= ctx_->nb_streams) return;
    AVStream* st = ctx_->streams[si];
    const qxresil::MkvContentMap& map = *contentMap_;
    const std::int64_t size = io->size();
    if (ctx_ != indexedContext_) {
        indexedContext_ = ctx_;
        indexedPositions_.clear();
    }
    int added = 0;
    const AVRational ticks = tickBase(map.timecodeScale);
    auto addEntry = [&](std::int64_t pos, std::int64_t t) {
        const auto at = std::lower_bound(indexedPositions_.begin(), indexedPositions_.end(), pos);
        if (at != indexedPositions_.end() && *at == pos) return;
        if (av_add_index_entry(st, pos, av_rescale_q(t, ticks, st->time_base), 0, 0, AVINDEX_KEYFRAME) < 0) return;
        indexedPositions_.insert(at, pos);
        ++added;
    };
    if (contentKind_ == kContentMatroska) {
        for (const auto& island : map.islands) {
            bool keyed = false;
            for (const auto& e : island.entries)
                if (e.keyTs >= 0) {
                    keyed = true;
                    addEntry(e.pos, e.keyTs);
                }
            if (!keyed && !island.entries.empty()) addEntry(island.entries.front().pos, island.entries.front().ts);
        }
        // A seek into the gap after an island lands at the gap's start, not
        // at the island's last keyframe.
        for (const auto& island : map.islands)
            if (island.endPos > 0 && island.endPos < size) addEntry(island.endPos, map.islandEndTs(island));
    }

    std::vector<std::pair<std::int64_t, std::int64_t>> cuts;
    if (!map.islands.empty()) {
        const std::int64_t contentStart = firstContentPos_ >= 0 ? firstContentPos_ : map.islands.front().startPos;
        auto addPiece = [&](std::int64_t a, std::int64_t b) {
            if (cuesUsable_ && cuesStart_ < b && a < cuesEnd_) {
                if (a < cuesStart_) cuts.emplace_back(a, cuesStart_);
                if (cuesEnd_ < b) cuts.emplace_back(cuesEnd_, b);
                return;
            }
            if (a < b) cuts.emplace_back(a, b);
        };
        for (const auto& [ra, rb] : map.scanned) {
            const std::int64_t a = std::max(ra, contentStart), b = std::min(rb, size);
            for (std::int64_t v = a; v < b;) {
                if (const std::int32_t i = map.islandAt(v); i >= 0) {
                    v = map.islands[static_cast<std::size_t>(i)].endPos;
                    continue;
                }
                std::int64_t next = b;
                for (const auto& island : map.islands)
                    if (island.startPos > v) {
                        next = std::min(next, island.startPos);
                        break;
                    }
                addPiece(v, next);
                v = next;
            }
        }
        std::sort(cuts.begin(), cuts.end());
    }
    std::int64_t cutBytes = 0;
    for (const auto& c : cuts) cutBytes += c.second - c.first;
    io->cutRanges = contentKind_ == kContentMp4 ? decltype(cuts){} : cuts;
    if (!scanJob_ && !cuts.empty()) mkvContentStartJob();
    if (added && qxDebugEnabled())
        platform::log::printf("[Demux] 内容地图发布：索引条目 +%d（共 %zu 簇）截断区间 %zu 段 %.1fMB\n", added,
                              indexedPositions_.size(), cuts.size(), static_cast<double>(cutBytes) / kMiB);
}

void Demuxer::mkvContentStartJob() {
    std::shared_ptr<LocalFileIO> io = ownerIO();
    if (scanJob_ || !contentPrepared_ || !contentMap_ || !io) return;
    const int mode = io->growthMode();
    if (mode == 2 || mode == 3) return;
    auto job = std::make_shared<MkvContentScanJob>();
    const LocalFileIO::Identity id = io->identity();
    job->path = sourceCurrentPath();
    if (job->path.empty()) job->path = path_;
    job->dev = static_cast<std::uint32_t>(id.device);
    job->ino = id.inode;
    job->size = io->size();
    job->remote = source_.remoteVolume();
    job->kind = static_cast<std::uint8_t>(contentKind_);
    job->trackNumbers = mkvTrackNumbers_;
    job->videoTrack = mkvVideoTrack_;
    job->tsPid = tsVideoPid_;
    job->mp4Keys = mp4Keys_;
    job->nalLengthSize = mp4LengthSize_;
    job->isHevc = mp4IsHevc_;
    job->timecodeScale = contentMap_->timecodeScale;
    job->durationUs = durationUs_.load();
    job->startUs = timelineOriginUs_;
    job->map = std::make_shared<qxresil::MkvContentMap>(*contentMap_);
    scanJob_ = job;
    mergedBatch_ = 0;
    {
        platform::MutexLock lock(contentJobMutex_);
        jobHandoff_ = job;
    }
    // The player core takes the job when it sees it pending and runs it on its scan queue.
    jobPending_.store(true, std::memory_order_release);
    if (qxDebugEnabled())
        platform::log::printf("[Demux] 内容地图：确认无内容区，放出后台预扫任务（种子孤岛 %zu）\n",
                              contentMap_->islands.size());
}

std::shared_ptr<MkvContentScanJob> Demuxer::takeMkvContentScanJob() {
    platform::MutexLock lock(contentJobMutex_);
    jobPending_.store(false, std::memory_order_release);
    return std::move(jobHandoff_);
}

void Demuxer::mkvContentMergeJob() {
    const std::shared_ptr<MkvContentScanJob> job = scanJob_;
    if (!job || !contentMap_) return;
    const std::uint64_t batch = job->batch.load(std::memory_order_acquire);
    if (batch == mergedBatch_) return;
    qxresil::MkvContentMap copy;
    {
        std::lock_guard lock(job->mutex);
        if (!job->map) return;
        copy = *job->map;
    }
    mergedBatch_ = batch;
    qxresil::MkvContentMap& map = *contentMap_;
    for (auto& island : copy.islands) {
        for (auto& e : island.entries) {
            if (e.keyTs != -1) continue;
            const std::int32_t i = map.islandAt(e.pos);
            if (i < 0) continue;
            for (const auto& mine : map.islands[static_cast<std::size_t>(i)].entries)
                if (mine.pos == e.pos) {
                    e.keyTs = mine.keyTs;
                    break;
                }
        }
        map.insertIsland(std::move(island));
    }
    for (const auto& [a, b] : copy.scanned) map.addScanned(a, b);
    map.bytesRead = std::max(map.bytesRead, copy.bytesRead);
    if (qxDebugEnabled())
        platform::log::printf("[Demux] 内容地图：合并后台预扫第 %llu 批 → 孤岛 %zu 已扫段 %zu%s\n",
                              static_cast<unsigned long long>(batch), map.islands.size(), map.scanned.size(),
                              job->finished.load() ? "（预扫完成）" : "");
    mkvContentPublish();
}

void Demuxer::mkvContentCancelJob() {
    if (scanJob_) scanJob_->cancelled.store(true);
    scanJob_.reset();
    platform::MutexLock lock(contentJobMutex_);
    if (jobHandoff_) jobHandoff_->cancelled.store(true);
    jobHandoff_.reset();
    jobPending_.store(false, std::memory_order_release);
    contentSearchStartUs_.store(0);
}

}  // namespace qx

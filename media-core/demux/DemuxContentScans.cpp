// The demuxer's content scans: preparation of the content map from the
// container's head, foreground scans of the byte ranges a seek or a jump
// needs, publication (index entries for libavformat, cut ranges for the file
// I/O), the background scan job with its hand-off and merges.
#include "demux/DemuxContentScans.hpp"

#include "demux/MkvCuesLocation.hpp"
#include "io/AccessUnitSyntax.hpp"
#include "io/IoSwitches.hpp"
#include "io/MkvParsers.hpp"
#include "io/PatternSearch.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"
#include "platform/ThreadSafety.hpp"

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
// The loop counts from 0 up to and including this value, so up to 4096 hits are examined.
constexpr int kMaxClusterRejects = 4095;
constexpr std::int64_t kCuesHeadRead = 256 << 10;
constexpr std::int64_t kSeekHeadRead = 64 << 10;
constexpr std::uint64_t kMaxCuesSize = 1ULL << 55;
// Scans that fail are logged even after this many lines.
constexpr int kMaxScanLogLines = 40;
constexpr std::int64_t kDefaultScale = 1000000;
// Nanoseconds per tick, so TS and MP4 maps count in microseconds.
constexpr std::int64_t kTsMp4Scale = 1000;
constexpr std::int64_t kMp4ProbeLen = 4096;

bool contains(const std::string& s, const char* what) { return s.find(what) != std::string::npos; }

// The Matroska TimecodeScale from the head bytes; the default when none is given.
std::int64_t timecodeScaleIn(const std::vector<std::uint8_t>& head) {
    static constexpr std::uint8_t kInfo[4] = {0x15, 0x49, 0xA9, 0x66};
    const std::size_t n = head.size();
    // Searches byte by byte instead of walking the element tree. A chance match is passed over
    // when its length field is malformed, unknown or above 64 KiB.
    for (std::size_t i = 0; i + 4 < n; ++i) {
        if (std::memcmp(&head[i], kInfo, 4) != 0) continue;
        std::uint64_t size = 0;
        bool unknown = false;
        const int l = qxresil::readEbmlVint(&head[i + 4], n - i - 4, size, unknown);
        if (l == 0 || unknown || size > kMaxInfoBytes) continue;
        const std::size_t begin = i + 4 + static_cast<std::size_t>(l);
        // Clipped to the bytes at hand, so an element that runs past the head is still searched as
        // far as it was read.
        const std::size_t end = std::min(n, begin + static_cast<std::size_t>(size));
        for (std::size_t j = begin; j + 3 < end; ++j) {
            if (head[j] != 0x2A || head[j + 1] != 0xD7 || head[j + 2] != 0xB1) continue;
            std::uint64_t vs = 0;
            const int sl = qxresil::readEbmlVint(&head[j + 3], end - j - 3, vs, unknown);
            // The value must be 1 to 8 bytes long and lie wholly inside the searched range;
            // otherwise the search moves on by one byte.
            if (sl == 0 || unknown || vs < 1 || vs > 8 || j + 3 + sl + vs > end) continue;
            std::uint64_t v = 0;
            // Big-endian: the bytes 0F 42 40 give 1000000.
            for (std::uint64_t k = 0; k < vs; ++k) v = (v << 8) | head[j + 3 + sl + k];
            return v == 0 || v > static_cast<std::uint64_t>(INT64_MAX) ? kDefaultScale : static_cast<std::int64_t>(v);
        }
        // The first accepted element settles the matter; later matches are not tried when it holds
        // no usable scale.
        return kDefaultScale;
    }
    return kDefaultScale;
}

// A big-endian length of n bytes that is zero or fits in the rest.
bool prefixPlausible(const std::uint8_t* d, int n, int size) {
    // Callers make sure that size exceeds n, which keeps the subtraction positive and the reads
    // inside the buffer.
    std::uint64_t length = 0;
    for (int i = 0; i < n; ++i) length = (length << 8) | d[i];
    return length == 0 || length <= static_cast<std::uint64_t>(size - n);
}

// A scale of 1000000 gives 1000000/1000000000, one millisecond per tick. The clamp keeps the
// numerator within AVRational's int.
AVRational tickBase(std::int64_t scale) {
    return AVRational{static_cast<int>(std::clamp<std::int64_t>(scale, 1, INT_MAX)), 1000000000};
}

}  // namespace

// The exchange succeeds only when no search is marked, so a nested mark keeps the outer start time
// and its destructor leaves the field alone. The start is at least 1 because 0 means no search.
DemuxContentScans::SearchMark::SearchMark(DemuxContentScans& scans) : start_(scans.searchStartUs_) {
    std::int64_t expected = 0;
    owner_ = start_.compare_exchange_strong(expected, std::max<std::int64_t>(1, platform::clock::uptimeMicros()));
}

DemuxContentScans::SearchMark::~SearchMark() {
    if (owner_) start_.store(0);
}

// Cancelling comes first: once job_ is dropped, mergeJob can no longer bring the old file's
// results into a new map. Clearing indexedContext_ and the positions makes the next publish add
// its index entries afresh.
void DemuxContentScans::reset() {
    cancelJob();
    prepared_ = notApplicable_ = false;
    kind_ = kContentNone;
    map_.reset();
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
    snappedTargetUs = -1;
    noContentLandingUs = -1;
}

// Both outcomes are remembered until reset: prepared_ returns true at once, notApplicable_ returns
// false at once. A null context is not remembered, so a later call can still succeed. Matroska
// facts are read from the stored bytes, while TS and MP4 facts come from the open libavformat
// context.
bool DemuxContentScans::prepare(const OpenInput& input, const FileReaderRun& readStored, const AbortTest& abort) {
    if (prepared_) return true;
    if (notApplicable_ || !input.ctx) return false;
    const AVFormatContext* ctx = input.ctx;
    const std::string& name = input.formatName;
    const int videoIndex = input.videoIndex;
    const bool matroska = (contains(name, "matroska") || contains(name, "webm")) && !input.mpegTsOrPs;
    if (matroska) {
        kind_ = kContentMatroska;
        std::vector<std::uint32_t> numbers;
        std::vector<qxresil::MkvTrackRecord> tracks;
        std::int64_t scale = kDefaultScale, first = -1;
        readStored([&](const PositionalReader& reader, std::int64_t size) {
            numbers = readMkvTrackNumbers(reader, std::min(size, kTrackNumbersSpan), &abort);
            tracks = readMkvTracks(reader, size, &abort, nullptr);
            std::vector<std::uint8_t> head(static_cast<std::size_t>(std::max<std::int64_t>(0, std::min(size, kInfoSearch))));
            const std::int64_t got = head.empty() ? 0 : reader(0, head.data(), head.size());
            // A failed read has a negative result and leaves the head empty, so the scale falls
            // back to the default.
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
                // The ID bytes can also occur by chance inside other data, so a hit counts only if
                // a cluster head can be read there. Otherwise the search resumes one byte later.
                // With no cluster found, first stays -1 and publish falls back to the start of the
                // first island.
                if (readMkvClusterHead(reader, hit) >= 0) {
                    first = hit;
                    return;
                }
                from = hit + 1;
            }
        });
        if (numbers.empty()) {
            notApplicable_ = true;
            return false;
        }
        mkvTrackNumbers_ = std::move(numbers);
        mkvVideoTrack_ = 0;
        // Takes the first video track whose number fits a positive 32-bit integer; 0 remains when
        // there is none.
        for (const auto& t : tracks)
            if (t.type == 1 && t.number != 0 && t.number < (1ULL << 31)) {
                mkvVideoTrack_ = static_cast<std::int32_t>(t.number);
                break;
            }
        firstContentPos_ = first;
        if (!map_) map_ = std::make_shared<qxresil::MkvContentMap>();
        map_->timecodeScale = scale;
        prepared_ = true;
        return true;
    }
    if (contains(name, "mpegts")) {
        kind_ = kContentTs;
        // For MPEG-TS libavformat stores the stream's PID in id. An index outside the stream list
        // gives -1.
        tsVideoPid_ = videoIndex >= 0 && static_cast<unsigned>(videoIndex) < ctx->nb_streams
                          ? ctx->streams[videoIndex]->id
                          : -1;
        firstContentPos_ = 0;
        if (!map_) map_ = std::make_shared<qxresil::MkvContentMap>();
        map_->timecodeScale = kTsMp4Scale;
        prepared_ = true;
        return true;
    }
    if ((contains(name, "mov") || contains(name, "mp4")) && !input.fragmentedMp4) {
        kind_ = kContentMp4;
        const AVStream* st = videoIndex >= 0 && static_cast<unsigned>(videoIndex) < ctx->nb_streams
                                 ? ctx->streams[videoIndex]
                                 : nullptr;
        const AVCodecParameters* par = st ? st->codecpar : nullptr;
        const bool h264 = par && par->codec_id == AV_CODEC_ID_H264, hevc = par && par->codec_id == AV_CODEC_ID_HEVC;
        // The checks need length-prefixed H.264 or HEVC. Configuration records start with version
        // 1, whereas start-code extradata starts with a zero byte and is turned away here.
        if (!par || !(h264 || hevc) || par->extradata_size <= 6 || par->extradata[0] != 1) {
            kind_ = kContentNone;
            notApplicable_ = true;
            return false;
        }
        mp4IsHevc_ = hevc;
        // The low two bits hold the length size minus one, in byte 4 for H.264 and byte 21 for
        // HEVC: the value 3 means 4-byte lengths. A HEVC record shorter than 23 bytes is taken to
        // use 4.
        mp4LengthSize_ = h264 ? (par->extradata[4] & 3) + 1
                              : (par->extradata_size < 23 ? 4 : (par->extradata[21] & 3) + 1);
        auto keys = std::make_shared<std::vector<qxresil::Mp4KeyEntry>>();
        AVStream* stream = ctx->streams[videoIndex];
        const int count = avformat_index_get_entries_count(stream);
        for (int i = 0; i < count; ++i) {
            const AVIndexEntry* e = avformat_index_get_entry(stream, i);
            if (!e || !(e->flags & AVINDEX_KEYFRAME) || e->size <= 0 || e->pos < 0) continue;
            // The key list has to rise in file position. One step backwards empties it, and the
            // size check below then marks the whole file as not applicable.
            if (!keys->empty() && e->pos < keys->back().pos) {
                keys->clear();
                break;
            }
            keys->push_back({e->pos, e->size, av_rescale_q(e->timestamp, stream->time_base, AV_TIME_BASE_Q)});
        }
        if (keys->size() < 2) {
            kind_ = kContentNone;
            notApplicable_ = true;
            return false;
        }
        // keys is moved into mp4Keys_ further down, so the first position and the logged count
        // have to be read before that.
        firstContentPos_ = keys->front().pos;
        if (qxDebugEnabled()) platform::log::printf("[Demux] 内容地图（MP4）：关键帧样本 %zu 条\n", keys->size());
        mp4Keys_ = std::move(keys);
        if (!map_) map_ = std::make_shared<qxresil::MkvContentMap>();
        map_->timecodeScale = kTsMp4Scale;
        prepared_ = true;
        return true;
    }
    kind_ = kContentNone;
    notApplicable_ = true;
    return false;
}

// The answer is worked out once and kept, a failed read included, until reset. Besides the result
// it stores the byte range of the Cues, which publish leaves out of the cuts, so this has to run
// before publish for that range to be spared.
bool DemuxContentScans::cuesUsable(const FileReaderRun& readStored) {
    if (cuesChecked_) return cuesUsable_;
    cuesChecked_ = true;
    cuesUsable_ = false;
    readStored([&](const PositionalReader& reader, std::int64_t size) {
        std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min(size, kCuesHeadRead)));
        const std::int64_t got = head.empty() ? 0 : reader(0, head.data(), head.size());
        if (got <= 0) return;
        MkvCuesLocation where = locateMkvCues(head.data(), static_cast<std::size_t>(got), size);
        // Follows one further SeekHead at most; if that does not lead to the Cues either, they
        // count as unusable.
        if (where.status == 2 && where.nextSeekHead >= 0) {
            std::vector<std::uint8_t> more(static_cast<std::size_t>(kSeekHeadRead));
            const std::int64_t m = reader(where.nextSeekHead, more.data(), more.size());
            if (m <= 0) return;
            where = parseMkvSeekHeadElement(more.data(), static_cast<std::size_t>(m), where.segmentStart, size);
        }
        if (where.status != 1 || where.cuesOffset < 0) return;
        std::uint8_t b[32];
        // An offset alone proves little, so the element header is read at that place and must
        // carry the Cues ID and a known size.
        const std::int64_t n = reader(where.cuesOffset, b, sizeof b);
        MkvElementHeader e;
        if (n <= 0 || !readMkvElementHeader(b, static_cast<std::size_t>(n), e)) return;
        // The size limit keeps the cast and the sum below well inside the signed 64-bit range.
        if (e.id != kMkvCuesId || e.openSize || e.size >= kMaxCuesSize) return;
        const std::int64_t total = static_cast<std::int64_t>(e.headerLength + e.size);
        // In a truncated file the offset can still be valid while the element runs past the end;
        // such Cues are refused.
        if (total > 0 && where.cuesOffset + total <= size) {
            cuesUsable_ = true;
            cuesStart_ = where.cuesOffset;
            cuesEnd_ = where.cuesOffset + total;
        }
    });
    if (qxDebugEnabled())
        platform::log::printf("[Demux] MKV Cues %s\n",
                              cuesUsable_ ? "可用" : "不可用（在文件外 / 无 SeekHead）：seek 前先建内容地图");
    return cuesUsable_;
}

// Extends map_ in place for the bytes [from, to). The result is true only if readStored ran and
// the scanner completed; what an aborted scan added to the map remains there.
bool DemuxContentScans::scan(std::int64_t from, std::int64_t to, bool stopAtFirstIsland, const ScanAbort& stop,
                             bool remote, const FileReaderRun& readStored, const char* label) {
    if (!prepared_ || !map_) return false;
    // The background job yields to the foreground scans while one runs.
    struct ForegroundMark {
        // The mark keeps its own reference, so the decrement reaches the same job as the increment
        // even if job_ is reset in between.
        std::shared_ptr<MkvContentScanJob> job;
        explicit ForegroundMark(std::shared_ptr<MkvContentScanJob> j) : job(std::move(j)) {
            if (job) job->foregroundScans.fetch_add(1);
        }
        ~ForegroundMark() {
            if (job) job->foregroundScans.fetch_sub(1);
        }
    } mark(job_);
    qxresil::MkvContentMap& map = *map_;
    const std::int64_t began = platform::clock::uptimeMicros();
    const std::int64_t readBefore = map.bytesRead;
    const std::size_t islandsBefore = map.islands.size();
    bool ok = false;
    const bool ran = readStored([&](const PositionalReader& reader, std::int64_t size) {
        switch (kind_) {
        case kContentMatroska:
            ok = scanMkvIslands(reader, size, from, to, mkvTrackNumbers_,
                                mkvScanParamsFor(size, remote, false, mkvVideoTrack_), stop, stopAtFirstIsland, map);
            break;
        case kContentTs:
            ok = scanTsIslands(reader, size, from, to, tsScanParamsFor(size, remote, tsVideoPid_), stop,
                               stopAtFirstIsland, map);
            break;
        case kContentMp4: {
            if (!mp4Keys_) break;
            Mp4ScanParams p;
            p.lengthSize = mp4LengthSize_;
            p.isHevc = mp4IsHevc_;
            p.probeLen = kMp4ProbeLen;
            ok = scanMp4Islands(reader, size, from, to, *mp4Keys_, p, stop, stopAtFirstIsland, map);
            break;
        }
        default: break;
        }
    });
    // ok alone is not enough, since the result of readStored must be true as well.
    ok = ok && ran;
    if (qxDebugEnabled() && (!ok || scanLogCount_ < kMaxScanLogLines)) {
        ++scanLogCount_;
        platform::log::printf("[Demux] 内容地图 %s：扫 [%lld, %lld)%s %.1fms 读 %.1fMB → 孤岛 %zu（+%zu）%s\n",
                              label ? label : "", static_cast<long long>(from), static_cast<long long>(to),
                              stopAtFirstIsland ? " 找到首个孤岛即停" : "",
                              (platform::clock::uptimeMicros() - began) / 1000.0,
                              static_cast<double>(map.bytesRead - readBefore) / kMiB, map.islands.size(),
                              map.islands.size() - std::min(islandsBefore, map.islands.size()), ok ? "" : "（中止）");
    }
    return ok;
}

// Cuts are rebuilt from nothing on each call, while index entries are only ever added, each byte
// position once per context. The result is true whenever the inputs are present, even if there is
// nothing to cut.
bool DemuxContentScans::publish(AVFormatContext* ctx, AVStream* st, std::int64_t size, Cuts& cuts) {
    cuts.clear();
    if (!prepared_ || !ctx || !st || !map_) return false;
    const qxresil::MkvContentMap& map = *map_;
    // A new context has none of the entries added earlier, so the record of added positions starts
    // again.
    if (ctx != indexedContext_) {
        indexedContext_ = ctx;
        indexedPositions_.clear();
    }
    int added = 0;
    const AVRational ticks = tickBase(map.timecodeScale);
    auto addEntry = [&](std::int64_t pos, std::int64_t t) {
        // The positions are kept sorted for the binary search. The first timestamp added for a
        // position stays; later ones are ignored.
        const auto at = std::lower_bound(indexedPositions_.begin(), indexedPositions_.end(), pos);
        if (at != indexedPositions_.end() && *at == pos) return;
        // A refused entry is not recorded, so the next publish tries it again.
        if (av_add_index_entry(st, pos, av_rescale_q(t, ticks, st->time_base), 0, 0, AVINDEX_KEYFRAME) < 0) return;
        indexedPositions_.insert(at, pos);
        ++added;
    };
    if (kind_ == kContentMatroska) {
        for (const auto& island : map.islands) {
            bool keyed = false;
            for (const auto& e : island.entries)
                if (e.keyTs >= 0) {
                    keyed = true;
                    addEntry(e.pos, e.keyTs);
                }
            // An island without a known keyframe time still gets one entry at its first cluster,
            // so that a seek has somewhere to land in it.
            if (!keyed && !island.entries.empty()) addEntry(island.entries.front().pos, island.entries.front().ts);
        }
        // A seek into the gap after an island lands at the gap's start, not
        // at the island's last keyframe.
        for (const auto& island : map.islands)
            if (island.endPos > 0 && island.endPos < size) addEntry(island.endPos, map.islandEndTs(island));
    }

    if (!map.islands.empty()) {
        // Bytes before the first content, such as the container's head, are never cut, even when
        // they have been scanned.
        const std::int64_t contentStart = firstContentPos_ >= 0 ? firstContentPos_ : map.islands.front().startPos;
        auto addPiece = [&](std::int64_t a, std::int64_t b) {
            // A piece that touches the Cues is split around them so that they stay readable. With
            // Cues at [100, 120), the piece [90, 150) becomes [90, 100) and [120, 150).
            if (cuesUsable_ && cuesStart_ < b && a < cuesEnd_) {
                if (a < cuesStart_) cuts.emplace_back(a, cuesStart_);
                if (cuesEnd_ < b) cuts.emplace_back(cuesEnd_, b);
                return;
            }
            if (a < b) cuts.emplace_back(a, b);
        };
        // Cuts are the scanned ranges minus the islands, so unscanned bytes are never cut. For
        // scanned [0, 100), content from 10 and an island at [40, 60), the walk yields [10, 40)
        // and [60, 100).
        for (const auto& [ra, rb] : map.scanned) {
            const std::int64_t a = std::max(ra, contentStart), b = std::min(rb, size);
            for (std::int64_t v = a; v < b;) {
                if (const std::int32_t i = map.islandAt(v); i >= 0) {
                    v = map.islands[static_cast<std::size_t>(i)].endPos;
                    continue;
                }
                std::int64_t next = b;
                // Islands are in file order, so the first one that starts after v is the nearest
                // and the loop can stop there.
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
    if (added && qxDebugEnabled()) {
        std::int64_t cutBytes = 0;
        for (const auto& c : cuts) cutBytes += c.second - c.first;
        platform::log::printf("[Demux] 内容地图发布：索引条目 +%d（共 %zu 簇）截断区间 %zu 段 %.1fMB\n", added,
                              indexedPositions_.size(), cuts.size(), static_cast<double>(cutBytes) / kMiB);
    }
    return true;
}

void DemuxContentScans::startJob(const JobSeed& seed) {
    // job_ stays set after the job has finished, so no second job starts until cancelJob or reset
    // clears it.
    if (job_ || !prepared_ || !map_) return;
    auto job = std::make_shared<MkvContentScanJob>();
    job->path = seed.path;
    // Cut to 32 bits just as the job cuts st_dev, so the two compare equal for the same device.
    job->dev = static_cast<std::uint32_t>(seed.device);
    job->ino = seed.inode;
    job->size = seed.size;
    job->remote = seed.remote;
    job->kind = static_cast<std::uint8_t>(kind_);
    job->trackNumbers = mkvTrackNumbers_;
    job->videoTrack = mkvVideoTrack_;
    job->tsPid = tsVideoPid_;
    job->mp4Keys = mp4Keys_;
    job->nalLengthSize = mp4LengthSize_;
    job->isHevc = mp4IsHevc_;
    job->timecodeScale = map_->timecodeScale;
    job->durationUs = seed.durationUs;
    job->startUs = seed.startUs;
    {
        platform::MutexLock lock(job->mutex);
        // A full copy, not a shared pointer to map_: the demuxer goes on changing its map without
        // the job's mutex.
        job->map = std::make_shared<qxresil::MkvContentMap>(*map_);
    }
    job_ = job;
    mergedBatch_ = 0;
    {
        // The job is stored before the pending flag goes up, so whoever sees the flag can find it
        // through takeJob.
        platform::MutexLock lock(handoffMutex_);
        handoff_ = job;
    }
    // The player core takes the job when it sees it pending and runs it on its scan queue.
    jobPending_.store(true, std::memory_order_release);
    if (qxDebugEnabled())
        platform::log::printf("[Demux] 内容地图：确认无内容区，放出后台预扫任务（种子孤岛 %zu）\n", map_->islands.size());
}

// Moves the pointer out, so a second call gets null until another job is posted. The demuxer's
// job_ still refers to the same job, which is how it can cancel and merge while the job runs.
std::shared_ptr<MkvContentScanJob> DemuxContentScans::takeJob() {
    platform::MutexLock lock(handoffMutex_);
    jobPending_.store(false, std::memory_order_release);
    return std::move(handoff_);
}

bool DemuxContentScans::mergeJob() {
    const std::shared_ptr<MkvContentScanJob> job = job_;
    if (!job || !map_) return false;
    // Pairs with the job's release increment: once a new batch number is seen, the map stored
    // before it is visible too. The number is read before the copy, so the copy may already be one
    // window newer, in which case the next call simply merges again.
    const std::uint64_t batch = job->batch.load(std::memory_order_acquire);
    if (batch == mergedBatch_) return false;
    // Copied under the lock and merged after it, so the job waits no longer than the copy takes.
    qxresil::MkvContentMap copy;
    {
        platform::MutexLock lock(job->mutex);
        if (!job->map) return false;
        copy = *job->map;
    }
    mergedBatch_ = batch;
    qxresil::MkvContentMap& map = *map_;
    for (auto& island : copy.islands) {
        for (auto& e : island.entries) {
            // The job's copy may lack a keyframe time that the demuxer's map has since obtained
            // for the same cluster position. It is carried over before the island is inserted;
            // other values of keyTs are left as they are.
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
    // The job's map started as a copy that already included the demuxer's count, so adding the two
    // would count those bytes twice.
    map.bytesRead = std::max(map.bytesRead, copy.bytesRead);
    if (qxDebugEnabled())
        platform::log::printf("[Demux] 内容地图：合并后台预扫第 %llu 批 → 孤岛 %zu 已扫段 %zu%s\n",
                              static_cast<unsigned long long>(batch), map.islands.size(), map.scanned.size(),
                              job->finished.load() ? "（预扫完成）" : "");
    return true;
}

// Sets the flag and drops the references without waiting. A job already taken by takeJob stays
// alive through its taker's pointer and stops when its reads or its window loop next test the
// flag. Calling this with no job is harmless.
void DemuxContentScans::cancelJob() {
    if (job_) job_->cancelled.store(true);
    job_.reset();
    {
        platform::MutexLock lock(handoffMutex_);
        if (handoff_) handoff_->cancelled.store(true);
        handoff_.reset();
        jobPending_.store(false, std::memory_order_release);
    }
    searchStartUs_.store(0);
}

// t is in map ticks, which for MP4 and TS are microseconds, while endUs is in microseconds for
// each kind. The result is an estimate of where to start looking, not an exact position.
std::int64_t DemuxContentScans::estimateBytePos(std::int64_t t, std::int64_t fileSize, std::int64_t endUs) const {
    if (kind_ == kContentMp4) {
        if (!mp4Keys_ || mp4Keys_->empty()) return 0;
        // A time before the first keyframe gives that keyframe's position; otherwise the last
        // listed keyframe at or before t wins.
        std::int64_t pos = mp4Keys_->front().pos;
        for (const auto& k : *mp4Keys_)
            if (k.ptsUs <= t) pos = k.pos;
        return pos;
    }
    if (!map_) return 0;
    const qxresil::MkvContentMap& map = *map_;
    const std::int64_t scale = std::max<std::int64_t>(1, map.timecodeScale);
    // (e, f) is the byte and time anchor to the left of t, (b, d) the one to the right. They start
    // as the file's beginning and end, and the loops pull them in to the nearest islands.
    std::int64_t e = 0, f = 0;
    std::int64_t b = fileSize;
    std::int64_t d = endUs * 1000 / scale;
    for (const auto& island : map.islands) {
        if (island.lastTs <= t && island.endPos > e) {
            e = island.endPos;
            f = island.lastTs;
        }
    }
    bool right = false;
    for (const auto& island : map.islands)
        if (island.firstTs > t && (!right || island.startPos < b)) {
            b = island.startPos;
            d = island.firstTs;
            right = true;
        }
    // Linear between the anchors: from 100 MiB at tick 10000 to 300 MiB at tick 30000, tick 15000
    // gives 150 MiB. The product is formed in double because it could overflow 64 bits.
    if (f < d && e < b) return e + static_cast<std::int64_t>(static_cast<double>(t - f) * (b - e) / (d - f));
    // Anchors that are out of order in time or position allow no interpolation, so the left one is
    // used.
    return e;
}

// Returns true only when the packet fails the quick prefix tests and the syntax check finds
// nothing worth keeping. An empty or null packet is not called garbage.
bool DemuxContentScans::mp4PacketGarbage(const AVPacket* pkt) const {
    if (!pkt || !pkt->data || pkt->size <= 0) return false;
    const int L = mp4LengthSize_, size = pkt->size;
    // A first length that is zero or fits the packet is enough to keep it. With 4-byte lengths, 00
    // 00 01 F4 in a 400-byte packet claims 500 bytes where 396 remain, so it goes on to the checks
    // below.
    if (L >= 1 && L <= 4 && L < size && std::min(size, 4096) >= L && prefixPlausible(pkt->data, L, size)) return false;
    // Second chance for data that really uses 4-byte lengths although the container states another
    // size.
    if ((L == 0 || L > 4 || (size >= 5 && L != 4)) && size > 4 && prefixPlausible(pkt->data, 4, size)) return false;
    const AccessUnitVerdict v =
        checkAccessUnitSyntax(pkt->data, static_cast<std::size_t>(size),
                              accessUnitKind(kAccessUnitLengthPrefixed, static_cast<std::uint64_t>(std::clamp(L, 1, 4))),
                              mp4IsHevc_ ? kAccessUnitHevc : 0, -1);
    if (v.verdict == AccessUnitVerdict::kValid) return false;
    // A verdict that is neither valid nor invalid counts as garbage at this point, since the
    // prefix tests have already failed.
    if (v.verdict != AccessUnitVerdict::kInvalid) return true;
    // An invalid packet is still kept if the check found a place to resynchronise or, after at
    // least one unit, saw a picture.
    if (v.resyncOffset > 0) return false;
    if (v.units == 0) return true;
    return !v.sawPicture;
}

}  // namespace qx

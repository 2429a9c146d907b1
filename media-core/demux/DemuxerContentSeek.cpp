// Content-map seeking and cut jumping: a file with missing stretches plays as
// a sequence of content islands. A read that ended at a cut jumps to the next
// island (with a keyframe when a seek asked for one); a seek target in a
// stretch without content snaps to the nearest usable island; a landing in a
// stretch never written with nothing after it goes back to the last stretch
// before it; and the content tests recognise noise in MPEG-TS and MP4 reads.
#include "demux/Demuxer.hpp"

#include "io/IoSwitches.hpp"
#include "io/MkvParsers.hpp"
#include "platform/Log.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <climits>
#include <string>

namespace qx {

namespace {

// Moves playback across stretches without content, using the map of content islands. After a seek,
// the landing checks mark a bad landing as a pending cut; the trailing-gap step may then go back
// to earlier content, and otherwise the cut is left for the read path. The jump after a cut scans
// forward until the next island is certain, seeks there and reads a packet. The snap works before
// a seek and moves its target out of a gap. All of them share the map, merge the background job's
// findings before searching, and publish the map after scanning.
constexpr std::int64_t kMiB = 1 << 20;
// Both are applied to map ticks without scaling, so they are true microseconds when one tick is 1
// µs, which is a timecodeScale of 1000.
constexpr std::int64_t kMp4LandingAfterUs = 250000, kMp4NextKeyMarginUs = 1000;
constexpr std::int64_t kTruncationLookBack = 16 * kMiB;
constexpr int kMaxJumpIterations = 100000;
constexpr int kMaxKeyframeExtensions = 8;
constexpr std::int64_t kSnapScanSpan = 64 * kMiB;
constexpr int kMaxSnapIterations = 100000;
constexpr std::int64_t kMp4NoiseProbe = 4096;
// A seek with nothing after its target lands at least this long before the gap.
constexpr std::int64_t kLastStretchLeadUs = 2'000'000;

AVRational tickBase(std::int64_t scale) {
    // A tick lasts scale nanoseconds: a scale of 1000000 gives 1000000/1000000000, or one
    // millisecond. The clamp keeps the numerator within int and above zero.
    return AVRational{static_cast<int>(std::clamp<std::int64_t>(scale, 1, INT_MAX)), 1000000000};
}

// The first entry of an island with a keyframe, else its first entry; null when empty.
const qxresil::MkvIslandEntry* landingEntry(const qxresil::MkvContentIsland& island) {
    for (const auto& e : island.entries)
        if (e.keyTs >= 0) return &e;
    return island.entries.empty() ? nullptr : &island.entries.front();
}

bool hasKey(const qxresil::MkvContentIsland& island) {
    return std::any_of(island.entries.begin(), island.entries.end(), [](const auto& e) { return e.keyTs >= 0; });
}

// A big-endian length of n bytes that is zero or fits in the rest.
bool prefixPlausible(const std::uint8_t* d, int n, int size) {
    // With n = 4 and size = 32, the bytes 00 00 00 1C give 28, which just fits the remaining 28;
    // 00 00 00 1D does not. The caller must ensure size is larger than n, or the subtraction goes
    // wrong.
    std::uint64_t length = 0;
    for (int i = 0; i < n; ++i) length = (length << 8) | d[i];
    return length == 0 || length <= static_cast<std::uint64_t>(size - n);
}

}  // namespace

bool Demuxer::mp4PacketGarbage(const AVPacket* pkt) const { return content_.mp4PacketGarbage(pkt); }

// Tests what lies at the place a seek reached, with one test per container. A failed test does not
// seek again; it only sets pendingCutPos, so that the landing is handled as a cut. absUs is on the
// container's timeline, with the origin still included.
void Demuxer::contentMapLandingChecks(std::int64_t absUs, bool forward) {
    const std::shared_ptr<LocalFileIO> io = ownerIO();
    if (!io || !resilient_ || growthActive() || !ctx_ || aborted()) return;

    if (format_.mp4 && !format_.fragmentedMp4 && videoIndex_ >= 0 && !content_.notApplicable() && mkvContentPrepare() &&
        content_.kind() == kContentMp4) {
        AVStream* st = ctx_->streams[videoIndex_];
        const std::int64_t ts = av_rescale_q(absUs, AV_TIME_BASE_Q, st->time_base);
        // The direction follows the seek: flag 0 finds the entry at or after the time, BACKWARD
        // the one at or before it, so the sample tested is the one such a seek would choose.
        const int index = av_index_search_timestamp(st, ts, forward ? 0 : AVSEEK_FLAG_BACKWARD);
        const AVIndexEntry* e = index >= 0 ? avformat_index_get_entry(st, index) : nullptr;
        if (e && e->pos >= 0 && e->size >= 1) {
            const int size = e->size;
            std::uint8_t head[kMp4NoiseProbe] = {};
            // Stays 0 if no reader could be had; the length tests then fail and the sample counts
            // as noise.
            std::int64_t got = 0;
            withFileReader(
                path_,
                [&](const PositionalReader& reader, std::int64_t) {
                    got = reader(e->pos, head, static_cast<std::uint64_t>(std::min<std::int64_t>(size, kMp4NoiseProbe)));
                },
                false);
            const int L = content_.mp4LengthSize();
            bool plausible = false;
            if (L >= 1 && L <= 4 && size > L && got >= L) plausible = prefixPlausible(head, L, size);
            // Second chance with a four-byte length when the declared length size fails. It is
            // skipped when that size is already 4, since the result would be the same.
            if (!plausible && size >= 5 && got >= 4 && L != 4) plausible = prefixPlausible(head, 4, size);
            // A sample that reads as nothing but zeros is a stretch never
            // written, whatever its first length says.
            if (plausible && std::all_of(head, head + std::max<std::int64_t>(got, 0), [](std::uint8_t b) { return b == 0; }))
                plausible = false;
            if (!plausible && !aborted()) {
                content_.read.pendingCutPos = e->pos;
                if (qxDebugEnabled())
                    platform::log::printf("[Demux] 内容地图（MP4）：seek 落点样本 @%lld 是噪声 → 按读截断找下一孤岛\n",
                                          static_cast<long long>(e->pos));
            }
        }
    }
    // An earlier pending cut is kept; this test only fills an empty slot.
    if (format_.mpegTs && ctx_->pb && content_.read.pendingCutPos == -1) {
        const std::int64_t pos = avio_tell(ctx_->pb);
        if (!TsPsRecovery::syncAt(*this, pos) && !aborted()) {
            // Also lets mkvContentSnapSeek() start scanning a transport stream that has no islands
            // mapped yet.
            content_.read.tsNoiseSeen = true;
            content_.read.pendingCutPos = pos;
            if (qxDebugEnabled())
                platform::log::printf("[Demux] 内容地图（TS）：seek 落点 @%lld 没有同步串（噪声区）→ 按读截断找下一孤岛\n",
                                      static_cast<long long>(pos));
        }
    }
    if (format_.matroska && !format_.mpegTsOrPs && ctx_->pb && content_.cuesKnownUsable()) {
        const std::int64_t pos = avio_tell(ctx_->pb);
        // Starts at -1 so that a reader that never ran counts the same as a position without a
        // cluster head.
        std::int64_t head = -1;
        withFileReader(
            path_, [&](const PositionalReader& reader, std::int64_t) { head = readMkvClusterHead(reader, pos); }, false);
        if (head < 0 && !aborted()) {
            content_.read.pendingCutPos = pos;
            if (qxDebugEnabled())
                platform::log::printf("[Demux] 内容地图：seek 落点 @%lld 不是簇头（未下载区）→ 按读截断找下一孤岛\n",
                                      static_cast<long long>(pos));
        }
    }
}

// Returns true only after it has moved the input to the earlier landing. On false pendingCutPos is
// left set, so the read path still deals with the cut.
bool Demuxer::landBeforeTrailingGap(std::int64_t absUs, const std::function<bool()>& cancel) {
    const std::int64_t h = content_.read.pendingCutPos;
    const std::shared_ptr<LocalFileIO> io = ownerIO();
    // A transport stream's islands start anywhere in a stream; the MP4 and
    // Matroska ones at key pictures and clusters a decoder can begin with.
    const bool keyed = (format_.mp4 && !format_.fragmentedMp4) || (format_.matroska && !format_.mpegTsOrPs);
    if (h < 0 || !keyed || !io || !resilient_ || growthActive() || aborted() || !mkvContentPrepare()) return false;
    DemuxContentScans::SearchMark searching(content_);
    mkvContentMergeJob();
    qxresil::MkvContentMap& map = *content_.map();
    const std::int64_t size = io->size();
    const std::function<bool()>* abort = cancel ? &cancel : nullptr;
    const auto contentAfter = [&] {
        return std::any_of(map.islands.begin(), map.islands.end(), [&](const auto& i) { return i.endPos > h; });
    };
    // Content after the landing: the read path jumps there as after any cut.
    for (int iter = 0; iter < kMaxJumpIterations && !contentAfter() && !map.whollyScanned(h, size); ++iter) {
        std::int64_t from = h;
        // Starts behind the range already scanned around h, so that each round covers new bytes.
        if (const auto* r = map.scannedAt(h)) from = r->second;
        const std::size_t islandsBefore = map.islands.size();
        const std::int64_t readBefore = map.bytesRead;
        if (!mkvContentScan(from, size, true, abort, "seek 落点之后")) {
            mkvContentPublish();
            return false;
        }
        // Neither a new island nor a byte read means that another round would change nothing.
        if (map.islands.size() == islandsBefore && map.bytesRead == readBefore) break;
    }
    // An unfinished scan is no proof of emptiness, so going back needs the whole stretch from h to
    // the end of the file scanned.
    if (contentAfter() || !map.whollyScanned(h, size)) {
        mkvContentPublish();
        return false;
    }
    // Nothing after it: what is left to play is the stretch before the gap,
    // from a key picture (a cluster) far enough before the gap to show the
    // end of the recording rather than its last frame.
    const std::int64_t back = std::max<std::int64_t>(0, h - kTruncationLookBack);
    if (!map.whollyScanned(back, h) && !mkvContentScan(back, h, false, abort, "seek 落点之前")) {
        mkvContentPublish();
        return false;
    }
    mkvContentPublish();
    const qxresil::MkvContentIsland* last = nullptr;
    // The last match wins, which makes it the nearest island before h as long as the islands are
    // in file order.
    for (const auto& island : map.islands)
        if (island.startPos < h) last = &island;
    if (!last) return false;
    const std::int64_t scale = std::max<std::int64_t>(map.timecodeScale, 1);
    // The lead is converted to ticks: at a scale of 1000000 it is 2000 ticks, so an island ending
    // at tick 60000 is entered at its last keyframe at or before 58000.
    const std::int64_t latest = map.islandEndTs(*last) - kLastStretchLeadUs * 1000 / scale;
    // The fallback for an island too short to hold a keyframe before that limit: its first
    // keyframe, or its first entry when it has none.
    const qxresil::MkvIslandEntry* entry = landingEntry(*last);
    for (const auto& e : last->entries)
        if (e.pos < h && e.keyTs >= 0 && e.keyTs <= latest) entry = &e;
    if (!entry) return false;
    const std::int64_t t = entry->keyTs >= 0 ? entry->keyTs : entry->ts;
    const std::int64_t landingUs = t * scale / 1000 - timelineOriginUs_;
    const std::int64_t targetUs = absUs - timelineOriginUs_;
    // The landing must lie before the requested time and not before the origin; otherwise this
    // step would not be going back.
    if (landingUs < 0 || landingUs >= targetUs) return false;
    if (qxDebugEnabled())
        platform::log::printf("[Demux] 内容地图：seek 目标 %.2fs 的落点 @%lld 之后整段无内容 → 最后一段 %.2fs（簇 @%lld）\n",
                              targetUs / 1e6, static_cast<long long>(h), landingUs / 1e6,
                              static_cast<long long>(entry->pos));
    if (!mkvContentSeekToCluster(entry->pos, t)) return false;
    // Cleared only once the seek has succeeded, since a failed one still needs the read path to
    // handle the cut.
    content_.read.pendingCutPos = -1;
    content_.noContentLandingUs = landingUs;
    return true;
}

// Positions the input on an island entry: by byte for a transport stream, by timestamp for the
// others, where pos serves only to find the entry. The return value says whether libavformat
// accepted the seek, not that the landing was checked.
bool Demuxer::mkvContentSeekToCluster(std::int64_t pos, std::int64_t ticks) {
    const int si = contentPositioningStream();
    if (si < 0 || !ctx_ || static_cast<unsigned>(si) >= ctx_->nb_streams || !content_.map()) return false;
    AVStream* st = ctx_->streams[si];
    const std::int64_t scale = std::max<std::int64_t>(1, content_.map()->timecodeScale);
    if (content_.kind() == kContentTs) {
        // Packets held back from an earlier seek belong to the old position and must not come out
        // after this one.
        dropSeekPushback();
        const std::int64_t target = TsPsRecovery::islandLandingPos(*this, pos);
        const int r = av_seek_frame(ctx_, si, target, AVSEEK_FLAG_BYTE);
        if (qxDebugEnabled())
            platform::log::printf("[Demux] 内容地图：TS 字节定位到 %lld（%.2fs）→ %d\n", static_cast<long long>(target),
                                  (ticks * scale / 1000 - timelineOriginUs_) / 1e6, r);
        return r >= 0;
    }
    if (content_.kind() == kContentMp4) {
        // The aim is a little past the entry, but short of the next one, because the seek below
        // picks a keyframe at or before its target. With entries at ticks 1000000 and 1100000, the
        // target is the smaller of 1250000 and 1099000, so the second entry is not taken by
        // mistake.
        ticks += kMp4LandingAfterUs;
        if (const std::int32_t i = content_.map()->islandAt(pos); i >= 0)
            for (const auto& e : content_.map()->islands[static_cast<std::size_t>(i)].entries)
                if (e.pos > pos) {
                    ticks = std::min(ticks, e.ts - kMp4NextKeyMarginUs);
                    break;
                }
    }
    const std::int64_t target = av_rescale_q(ticks, tickBase(scale), st->time_base);
    dropSeekPushback();
    // With the maximum equal to the target, libavformat may land at or before the target but not
    // after it.
    const int r = avformat_seek_file(ctx_, si, INT64_MIN, target, target, 0);
    if (qxDebugEnabled())
        platform::log::printf("[Demux] 内容地图：定位簇 %lld ts=%lld → %d（I/O 位置 %lld）\n", static_cast<long long>(pos),
                              static_cast<long long>(target), r, static_cast<long long>(ioPosition()));
    return r >= 0;
}

// Carries reading on after the I/O stopped at a cut. True means that a read was made and result
// holds its outcome, which may itself be an error; false means no jump was made and result is
// untouched.
bool Demuxer::mkvContentJumpAfterCut(AVPacket* pkt, int& result) {
    std::shared_ptr<LocalFileIO> io = ownerIO();
    if (!io) return false;
    // A known cut takes precedence over a merely suspected truncation. Both marks are taken and
    // cleared at once, so one stop is not handled twice.
    std::int64_t h = io->cutHitPos >= 0 ? io->cutHitPos : io->truncationPos;
    const bool suspected = io->cutHitPos < 0;
    io->cutHitPos = io->truncationPos = -1;
    io->bytesSincePacket = 0;
    const bool kindOk =
        (format_.matroska && !format_.mpegTsOrPs) || format_.mpegTs || (format_.mp4 && !format_.fragmentedMp4);
    if (!kindOk || !resilient_ || aborted() || h < 0) {
        content_.read.needKeyframe = false;
        return false;
    }
    const int mode = io->growthMode();
    if (mode == 2 || mode == 3) {
        // The cut is not final in a file still being written: read on from it.
        io->cutRanges.clear();
        io->truncationWatch = false;
        // The context may have read the cut as an end, so the I/O is put back at h before the next
        // read.
        if (ctx_->pb) avio_seek(ctx_->pb, h, SEEK_SET);
        result = readFrameGrowthAware(pkt);
        return true;
    }
    if (!mkvContentPrepare()) return false;
    DemuxContentScans::SearchMark searching(content_);
    mkvContentMergeJob();
    qxresil::MkvContentMap& map = *content_.map();
    const std::int64_t size = io->size();

    // A suspicion is checked against the file first: the stretch up to h is scanned, from the
    // cluster found at or before the last delivered position, from that position itself if none is
    // found, or from 16 MiB back when no position is known.
    if (suspected) {
        std::int64_t start = std::max<std::int64_t>(0, h - kTruncationLookBack);
        if (delivery_.pos >= 0) {
            start = delivery_.pos;
            withFileReader(
                path_,
                [&](const PositionalReader& reader, std::int64_t) {
                    std::int64_t ts = -1;
                    const AbortTest abort = source_.abortTest();
                    const std::int64_t c = findMkvClusterBackward(reader, delivery_.pos + 1, ts, &abort);
                    if (c >= 0) start = c;
                },
                false);
        }
        if (!mkvContentScan(start, h, false, nullptr, "读截断嫌疑")) return false;
        // Content at h refutes the suspicion. Reading resumes from the last entry at or before h,
        // with the truncation watch switched off first so that it does not stop reading again.
        if (const std::int32_t i = map.islandAt(h); i >= 0) {
            mkvContentPublish();
            const auto& island = map.islands[static_cast<std::size_t>(i)];
            const qxresil::MkvIslandEntry* entry = island.entries.empty() ? nullptr : &island.entries.front();
            for (const auto& e : island.entries)
                if (e.pos <= h) entry = &e;
            if (!entry) return false;
            if (qxDebugEnabled())
                platform::log::printf("[Demux] 内容地图：截断嫌疑处 %lld 仍有内容，从簇 %lld 继续\n",
                                      static_cast<long long>(h), static_cast<long long>(entry->pos));
            io->truncationWatch = false;
            if (!mkvContentSeekToCluster(entry->pos, entry->keyTs >= 0 ? entry->keyTs : entry->ts)) return false;
            io->bytesSincePacket = 0;
            result = readFrameGrowthAware(pkt);
            return true;
        }
    }

    // The next island after h.
    std::int32_t a = -1;
    // Each round picks the first island ending after h and scans the gap in front of it. A new
    // island found in the gap becomes the next candidate, so the loop settles only when nothing
    // unscanned lies between h and the chosen island, or the end of the file.
    for (int iter = 0; iter < kMaxJumpIterations; ++iter) {
        a = -1;
        for (std::size_t i = 0; i < map.islands.size(); ++i)
            if (map.islands[i].endPos > h) {
                a = static_cast<std::int32_t>(i);
                break;
            }
        const std::int64_t b = a >= 0 ? map.islands[static_cast<std::size_t>(a)].startPos : size;
        // The map claims content at h although reading stopped there, and each container settles
        // this differently. MP4 falls through to the last lines, which move h to the island's end
        // and search on from there.
        if (a >= 0 && b < h) {  // h lies inside island a
            auto& island = map.islands[static_cast<std::size_t>(a)];
            if (content_.kind() == kContentTs) {
                const std::int64_t oldEnd = island.endPos;
                // An island [100, 900) hit at 400 becomes [100, 400), and 400 to 900 is no longer
                // marked as scanned. The next round can then look there again instead of trusting
                // the old result.
                island.endPos = h;
                island.endTs = -1;
                map.removeScanned(h, oldEnd);
                if (qxDebugEnabled())
                    platform::log::printf("[Demux] 内容地图（TS）：孤岛 [%lld, %lld) 在 %lld 处撞到噪声：截到撞点，之后重探\n",
                                          static_cast<long long>(island.startPos), static_cast<long long>(oldEnd),
                                          static_cast<long long>(h));
                continue;
            }
            if (content_.kind() == kContentMatroska) {
                // For Matroska the search ends without an island, so the branch for no further
                // content below is taken.
                a = -1;
                break;
            }
            h = island.endPos;
            continue;
        }
        // An island starting exactly at h leaves no gap to scan.
        if (h >= b) break;
        if (map.whollyScanned(h, b)) break;
        std::int64_t from = h;
        if (const auto* r = map.scannedAt(h)) from = r->second;
        const std::size_t islandsBefore = map.islands.size();
        const std::int64_t readBefore = map.bytesRead;
        if (!mkvContentScan(from, b, true, nullptr, "读截断")) {
            mkvContentPublish();
            return false;
        }
        if (map.islands.size() == islandsBefore && map.bytesRead == readBefore) break;
    }
    mkvContentPublish();
    // Used only in the log and the event text. Without a delivered time it is guessed from the
    // byte position, so it may be rough.
    const std::int64_t cutUs =
        delivery_.lastUs >= 0 ? delivery_.lastUs - timelineOriginUs_ : std::max<std::int64_t>(0, byteToUsGuess(h));

    if (a < 0) {
        content_.read.needKeyframe = false;
        // Only published cut ranges count as evidence for the end-of-file checks; a stop without
        // them proves no missing stretch.
        if (!io->cutRanges.empty()) eof_.truncationEvidence = true;
        if (qxDebugEnabled())
            platform::log::printf("[Demux] 内容地图：截断点 %lld 之后没有内容 → 结束\n", static_cast<long long>(h));
        pushRecoveryEvent("之后的内容无法播放（未下载区域）", -1, -1, -1);
        return false;
    }
    if (content_.read.needKeyframe) {
        // Searches from island a onwards, so an island before the cut is not chosen.
        auto keyIsland = [&]() -> std::int32_t {
            for (std::size_t i = static_cast<std::size_t>(a); i < map.islands.size(); ++i)
                if (hasKey(map.islands[i])) return static_cast<std::int32_t>(i);
            return -1;
        };
        std::int32_t k = keyIsland();
        // Each extension scans behind the last island and stops at the next one found, at most
        // eight times. If no keyframe turns up, island a is kept and playback may resume with
        // sound only.
        for (int n = 0; k < 0 && n < kMaxKeyframeExtensions; ++n) {
            std::int64_t w = map.islands.back().endPos;
            if (const auto* r = map.scannedAt(w)) w = r->second;
            if (w >= size) break;
            const std::size_t before = map.islands.size();
            if (!mkvContentScan(w, size, true, nullptr, "读截断（找关键帧）") || map.islands.size() == before) break;
            k = keyIsland();
        }
        mkvContentPublish();
        if (k >= 0) a = k;
        content_.read.needKeyframe = false;
    }
    // The reference is taken only now: scans can add islands and move the vector's storage, so
    // until here the choice is held as an index.
    const auto& island = map.islands[static_cast<std::size_t>(a)];
    const qxresil::MkvIslandEntry* entry = landingEntry(island);
    if (!entry) return false;
    const std::int64_t t = entry->keyTs >= 0 ? entry->keyTs : entry->ts;
    // Ticks to microseconds: 5000 ticks at a scale of 1000000 are 5000 × 1000000 / 1000 = 5000000
    // µs.
    const std::int64_t U = t * std::max<std::int64_t>(map.timecodeScale, 1) / 1000;
    ++content_.read.jumpCount;
    if (qxDebugEnabled())
        platform::log::printf("[Demux] 内容地图：越过无内容区 [%lld, %lld) %.2fs → %.2fs（第 %d 次跳跃%s）\n",
                              static_cast<long long>(h), static_cast<long long>(island.startPos), cutUs / 1e6,
                              (U - timelineOriginUs_) / 1e6, content_.read.jumpCount, entry->keyTs >= 0 ? "" : "，无关键帧：只有声音");
    pushRecoveryEvent("跳过无内容区 " + std::to_string(cutUs / 1000000) + "s → " +
                          std::to_string((U - timelineOriginUs_) / 1000000) + "s",
                      -1, -1, -1);
    if (!mkvContentSeekToCluster(entry->pos, t)) return false;
    // The state is moved to the new place before the read below: noise counting restarts at this
    // entry, byte positions from before the jump are forgotten, and an end already signalled is
    // withdrawn.
    content_.read.mp4NoiseFrom = entry->pos;
    content_.read.mp4NoiseRun = 0;
    delivery_.pos = -1;
    delivery_.streams.forgetPositions();
    endOfStream_.store(false, std::memory_order_release);
    io->bytesSincePacket = 0;
    result = readFrameGrowthAware(pkt);
    return true;
}

// Moves a seek target that falls in a gap to an island. targetUs is on the container's timeline,
// origin included, and changes only when true is returned; false means that the seek should use it
// as it stands, even after a cancelled scan.
bool Demuxer::mkvContentSnapSeek(std::int64_t& targetUs, const std::function<bool()>& cancel) {
    if (!contentMapApplies()) return false;
    if (!content_.prepared() || !content_.map() || content_.map()->islands.empty()) {
        // With no islands known, only inputs whose gaps can be found by scanning go on: a
        // transport stream that has already shown noise, or Matroska. MP4 stops here.
        const bool emptyOk = (format_.mpegTs && content_.read.tsNoiseSeen) || (format_.matroska && !format_.mpegTsOrPs);
        if (!emptyOk) return false;
    }
    if (!mkvContentPrepare()) return false;
    const bool scanMode = content_.kind() == kContentTs ||
                          (content_.kind() == kContentMatroska && !content_.cuesUsable(storedFileReader()));
    qxresil::MkvContentMap& map = *content_.map();
    if (!scanMode && map.islands.empty()) return false;
    DemuxContentScans::SearchMark searching(content_);
    mkvContentMergeJob();
    const std::int64_t scale = std::max<std::int64_t>(map.timecodeScale, 1);
    // Microseconds to ticks, the reverse of the conversion at the end: 12000000 µs at a scale of
    // 1000000 is tick 12000.
    const std::int64_t K = std::max<std::int64_t>(targetUs, 0) * 1000 / scale;
    const std::int64_t size = ownerIO() ? ownerIO()->size() : 0;
    const std::function<bool()>* abort = cancel ? &cancel : nullptr;

    // Finds the islands on either side of time K and the byte range between them. With no island
    // before, the range starts at 0; with none after, it runs to the end of the file.
    auto gapAround = [&](std::int64_t& O, std::int64_t& P, std::int32_t& prev, std::int32_t& next) {
        prev = next = -1;
        for (std::size_t i = 0; i < map.islands.size(); ++i) {
            if (map.islands[i].firstTs <= K) prev = static_cast<std::int32_t>(i);
            if (map.islands[i].firstTs > K && next < 0) next = static_cast<std::int32_t>(i);
        }
        O = prev >= 0 ? map.islands[static_cast<std::size_t>(prev)].endPos : 0;
        P = next >= 0 ? map.islands[static_cast<std::size_t>(next)].startPos : size;
    };

    if (scanMode) {
        // N and R are the forward and backward edges of the search. Both start at the estimated
        // byte position of K and move apart until K is covered or the gap is used up.
        std::int64_t N = -1, R = -1;
        for (int iter = 0; iter < kMaxSnapIterations && map.islandAtTime(K) < 0; ++iter) {
            std::int64_t O, P;
            std::int32_t prev, next;
            gapAround(O, P, prev, next);
            if (iter == 0) N = R = std::clamp(estimateBytePos(K), O, std::max(O, P));
            // Clamped again each round, because an island found in the last one may have narrowed
            // the gap.
            N = std::clamp(N, O, std::max(O, P));
            R = std::clamp(R, O, std::max(O, P));
            while (const auto* r = map.scannedAt(N)) N = r->second;
            // R is an exclusive end, so the byte before it is the one to look up; any scanned
            // range ending at R is stepped over.
            for (const auto* r = map.scannedAt(R - 1); R > O && r; r = map.scannedAt(R - 1)) R = r->first;
            if (N >= P && R <= O) break;
            const std::int64_t estimate = estimateBytePos(K);
            // The edge nearer the estimate goes next, and a tie goes forward. With the estimate
            // fixed at 500 MiB, the first scan covers 500 to 564, the second 436 to 500, and the
            // third, at equal distances, goes forward again.
            const bool forward = R <= O || (N < P && estimate - R >= N - estimate);
            const std::size_t before = map.islands.size();
            const std::int64_t readBefore = map.bytesRead;
            bool ok;
            if (forward)
                ok = mkvContentScan(N, std::min(N + kSnapScanSpan, P), false, abort, "seek→");
            else
                ok = mkvContentScan(std::max(R - kSnapScanSpan, O), R, false, abort, "seek←");
            if (!ok) {
                mkvContentPublish();
                return false;
            }
            if (map.islands.size() == before && map.bytesRead == readBefore) break;
        }
        mkvContentPublish();
    }
    // Time K already has content, or no island exists to snap to, so the target stays.
    if (map.islandAtTime(K) >= 0 || map.islands.empty()) return false;
    std::int64_t O, P;
    std::int32_t prev, next;
    gapAround(O, P, prev, next);
    // Without scanning here, the gap counts as empty only if earlier scans covered all of it.
    if (!scanMode && !map.whollyScanned(O, P)) return false;
    std::int32_t target;
    // A later island is preferred, starting the keyframe search at the next one. After the last
    // island the search goes backwards for one with a keyframe, and settles for the nearest
    // earlier island when none has any.
    if (next >= 0) {
        target = map.nextKeyIsland(next);
    } else {
        target = -1;
        for (std::int32_t i = static_cast<std::int32_t>(map.islands.size()) - 1; i >= 0 && target < 0; --i)
            if (map.islands[static_cast<std::size_t>(i)].firstTs <= K && hasKey(map.islands[static_cast<std::size_t>(i)]))
                target = i;
        if (target < 0) target = prev;
    }
    if (target < 0) return false;
    const qxresil::MkvIslandEntry* entry = landingEntry(map.islands[static_cast<std::size_t>(target)]);
    if (!entry) return false;
    const std::int64_t U = (entry->keyTs >= 0 ? entry->keyTs : entry->ts) * scale / 1000;
    // Stored relative to the origin, while targetUs below keeps the container's timeline; mixing
    // the two shifts the position by the origin.
    content_.snappedTargetUs = U - timelineOriginUs_;
    if (qxDebugEnabled())
        platform::log::printf("[Demux] 内容地图：seek 目标 %.2fs 无内容 → %.2fs（%s孤岛 @%lld%s）\n",
                              (targetUs - timelineOriginUs_) / 1e6, (U - timelineOriginUs_) / 1e6,
                              next >= 0 ? "下一" : "前一", static_cast<long long>(entry->pos),
                              entry->keyTs >= 0 ? "" : "，无关键帧：只有声音");
    if (scanMode)
        pushRecoveryEvent("无内容区 seek：" + std::to_string((targetUs - timelineOriginUs_) / 1000000) + "s → " +
                              std::to_string((U - timelineOriginUs_) / 1000000) + "s",
                          -1, -1, -1);
    targetUs = U;
    return true;
}

}  // namespace qx

/*
 * Finds the keyframe to start from for a target time by reading one stream in windows that step
 * back from the target. Each window seeks to its start and reads forwards to about where the
 * previous window began, keeping the last keyframe at or before the target. If none turns up, the
 * windows grow until the floor, the span or a limit ends the search, and a last pass takes the
 * first keyframe from the head of the file. Scanner seeks, reads and adds the bytes to the shared
 * result, against which the limits are checked. On success the result owns the keyframe's packet.
 */
#include "thumbnails/TsRapScan.hpp"

#include "thumbnails/PacketGuard.hpp"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include <algorithm>
#include <limits>

namespace qx {

namespace {

constexpr std::int64_t kFirstWindowNoEstimateUs = 2'500'000;
constexpr std::int64_t kFirstWindowMinUs = 2'250'000;
constexpr std::int64_t kFirstWindowMaxUs = 11'750'000;
constexpr std::int64_t kFirstWindowMarginUs = 250'000;
constexpr std::int64_t kFallbackMaxBytes = 4'194'304;
constexpr std::int64_t kFallbackMaxPackets = 256;
// Longer gaps between keyframes are left out of the running interval estimate.
constexpr std::int64_t kMaxIntervalUs = 30'000'000;

constexpr AVRational kMicros{1, 1'000'000};

// Whether a read gave a packet; otherwise marks why it did not: the end of
// the file, an abort (AVERROR_EXIT), or any other error.
bool packetRead(int ret, bool& end, bool& aborted, bool& failed) {
    if (ret >= 0) return true;
    (ret == AVERROR_EOF ? end : ret == AVERROR_EXIT ? aborted : failed) = true;
    return false;
}

std::int64_t toUs(std::int64_t ts, AVRational tb) {
    // The no-timestamp marker has to pass through unchanged; rescaled, it could look like an
    // ordinary time to the tests that follow. At a 1/90000 time base, 90000 becomes 1000000.
    return ts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av_rescale_q(ts, tb, kMicros);
}

// a - b without overflow (saturating).
std::int64_t minusSat(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    // Taking away a positive b can only overflow downwards, and a negative b only upwards, so the
    // sign of b picks the limit.
    if (__builtin_sub_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<std::int64_t>::min()
                                                       : std::numeric_limits<std::int64_t>::max();
    return r;
}

// The seeking and reading shared by the backward windows and the fallback. It keeps pointers and a
// reference to the caller's objects, so it must not outlive them, and its constructor reads the
// stream's time base, so the stream index must be checked first. A reader may replace the packet
// reads and add a reset; the seeks go to the format context either way.
class Scanner {
public:
    Scanner(AVFormatContext* ctx, int stream, const std::function<bool()>* abortTest,
            const QXTsRapPacketReader* reader, QXTsRapScanResult& r)
        : ctx_(ctx), stream_(stream), tb_(ctx->streams[stream]->time_base), abort_(abortTest), reader_(reader), r_(r) {}

    bool aborting() const { return abort_ && *abort_ && (*abort_)(); }
    void reset() const {
        if (reader_ && reader_->reset) reader_->reset();
    }
    // With the byte flag the 0 is a file position, not a time.
    bool seekByteZero() const { return av_seek_frame(ctx_, -1, 0, AVSEEK_FLAG_BYTE) >= 0; }
    bool seekTime(std::int64_t us) const {
        // A seek on a given stream takes that stream's time units; the backward flag asks for a
        // point at or before the time.
        return av_seek_frame(ctx_, stream_, av_rescale_q(us, kMicros, tb_), AVSEEK_FLAG_BACKWARD) >= 0;
    }
    // One packet; its bytes are added to the result.
    int read(AVPacket* pkt, std::int64_t budget) {
        // Releases the previous packet's data, so a packet is valid only until the next read; one
        // worth keeping needs its own reference.
        av_packet_unref(pkt);
        if (reader_ && reader_->read) {
            std::int64_t bytes = 0;
            const int ret = reader_->read(pkt, budget, bytes);
            // Bytes a reader reports count even when its read fails; a negative count is ignored.
            r_.bytesRead += std::max<std::int64_t>(bytes, 0);
            return ret;
        }
        const int ret = av_read_frame(ctx_, pkt);
        // Packets of all streams count here, since skipping the other streams costs reading too.
        if (ret >= 0) r_.bytesRead += pkt->size;
        return ret;
    }
    AVRational timeBase() const { return tb_; }

private:
    AVFormatContext* ctx_;
    int stream_;
    AVRational tb_;
    const std::function<bool()>* abort_;
    const QXTsRapPacketReader* reader_;
    QXTsRapScanResult& r_;
};

}  // namespace

// av_packet_free also clears the pointer it is given, here just the local copy.
void QXTsRapScanResult::PacketFree::operator()(AVPacket* packet) const { av_packet_free(&packet); }

QXTsRapScanResult qxTsRapScanBackward(AVFormatContext* ctx, int streamIndex, std::int64_t targetUs,
                                      std::int64_t floorUs, const QXTsRapLimits& limits,
                                      std::int64_t* intervalEstimateUs, const std::function<bool()>* abortTest,
                                      const QXTsRapPacketReader* reader) {
    QXTsRapScanResult r;
    if (!ctx || streamIndex < 0 || static_cast<unsigned>(streamIndex) >= ctx->nb_streams) return r;
    PacketGuard pkt;
    if (!pkt.p) return r;
    Scanner scan(ctx, streamIndex, abortTest, reader, r);
    const AVRational tb = scan.timeBase();
    const std::int64_t T = targetUs;
    // The earliest time a window may start at; a negative span counts as none.
    const std::int64_t spanStart = minusSat(T, std::max<std::int64_t>(limits.maxSpanUs, 0));

    // The candidate: the last keyframe at or before T met in the current window.
    AVPacket* candidate = av_packet_alloc();
    // The last early return: from here on candidate is a plain owning pointer, which the result
    // step at the end hands over or frees.
    if (!candidate) return r;
    bool haveCandidate = false;
    std::int64_t candidatePos = -1, candidateTime = INT64_MIN;
    std::int64_t lastIntervalSeen = 0;
    // Once a keyframe is found, the byte limit grows by half, 8 MB to 12 MB, so the window can be
    // read on towards its end for a later one.
    const auto byteLimit = [&] {
        const std::int64_t limit = std::max<std::int64_t>(limits.maxBytes, 0);
        return haveCandidate ? limit + limit / 2 : limit;
    };

    // 1. The first window.
    std::int64_t length = kFirstWindowNoEstimateUs;
    if (intervalEstimateUs && *intervalEstimateUs >= 1) {
        const std::int64_t g = *intervalEstimateUs;
        // The estimate plus a quarter, held between the bounds, plus the margin: 4 s gives 5.25 s,
        // 1 s is raised to 2.5 s and 10 s is cut to 12 s.
        length = std::min(std::max(g + g / 4, kFirstWindowMinUs), kFirstWindowMaxUs) + kFirstWindowMarginUs;
    }
    std::int64_t windowEnd = T;
    std::int64_t start = std::max(minusSat(T, length), spanStart);
    int windowsSoFar = 0;
    bool backwardDone = false;

    // 2. Backward windows.
    while (!backwardDone) {
        if (scan.aborting()) {
            r.aborted = true;
            break;
        }
        const std::int64_t effStart = std::max(floorUs, start);
        scan.reset();
        bool startedAtHead = false;
        // A window that starts after the floor is reached by time. One that touches the floor is
        // read from the first byte if that seek works, otherwise from the floor's time.
        if (floorUs < start) {
            if (!scan.seekTime(effStart)) break;  // to the fallback
        } else {
            startedAtHead = scan.seekByteZero();
            if (!startedAtHead && !scan.seekTime(effStart)) break;
        }
        ++windowsSoFar;
        bool limitStop = false, windowError = false, reachedEnd = false, discontinuity = false;
        std::int64_t firstTime = AV_NOPTS_VALUE, lastTime = AV_NOPTS_VALUE, prevTime = AV_NOPTS_VALUE;
        std::int64_t prevKeyTime = AV_NOPTS_VALUE;
        for (;;) {
            if (scan.aborting()) {
                r.aborted = true;
                break;
            }
            // These totals run over all windows together. They are checked before a read, so the
            // last packet may carry them past a limit. The byte total covers every stream, the
            // packet total just the chosen one.
            if (minusSat(T, effStart) > limits.maxSpanUs || r.bytesRead > byteLimit() ||
                r.packetsRead > limits.maxPackets) {
                limitStop = true;
                break;
            }
            const int ret = scan.read(pkt.p, std::max<std::int64_t>(byteLimit() - r.bytesRead, 0));
            if (!packetRead(ret, reachedEnd, r.aborted, windowError)) break;
            if (pkt.p->stream_index != streamIndex) continue;
            ++r.packetsRead;
            const std::int64_t pts = toUs(pkt.p->pts, tb), dts = toUs(pkt.p->dts, tb);
            // Decode times rise in file order, while presentation times step back where frames are
            // reordered, so the decode time is preferred for following progress.
            const std::int64_t time = dts != AV_NOPTS_VALUE ? dts : pts;
            if (time != AV_NOPTS_VALUE) {
                // Time running backwards means the timestamps restarted, and later times can no
                // longer be compared with the target.
                if (prevTime != AV_NOPTS_VALUE && time < prevTime) {
                    discontinuity = true;
                    break;
                }
                prevTime = time;
                if (firstTime == AV_NOPTS_VALUE) firstTime = time;
                lastTime = time;
            }
            if (pts != AV_NOPTS_VALUE && dts != AV_NOPTS_VALUE) r.maxDelayUs = std::max(r.maxDelayUs, minusSat(pts, dts));
            // The byte position is stored with each keyframe, so packets without a known one (-1)
            // are passed over.
            if ((pkt.p->flags & AV_PKT_FLAG_KEY) && pts != AV_NOPTS_VALUE && pkt.p->pos >= 0) {
                r.keyframes.emplace_back(pts, pkt.p->pos);
                // prevKeyTime starts afresh in each window, so no interval is measured across the
                // gap between two windows.
                if (prevKeyTime != AV_NOPTS_VALUE && prevKeyTime < pts) lastIntervalSeen = pts - prevKeyTime;
                prevKeyTime = pts;
                if (pts <= T) {
                    // av_packet_ref overwrites its destination without releasing it, so the older
                    // candidate has to be let go first.
                    av_packet_unref(candidate);
                    if (av_packet_ref(candidate, pkt.p) >= 0) {
                        haveCandidate = true;
                        candidatePos = pkt.p->pos;
                        candidateTime = pts;
                    }
                }
            }
            // Checked after the keyframe test, so the packet that crosses the end is still looked
            // at. Where decode times do not exceed presentation times, a keyframe shown by T has
            // been met before this stops the window.
            if (time != AV_NOPTS_VALUE && time > windowEnd) break;
        }
        if (firstTime != AV_NOPTS_VALUE) r.windows.push_back({firstTime, lastTime, startedAtHead, reachedEnd});
        if (r.aborted) break;
        if (discontinuity) break;  // the candidate so far, or the fallback
        // Reached only if this window began at the floor and ended without an error, limit, abort
        // or time jump.
        if (effStart == floorUs && !windowError && !limitStop) r.reachedFloor = true;
        // The result counts as capped even if a candidate was found, since a later keyframe may
        // lie in the unread part.
        if (windowError || limitStop) {
            r.capped = true;
            break;
        }
        if (haveCandidate) break;
        if (effStart <= floorUs) break;  // the whole range holds no keyframe: the fallback
        if (effStart > spanStart) {
            // Grow: the next window ends where this one started.
            std::int64_t grown = length;
            // Lengths are measured back from T, three times longer for each window done: from 2.5
            // s to 7.5 s, then 22.5 s. The second window thus covers T - 7.5 s to T - 2.5 s and
            // reads nothing twice on purpose.
            for (int k = 0; k < windowsSoFar; ++k) {
                // Stops before the product can overflow; the start is held at spanStart anyway.
                if (grown > std::numeric_limits<std::int64_t>::max() / 3) break;
                grown *= 3;
            }
            windowEnd = effStart;
            start = std::max(minusSat(T, grown), spanStart);
            if (minusSat(T, start) > limits.maxSpanUs || r.bytesRead > byteLimit() || r.packetsRead > limits.maxPackets) {
                r.capped = true;
                break;
            }
        } else {
            // The window already began at the earliest allowed time and held no keyframe, so there
            // is nothing left to grow into.
            r.capped = true;
            r.spanExhausted = true;
            break;
        }
    }

    // 4. The fallback: the first keyframe at the head of the file.
    if (!haveCandidate && !r.aborted) {
        scan.reset();
        bool atHead = scan.seekByteZero();
        if (atHead || scan.seekTime(floorUs)) {
            // The fallback has its own byte and packet allowance, counted from here, because the
            // search above may have used up the caller's limits.
            const std::int64_t bytesBefore = r.bytesRead;
            std::int64_t streamPackets = 0;
            std::int64_t firstTime = AV_NOPTS_VALUE, lastTime = AV_NOPTS_VALUE;
            bool reachedEnd = false;
            for (;;) {
                if (scan.aborting()) {
                    r.aborted = true;
                    break;
                }
                if (r.bytesRead - bytesBefore > kFallbackMaxBytes || streamPackets > kFallbackMaxPackets) {
                    r.capped = true;
                    break;
                }
                const int ret = scan.read(pkt.p, kFallbackMaxBytes - (r.bytesRead - bytesBefore));
                // A read error is passed in as r.capped, so here it is reported like a limit.
                if (!packetRead(ret, reachedEnd, r.aborted, r.capped)) break;
                if (pkt.p->stream_index != streamIndex) continue;
                ++streamPackets;
                const std::int64_t pts = toUs(pkt.p->pts, tb), dts = toUs(pkt.p->dts, tb);
                const std::int64_t time = dts != AV_NOPTS_VALUE ? dts : pts;
                if (time != AV_NOPTS_VALUE) {
                    if (firstTime == AV_NOPTS_VALUE) firstTime = time;
                    lastTime = time;
                }
                // The time is not compared with T, so this keyframe may lie after the target;
                // fromHead tells the caller where it came from.
                if ((pkt.p->flags & AV_PKT_FLAG_KEY) && pts != AV_NOPTS_VALUE && pkt.p->pos >= 0) {
                    r.keyframes.emplace_back(pts, pkt.p->pos);
                    if (av_packet_ref(candidate, pkt.p) >= 0) {
                        haveCandidate = true;
                        candidatePos = pkt.p->pos;
                        candidateTime = pts;
                        // Clears a cap left by the backward search, as a keyframe has been found
                        // after all.
                        r.capped = false;
                        r.fromHead = true;
                    }
                    break;
                }
            }
            if (firstTime != AV_NOPTS_VALUE) r.windows.push_back({firstTime, lastTime, atHead, reachedEnd});
        }
    }

    // 5. The result.
    if (haveCandidate) {
        r.keyPos = candidatePos;
        r.keyTimeUs = candidateTime;
        // Ownership of the packet passes to the result here.
        r.keyPacket.reset(candidate);
        // The first interval seeds the estimate; later ones move it a quarter of the way, so 2 s
        // with 4 s seen becomes 2.5 s. One odd gap therefore does not throw off the next scan's
        // first window.
        if (intervalEstimateUs && lastIntervalSeen >= 1 && lastIntervalSeen <= kMaxIntervalUs) {
            if (*intervalEstimateUs < 1)
                *intervalEstimateUs = lastIntervalSeen;
            else
                *intervalEstimateUs += (lastIntervalSeen - *intervalEstimateUs) / 4;
        }
    } else {
        av_packet_free(&candidate);
    }
    av_packet_unref(pkt.p);
    return r;
}

}  // namespace qx

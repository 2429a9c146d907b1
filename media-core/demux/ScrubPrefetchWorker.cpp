// The scrub prefetch worker "qx.demux.scrub-prefetch": waits for a job, reads
// its byte ranges (with an assist thread when there are several pieces) or
// seeks its private shadow context to a time and reads the packets up to the
// next keyframe, and throws everything away. A job is abandoned before its
// next read as soon as a newer submission, a preemption or a stop made it stale.
//
// Threads: runs on its own detached thread and owns the descriptor, the
// buffers and the shadow context; shares only ScrubShared and the counters.
#include "demux/PrefetchTypes.hpp"
#include "io/IoSwitches.hpp"
#include "io/PrivateInput.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"
#include "platform/NamedThread.hpp"
#include "platform/ThreadSafety.hpp"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <thread>

namespace qx {

namespace {

constexpr std::size_t kScrubReadBytes = 256 * 1024;
// A shadow pre-read stops after this many packets or bytes, or after this
// many packets once a keyframe has been seen.
constexpr int kShadowMaxPackets = 64;
constexpr int kShadowPacketsAfterKey = 17;
constexpr std::int64_t kShadowMaxBytes = 3 * 1024 * 1024;

double msSince(std::int64_t t0) { return static_cast<double>(platform::clock::uptimeMicros() - t0) / 1000.0; }

int shadowInterrupt(void* opaque) { return static_cast<const ScrubShared*>(opaque)->stale() ? 1 : 0; }

// Reads the pieces claimed from `next` until none is left or the job is stale.
void readPieces(ScrubShared& shared, const std::vector<ScrubPrefetchRange>& pieces, std::atomic<int>& next,
                AuxIOCancelToken& token, std::uint8_t* buffer, PrefetchCounters& counters) {
    for (int i = next.fetch_add(1); i < static_cast<int>(pieces.size()); i = next.fetch_add(1)) {
        const ScrubPrefetchRange& piece = pieces[static_cast<std::size_t>(i)];
        if (piece.length <= 0) continue;
        std::int64_t offset = piece.offset;
        const std::int64_t end = piece.offset + piece.length;
        while (offset < end) {
            if (shared.stale()) return;
            const ssize_t n = qxTokenPread(token, shared.fd, buffer, kScrubReadBytes, offset);
            if (n <= 0) break;
            counters.scrubBytes.fetch_add(n);
            offset += static_cast<std::int64_t>(kScrubReadBytes);
        }
    }
}

void runRangesJob(ScrubShared& shared, const std::vector<ScrubPrefetchRange>& pieces, std::uint8_t* mainBuffer,
                  std::uint8_t* assistBuffer, PrefetchCounters& counters,
                  const std::shared_ptr<std::atomic<int>>& demuxerWorkers) {
    std::atomic<int> next{0};
    std::thread assist;
    if (pieces.size() >= 2) {
        // The assist thread is a worker of its own and takes a quota place;
        // refused, the worker reads every piece alone.
        AuxWorkerPlace place("scrub-assist", demuxerWorkers);
        if (place.admitted()) {
            try {
                assist = std::thread([&shared, &pieces, &next, assistBuffer, &counters, p = std::move(place)] {
                    platform::thread::setCurrentName("qx.demux.scrub-prefetch");
                    platform::thread::applyQos(platform::Qos::utility);
                    readPieces(shared, pieces, next, *shared.assistToken, assistBuffer, counters);
                });
                counters.assistThreads.fetch_add(1);
            } catch (const std::system_error&) {
            }
        }
    }
    readPieces(shared, pieces, next, *shared.readToken, mainBuffer, counters);
    if (assist.joinable()) assist.join();
}

// Opens the shadow context when there is none; false when none is usable.
bool ensureShadow(ScrubShared& shared, PrefetchCounters& counters, bool debug) {
    if (shared.shadow) return true;
    if (shared.path.empty()) return false;
    const std::int64_t t0 = platform::clock::uptimeMicros();
    AVFormatContext* ctx = nullptr;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "scan_all_pmts", "0", 0);
    const int ret = openPrivateInput(&ctx, shared.path, shadowInterrupt, &shared, &options);
    av_dict_free(&options);
    if (ret < 0) {
        if (debug) platform::log::printf("[Shadow] open 失败 ret=%d\n", ret);
        return false;
    }
    if (debug) platform::log::printf("[Shadow] open %.0fms\n", msSince(t0));
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVStream* st = ctx->streams[i];
        if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
            !(st->disposition & (AV_DISPOSITION_ATTACHED_PIC | AV_DISPOSITION_DEPENDENT))) {
            shared.shadow = ctx;
            shared.shadowVideoStream = static_cast<int>(i);
            counters.shadowOpens.fetch_add(1);
            return true;
        }
    }
    closePrivateInput(&ctx);  // the next time job tries anew
    return false;
}

void runTimeJob(ScrubShared& shared, std::int64_t targetUs, bool forward, PrefetchCounters& counters, bool debug) {
    if (!ensureShadow(shared, counters, debug)) return;
    AVFormatContext* ctx = shared.shadow;
    const int vs = shared.shadowVideoStream;
    const std::int64_t t0 = platform::clock::uptimeMicros();
    const std::int64_t ts = av_rescale_q(targetUs, AV_TIME_BASE_Q, ctx->streams[vs]->time_base);
    const int ret = forward ? avformat_seek_file(ctx, vs, ts, ts, INT64_MAX, 0)
                            : avformat_seek_file(ctx, vs, INT64_MIN, ts, ts, 0);
    if (ret < 0) {
        if (debug) platform::log::printf("[Shadow] seek(%.1fs) 失败 ret=%d\n", static_cast<double>(targetUs) / 1e6, ret);
        return;
    }
    AVPacket* pkt = av_packet_alloc();
    if (!pkt) return;
    std::int64_t bytes = 0;
    int packets = 0;
    bool keySeen = false;
    while (!shared.stale()) {
        if (av_read_frame(ctx, pkt) < 0) break;
        bytes += pkt->size;
        ++packets;
        counters.shadowPackets.fetch_add(1);
        const bool key = pkt->stream_index == vs && (pkt->flags & AV_PKT_FLAG_KEY);
        av_packet_unref(pkt);
        if (key && keySeen) break;
        keySeen = keySeen || key;
        if ((keySeen && packets >= kShadowPacketsAfterKey) || packets >= kShadowMaxPackets || bytes >= kShadowMaxBytes)
            break;
    }
    av_packet_free(&pkt);
    if (debug)
        platform::log::printf("[Shadow] 预读 %.1fs: %.0fKB %.0fms key=%d\n", static_cast<double>(targetUs) / 1e6,
                              static_cast<double>(bytes) / 1024.0, msSince(t0), keySeen ? 1 : 0);
}

}  // namespace

std::vector<ScrubPrefetchRange> splitScrubPieces(const ScrubPrefetchRange* ranges, int count) {
    std::vector<ScrubPrefetchRange> pieces;
    for (int i = 0; i < std::clamp(count, 0, kScrubMaxRanges); ++i) {
        const ScrubPrefetchRange& r = ranges[i];
        if (r.length > kScrubSplitBytes) {
            const std::int64_t half = r.length / 2;
            pieces.push_back({r.offset, half});
            pieces.push_back({r.offset + half, r.length - half});  // the second half takes the odd byte
        } else {
            pieces.push_back(r);
        }
    }
    if (pieces.size() > static_cast<std::size_t>(kScrubMaxPieces)) pieces.resize(kScrubMaxPieces);
    return pieces;
}

void runScrubWorker(std::shared_ptr<ScrubShared> shared, AuxWorkerPlace place,
                    std::shared_ptr<PrefetchCounters> counters, std::shared_ptr<std::atomic<int>> demuxerWorkers) {
    platform::thread::setCurrentName("qx.demux.scrub-prefetch");
    platform::thread::applyQos(platform::Qos::utility);
    const bool debug = qxDebugEnabled();
    std::vector<std::uint8_t> mainBuffer(kScrubReadBytes), assistBuffer(kScrubReadBytes);
    ScrubShared& s = *shared;
    while (true) {
        std::vector<ScrubPrefetchRange> pieces;
        std::int64_t targetUs = -1;
        bool forward = false;
        {
            platform::UniqueMutexLock lock(s.mutex);
            while (!s.stop.load() && s.rangeCount <= 0 && s.targetUs < 0) s.cv.wait(lock);
            if (s.stop.load()) break;
            targetUs = s.targetUs;
            forward = s.targetForward;
            s.targetUs = -1;
            pieces = splitScrubPieces(s.ranges, s.rangeCount);
            s.servedGeneration.store(s.generation.load());
            s.rangeCount = 0;
        }
        if (targetUs >= 0) {
            counters->scrubTimeJobs.fetch_add(1);
            runTimeJob(s, targetUs, forward, *counters, debug);
        } else {
            counters->scrubRangeJobs.fetch_add(1);
            runRangesJob(s, pieces, mainBuffer.data(), assistBuffer.data(), *counters, demuxerWorkers);
        }
        if (s.stale()) counters->scrubJobsCut.fetch_add(1);
        counters->scrubJobsEnded.fetch_add(1);
    }
    closePrivateInput(&s.shadow);
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
    place.reset();
}

}  // namespace qx

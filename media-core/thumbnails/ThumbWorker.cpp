/*
 * Runs the background thread that makes timeline pictures for a video. Each round takes one claim
 * under the shared mutex, a waiting hover before the next sweep target, then opens the input and
 * renders with the mutex released. Epoch counters copied into the claim tell the thread, and the
 * interrupt callback inside blocking reads, that the job is out of date. The input is opened on
 * the first claim and kept, along with the sweep plan built from it. Packets of a base and an
 * enhancement layer are paired while being read. Decoder and heap memory are given back after idle
 * time.
 */
#include "thumbnails/ThumbWorker.hpp"

#include "demux/DisplayMatrix.hpp"
#include "io/DoviBaseLayerMatch.hpp"
#include "io/DoviConfigRecord.hpp"
#include "io/DoviElAttachment.hpp"
#include "io/PrivateInput.hpp"

#include "platform/Clock.hpp"
#include "platform/Env.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/NamedThread.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/dovi_meta.h>
#include <libavutil/mem.h>
}

#include <sys/syscall.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

namespace qxthumb {

namespace {

// Raised first and lowered last by the worker thread, so a zero means each counted worker has
// finished its cleanup.
std::atomic<int> gLiveWorkers{0};
// Counts the trim points reached, including builds without glibc, where the trim call itself is
// compiled out.
std::atomic<std::uint64_t> gHeapTrims{0};

constexpr std::int64_t kHoverQuietUs = 300'000;
constexpr std::int64_t kHoverQuietRemoteUs = 700'000;
constexpr std::int64_t kSweepBackoffUs = 700'000;
constexpr std::int64_t kSweepBackoffRemoteUs = 2'500'000;
// Floor for the shortened hover wait, however quickly the player settles.
constexpr std::int64_t kMinQuietUs = 25'000;
constexpr auto kBusyPoll = std::chrono::milliseconds(26);
constexpr auto kBlockedSweepWait = std::chrono::milliseconds(250);
constexpr auto kIdleRelease = std::chrono::seconds(30);
constexpr int kBlockedLogEvery = 120;
constexpr int kMaxPacketsUntilStream = 32;
// With this many index entries or fewer, openContext tries a seek to get a fuller index before
// collecting keyframes.
constexpr int kFewIndexEntries = 15;

std::int64_t now() { return platform::clock::uptimeMicros(); }

// Disk priority of the worker's reads (the kernel's I/O classes).
enum class IoPolicy { throttle, utility, standard };

// Packs the class above bit 13 and the level below it, so utility is (2 << 13) | 7 = 16391. Within
// best effort a lower level is served earlier, which puts standard (4) ahead of utility (7). The
// id 0 means the calling thread, so this has to run on the worker itself.
void applyIoPolicy(IoPolicy policy) {
    constexpr int kWhoProcess = 1, kClassShift = 13, kClassBestEffort = 2, kClassIdle = 3;
    int value = 0;
    switch (policy) {
    case IoPolicy::throttle: value = kClassIdle << kClassShift; break;
    case IoPolicy::utility: value = (kClassBestEffort << kClassShift) | 7; break;
    case IoPolicy::standard: value = (kClassBestEffort << kClassShift) | 4; break;
    }
    syscall(SYS_ioprio_set, kWhoProcess, 0, value);  // a refusal leaves the thread's class
}

// QX_THUMB_IOPOL for hover jobs, read once per process.
std::optional<IoPolicy> hoverIoOverride() {
    // An unset variable and an unknown word both give nullopt, and the caller then picks the
    // policy by volume type.
    static const std::optional<IoPolicy> value = []() -> std::optional<IoPolicy> {
        const auto v = platform::env::value("QX_THUMB_IOPOL");
        if (!v) return std::nullopt;
        if (*v == "throttle") return IoPolicy::throttle;
        if (*v == "utility") return IoPolicy::utility;
        if (*v == "standard") return IoPolicy::standard;
        return std::nullopt;
    }();
    return value;
}

// Called by libavformat during blocking I/O, where a nonzero result aborts the read. It compares
// the live epochs with those watchClaim published, and takes no mutex, so a slow read can't hold
// up the threads that post requests. A negative claim epoch for request or cancel switches that
// comparison off.
int interruptTest(void* opaque) {
    const auto* s = static_cast<const QXThumbShared*>(opaque);
    if (s->stop.load()) return 1;
    if (s->interactionEpoch.load() != s->claimInteractionEpoch.load()) return 1;
    const std::int64_t req = s->claimRequestEpoch.load();
    if (req >= 0 && s->requestEpoch.load() != req) return 1;
    const std::int64_t cancel = s->claimCancelEpoch.load();
    if (cancel >= 0 && s->cancelEpoch.load() != cancel) return 1;
    return 0;
}

// Cover art is exposed as a video stream with the attached-picture flag, so the type alone isn't
// enough.
bool isVideo(const AVStream* st) {
    return st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC);
}

// Leaves opened and openFailed to the caller. Here openContext uses it before opened is set, so a
// later claim can start again from nothing.
void closeContext(WorkerState& w) {
    w.joiner.reset();
    qx::closePrivateInput(&w.fmt);
    w.stream = -1;
    w.keyframeTimesUs.clear();
}

// Hands the keys to the main thread, which owns the call into the thumbnailer. The weak pointer is
// locked there, so a thumbnailer that is gone by then just drops the keys. The lambda is mutable
// so that the captured keys can be moved on rather than copied.
void postDustKeys(WorkerState& w, QXThumbDustSnapshot::Bytes keys, std::int64_t spacingUs) {
    platform::postToMain([weak = w.thumbnailer, keys = std::move(keys), spacingUs]() mutable {
        if (auto t = weak.lock()) t->mainStoreDustKeys(std::move(keys), spacingUs);
    });
}

// The one enhancement-layer stream that names the chosen stream as its base
// layer, or -1 (none, or more than one).
int enhancementStreamOf(const AVFormatContext* fmt, int base) {
    int found = -1;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        if (qx::findDoviBaseLayerStream(fmt, i) != base) continue;
        // A second match makes the pairing ambiguous, so neither stream is used.
        if (found >= 0) return -1;
        found = static_cast<int>(i);
    }
    return found;
}

// Gives the base stream's parameters what its decoder wrapper needs of the
// enhancement stream: the layer's parameter sets and, when the base carries
// no record of its own, the layer's configuration with the base layer
// present. False when that cannot be done (the layers then stay apart).
bool describeEnhancementOnBase(AVCodecParameters* base, const AVCodecParameters* enhancement) {
    const std::optional<AVDOVIDecoderConfigurationRecord> record = qx::doviConfigRecord(enhancement);
    if (!record) return false;
    // A first byte of 1 marks the length-prefixed configuration record; start-code extradata
    // begins with 0 and is passed over without failing.
    if (enhancement->extradata && enhancement->extradata_size >= 1 && enhancement->extradata[0] == 1 &&
        !qx::attachDoviElConfig(base, enhancement->extradata, static_cast<std::size_t>(enhancement->extradata_size)))
        return false;
    // The base's own record wins over the one from the enhancement stream.
    if (qx::doviConfigRecord(base)) return true;
    AVDOVIDecoderConfigurationRecord withBase = *record;
    withBase.bl_present_flag = 1;
    return qx::addDoviConfigRecord(base, withBase);
}

// Sets the joiner's indices only once the base has been described successfully. On each early
// return they stay as reset left them, and readPacket joins layers only when both are
// non-negative.
void configureJoiner(WorkerState& w) {
    qx::DoviElJoiner& j = w.joiner;
    j.reset();
    const int e = enhancementStreamOf(w.fmt, w.stream);
    if (e < 0) return;
    AVStream* base = w.fmt->streams[w.stream];
    const AVStream* el = w.fmt->streams[e];
    if (!describeEnhancementOnBase(base->codecpar, el->codecpar)) return;
    j.searchBaseIndex = j.baseIndex = w.stream;
    j.baseTimeBase = base->time_base;
    j.enhancementIndex = e;
    j.enhancementTimeBase = el->time_base;
    j.enhancementLengthSize = qx::doviNalLengthSize(el->codecpar);
    j.enhancementStreamId = el->id;
    ++j.generation;
}

// Mirrors the lowest bits of v, so counting upwards gives an order that spreads out quickly: with
// 3 bits, 1 becomes 4 and 3 (011) becomes 6 (110). With 0 bits the result is 0.
std::size_t bitReverse(std::size_t v, int bits) {
    std::size_t r = 0;
    for (int i = 0; i < bits; ++i) r |= ((v >> i) & 1u) << (bits - 1 - i);
    return r;
}

}  // namespace

WorkerState::WorkerState(std::shared_ptr<QXThumbShared> s, std::weak_ptr<QXTimelineThumbnailer> t)
    : shared(std::move(s)), thumbnailer(std::move(t)) {}

WorkerState::~WorkerState() {
    // The decoder is shut down and destroyed before the input is closed.
    if (decoder) decoder->shutdown();
    decoder.reset();
    qx::closePrivateInput(&fmt);
}

std::uint32_t WorkerState::logId() const { return shared->logId.load(); }
std::int64_t WorkerState::originUs() const { return shared->timelineOriginUs; }

int liveWorkerCount() { return gLiveWorkers.load(); }

std::uint64_t heapTrimCount() { return gHeapTrims.load(); }

// Reads the next packet, matching each base packet with its enhancement where there is one. It
// returns already released packets first, then the front of the order queue once that is settled,
// and otherwise reads further ahead. Returns a negative libavformat error on failure or end of
// file.
int readPacket(WorkerState& w, AVPacket* pkt) {
    qx::DoviElJoiner& j = w.joiner;
    if (j.baseIndex < 0 || j.enhancementIndex < 0) return av_read_frame(w.fmt, pkt);
    av_packet_unref(pkt);
    for (int ahead = 0;;) {
        if (!j.releasedQueue.empty()) return j.take(j.releasedQueue, pkt);
        if (!j.orderQueue.empty()) {
            qx::DoviElJoiner::Entry& front = j.orderQueue.front();
            const AVPacket* f = front.packet.get();
            // The front can go out if it isn't a base packet, has no timestamp to match by, or has
            // just been paired. It also goes out unpaired when an error is waiting or a limit on
            // reads, packets or bytes is reached, which keeps latency and memory bounded.
            if (f->stream_index != j.baseIndex || f->pts == AV_NOPTS_VALUE || j.pair(front) || j.deferredError != 0 ||
                ahead >= qx::kDoviMaxReadAhead || j.orderQueue.size() >= qx::kDoviMaxQueuedEnhancements ||
                j.totalBytes >= qx::kDoviMaxQueuedBytes)
                return j.take(j.orderQueue, pkt);
        } else if (j.deferredError != 0) {
            // Reached with both queues empty, so the packets read before the error have all been
            // delivered by now.
            const int error = j.deferredError;
            j.clear();
            return error;
        }
        AVPacket* next = av_packet_alloc();
        if (!next) return AVERROR(ENOMEM);
        const int r = av_read_frame(w.fmt, next);
        if (r >= 0) {
            // The joiner owns the packet when push succeeds; otherwise it is freed here and
            // reading goes on.
            if (!j.push(next)) av_packet_free(&next);
            ++ahead;
            continue;
        }
        av_packet_free(&next);
        if (r == AVERROR_EXIT) return r;  // aborted: what was read ahead goes with the next seek
        // End of file and read errors are held back so the queued packets drain first. The next
        // pass sees the error and stops waiting for a partner.
        j.deferredError = r;
        ++ahead;
    }
}

// True when the job itself is void: shutdown, a new user interaction, or a cancel. A newer request
// doesn't count here. Sweep claims carry a cancel epoch of -1 and so ignore cancels.
bool claimDropped(const QXThumbShared& s, const QXThumbClaim& claim) {
    if (s.stop.load()) return true;
    if (s.interactionEpoch.load() != claim.interactionEpoch) return true;
    return claim.cancelEpoch >= 0 && s.cancelEpoch.load() != claim.cancelEpoch;
}

// Stricter than claimDropped: a newer request also makes the claim out of date.
bool claimSuperseded(const QXThumbShared& s, const QXThumbClaim& claim) {
    return claimDropped(s, claim) || s.requestEpoch.load() != claim.requestEpoch;
}

// Publishes the claim's epochs for interruptTest, so it must run before the reads it is meant to
// guard. Without watchRequest the request epoch is stored as -1, and newer requests no longer
// abort I/O.
void watchClaim(QXThumbShared& s, const QXThumbClaim& claim, bool watchRequest) {
    s.claimInteractionEpoch.store(claim.interactionEpoch);
    s.claimRequestEpoch.store(watchRequest ? claim.requestEpoch : -1);
    s.claimCancelEpoch.store(claim.cancelEpoch);
}

// Lists the sweep's times coarse to fine, so an unfinished sweep still covers the whole title. For
// 20 s with few keyframes, n = min(16, 4, 120) = 4 and the slots come as 0, 2, 1, 3, giving 2.5,
// 12.5, 7.5 and 17.5 s after the origin.
std::vector<std::int64_t> sweepPlan(std::int64_t originUs, std::int64_t durationUs, std::size_t keyframeCount,
                                    bool remoteVolume) {
    std::vector<std::int64_t> targets;
    if (durationUs <= 2'000'000) return targets;
    const std::int64_t cap = platform::env::integer("QX_THUMBS_MAX", remoteVolume ? 60 : 120, 0, 1000);
    // A cap of 0 from the environment turns the sweep off.
    if (cap < 1) return targets;
    // Fewer than 8 known keyframes say too little about the title, so 16 is used as the base
    // count.
    const std::int64_t base = keyframeCount > 7 ? static_cast<std::int64_t>(keyframeCount) : 16;
    const std::int64_t n = std::min({base, durationUs / 5'000'000, cap});
    // Integer division gives 0 for anything shorter than 5 s, so such titles get no sweep either.
    if (n < 1) return targets;
    // Finds the smallest power of two that holds n slots; n = 5 gives 3 bits.
    int bits = 0;
    while ((std::int64_t{1} << bits) < n) ++bits;
    for (std::size_t i = 0; i < (std::size_t{1} << bits); ++i) {
        const auto slot = static_cast<std::int64_t>(bitReverse(i, bits));
        // When n isn't a power of two some reversed values fall outside it: for n = 5, slots 5 to
        // 7 are skipped. Reversal is one to one, so each slot below n still comes up exactly once.
        if (slot >= n) continue;
        // The middle of slice slot of n equal slices.
        const long double t = static_cast<long double>(durationUs) * (2 * slot + 1) / (2 * n);
        targets.push_back(originUs + static_cast<std::int64_t>(t));
    }
    return targets;
}

// Opens the input once and reuses it for later claims. Returns 0 when it is ready, 1 when the
// claim was dropped midway and a later one may try again, and 2 when opening has failed for good,
// which openFailed remembers. The order inside matters: stream choice, parameters, joiner, index,
// then sweep plan.
int openContext(WorkerState& w, const QXThumbClaim& claim) {
    if (w.openFailed) return 2;
    if (w.opened) return 0;
    QXThumbShared& s = *w.shared;
    const std::uint32_t id = w.logId();
    const std::int64_t started = now();
    // A newer hover doesn't abort the opening, because the opened context serves that request just
    // as well.
    watchClaim(s, claim, /*watchRequest=*/false);
    const auto superseded = [&] { return claimDropped(s, claim); };

    AVDictionary* options = nullptr;
    av_dict_set(&options, "scan_all_pmts", "0", 0);
    const int ret = qx::openPrivateInput(&w.fmt, s.path, interruptTest, &s, &options, s.patches);
    // libavformat leaves unused entries in the dictionary, so it is freed on success and failure
    // alike.
    av_dict_free(&options);
    if (ret < 0) {
        // An interrupted open also comes back as an error. Checking the claim first keeps a mere
        // interruption from disabling the session.
        if (superseded()) return 1;
        w.openFailed = true;
        platform::log::debugCore(id, "[Thumb] open 失败 ret=%d，本会话停用", ret);
        return 2;
    }
    // Streams announced only by their packets.
    if (w.fmt->nb_streams == 0) {
        AVPacket* pkt = av_packet_alloc();
        // Stops at the first stream found, a read error or the packet limit. A failed allocation
        // skips the loop, and freeing a null packet is harmless.
        for (int i = 0; pkt && i < kMaxPacketsUntilStream && w.fmt->nb_streams == 0; ++i) {
            if (av_read_frame(w.fmt, pkt) < 0) break;
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        if (superseded()) {
            closeContext(w);
            return 1;
        }
    }
    // The stream the core plays, or the first video stream.
    const int coreIndex = s.videoStreamIndex, coreId = s.videoStreamId;
    int chosen = -1;
    if (coreIndex >= 0 && static_cast<unsigned>(coreIndex) < w.fmt->nb_streams) {
        const AVStream* st = w.fmt->streams[coreIndex];
        // A core id of 0 matches on index alone; otherwise the id must agree too, since this
        // context may number its streams differently.
        if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && (coreId == 0 || coreId == st->id)) chosen = coreIndex;
    }
    // The index didn't fit, so the stream is looked up by id. If that fails as well, no other
    // video is substituted, because its pictures would not be those being played.
    if (chosen < 0 && coreIndex >= 0)
        for (unsigned i = 0; i < w.fmt->nb_streams; ++i)
            if (w.fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && w.fmt->streams[i]->id == coreId) {
                chosen = static_cast<int>(i);
                break;
            }
    if (chosen < 0 && coreIndex < 0)
        for (unsigned i = 0; i < w.fmt->nb_streams; ++i)
            if (isVideo(w.fmt->streams[i])) {
                chosen = static_cast<int>(i);
                break;
            }
    if (chosen < 0) {
        closeContext(w);
        w.openFailed = true;
        if (coreIndex >= 0)
            platform::log::debugCore(id, "[Thumb] 影子上下文无主视频流（索引 %d id %d），本会话停用", coreIndex, coreId);
        else
            platform::log::debugCore(id, "[Thumb] 无可用视频流，本会话停用");
        return 2;
    }
    w.stream = chosen;
    AVStream* st = w.fmt->streams[chosen];
    AVCodecParameters* par = st->codecpar;
    // The copy replaces the whole parameter set, side data included, so it has to come before
    // configureJoiner adds the enhancement layer's data to the base.
    if (coreIndex >= 0 && s.videoParams && (!par->extradata || par->width < 1))
        avcodec_parameters_copy(par, s.videoParams);
    // Without the core's description of the stream (a transport stream's
    // tables name only the codec), the stream is analysed here: bounded by
    // libavformat's probe limits and interrupted like every other read.
    if (par->width < 1 || par->height < 1) {
        avformat_find_stream_info(w.fmt, nullptr);
        if (superseded()) {
            closeContext(w);
            return 1;
        }
    }
    // Fills gaps only; what the file states is kept. Code 2 means unspecified in the standard
    // colour tables, and 0 is reserved for primaries and transfer. For the matrix 0 is a real
    // value (RGB), which is why only 2 is refused there.
    if (par->color_primaries == AVCOL_PRI_UNSPECIFIED && s.colorPrimaries != 0 && s.colorPrimaries != 2)
        par->color_primaries = static_cast<AVColorPrimaries>(s.colorPrimaries);
    if (par->color_trc == AVCOL_TRC_UNSPECIFIED && s.colorTrc != 0 && s.colorTrc != 2)
        par->color_trc = static_cast<AVColorTransferCharacteristic>(s.colorTrc);
    if (par->color_space == AVCOL_SPC_UNSPECIFIED && s.colorSpace != 2)
        par->color_space = static_cast<AVColorSpace>(s.colorSpace);
    if (par->color_range == AVCOL_RANGE_UNSPECIFIED && s.colorRange > 0)
        par->color_range = static_cast<AVColorRange>(s.colorRange);
    // Taken after the gaps are filled, so it can hold the core's value.
    w.transfer = par->color_trc;
    configureJoiner(w);

    w.orientation = {};
    for (int i = 0; i < par->nb_coded_side_data; ++i) {
        const AVPacketSideData& sd = par->coded_side_data[i];
        // A display matrix is nine 32-bit integers, 36 bytes; shorter data would make the copy
        // below read past its end.
        if (sd.type != AV_PKT_DATA_DISPLAYMATRIX || !sd.data || sd.size < 36) continue;
        std::int32_t matrix[9];
        std::memcpy(matrix, sd.data, sizeof matrix);
        std::uint8_t turns[2] = {};
        // An unclassified matrix leaves the default orientation. The mask keeps the first value
        // within 0 to 3.
        if (qx::classifyDisplayMatrix(matrix, turns)) w.orientation = {turns[0] & 3, turns[1] != 0};
    }

    // Index trust: containers whose index says nothing about keyframes.
    static const char* const kUntrusted[] = {"mpegts", "mpegtsraw", "mpeg", "mpegvideo", "h264", "hevc", "vc1", "m4v"};
    // Compared as a whole name, so a format with a comma-separated list of names doesn't match by
    // accident.
    const std::string formatName = w.fmt->iformat && w.fmt->iformat->name ? w.fmt->iformat->name : "";
    w.indexTrusted = std::none_of(std::begin(kUntrusted), std::end(kUntrusted),
                                  [&](const char* n) { return formatName == n; });
    // The core's duration comes first, then the container's. With neither it is 0, which yields an
    // empty sweep plan.
    const std::int64_t durationUs =
        s.durationUs > 0 ? s.durationUs : (w.fmt->duration > 0 ? w.fmt->duration : 0);
    w.durationUs = durationUs;
    if (w.indexTrusted && w.keyframeTimesUs.empty()) {
        // Some demuxers read their index only when first asked to seek. The seek's result is
        // ignored, since the entries are counted again afterwards.
        if (avformat_index_get_entries_count(st) <= kFewIndexEntries && durationUs > 0) {
            const std::int64_t middle = av_rescale_q(s.timelineOriginUs + durationUs / 2, AVRational{1, 1'000'000},
                                                     st->time_base);
            av_seek_frame(w.fmt, chosen, middle, AVSEEK_FLAG_BACKWARD);
        }
        const int entries = avformat_index_get_entries_count(st);
        for (int i = 0; i < entries; ++i) {
            const AVIndexEntry* e = avformat_index_get_entry(st, i);
            if (e && (e->flags & AVINDEX_KEYFRAME))
                w.keyframeTimesUs.push_back(av_rescale_q(e->timestamp, st->time_base, AVRational{1, 1'000'000}));
        }
        // Sorted and made unique because the list's size sets the number of sweep targets, and two
        // timestamps can round to the same microsecond.
        std::sort(w.keyframeTimesUs.begin(), w.keyframeTimesUs.end());
        w.keyframeTimesUs.erase(std::unique(w.keyframeTimesUs.begin(), w.keyframeTimesUs.end()),
                                w.keyframeTimesUs.end());
        if (superseded()) {
            closeContext(w);
            return 1;
        }
    }
    // Without a usable index, keyframes are found by reading, so each search gets a byte budget of
    // about 24 s at the file's average rate, kept between 16 and 48 MiB. At 1,000,000 bytes/s that
    // is 24,000,000 bytes; at 5,000,000 it is cut to 50,331,648. Unknown size or duration leaves
    // 32 MiB.
    if (!w.indexTrusted) {
        std::int64_t budget = 33'554'432;
        const std::int64_t size = w.fmt->pb ? avio_size(w.fmt->pb) : -1;
        if (size > 0 && durationUs > 0) {
            const long double rate = static_cast<long double>(size) * 1'000'000 / durationUs;
            if (rate >= 1) budget = std::clamp<std::int64_t>(static_cast<std::int64_t>(rate * 24), 16'777'216, 50'331'648);
        }
        w.scanLimits = {30'000'000, budget, 4096};
    }
    // Built once, so opening again would not send the sweep back to its first target.
    if (!w.planBuilt) {
        w.sweepTargets = sweepPlan(s.timelineOriginUs, durationUs, w.keyframeTimesUs.size(), s.remoteVolume);
        w.nextTarget = 0;
    }
    w.planBuilt = true;
    w.opened = true;

    QXThumbDustSnapshot::Bytes keys;
    if (w.indexTrusted) {
        const int entries = avformat_index_get_entries_count(st);
        for (int i = 0; i < entries; ++i) {
            const AVIndexEntry* e = avformat_index_get_entry(st, i);
            // These keys pair a time with a file position, so entries without a position are left
            // out, though they did count as keyframes above.
            if (!e || !(e->flags & AVINDEX_KEYFRAME) || e->pos < 0) continue;
            const std::int64_t t = av_rescale_q(e->timestamp, st->time_base, AVRational{1, 1'000'000});
            QXThumbDustSnapshot::appendKey(keys, {t - s.timelineOriginUs, e->pos});
        }
    }
    // The average distance between sweep targets: 20 s with 4 targets gives 5 s. It is 0 without a
    // plan, which also avoids dividing by zero.
    const std::int64_t spacing =
        w.sweepTargets.empty() ? 0 : durationUs / static_cast<std::int64_t>(w.sweepTargets.size());
    postDustKeys(w, std::move(keys), spacing);
    if (platform::log::debugEnabled()) {
        const std::string untrusted =
            w.indexTrusted ? std::string()
                           : platform::log::format("（索引不可信，向后 RAP 扫描，单点预算 %lldMiB）",
                                                   static_cast<long long>(w.scanLimits.maxBytes >> 20));
        platform::log::debugCore(id, "[Thumb] open %.0fms 索引关键帧=%zu%s 扫描计划=%zu%s",
                                 static_cast<double>(now() - started) / 1000.0, w.keyframeTimesUs.size(),
                                 untrusted.c_str(), w.sweepTargets.size(), s.remoteVolume ? "（远程卷）" : "");
    }
    return 0;
}

// The thread's body, running until stop is set. Either probe may be empty: a missing busy probe
// counts as not busy, and a missing idle probe doesn't block the sweep.
void qxThumbWorkerMain(std::shared_ptr<QXThumbShared> shared, std::function<bool()> idleProbe,
                       std::function<bool()> seekBusyProbe, std::weak_ptr<QXTimelineThumbnailer> thumbnailer) {
    gLiveWorkers.fetch_add(1);
    platform::thread::setCurrentName("qx.thumbs");
    platform::thread::applyQos(platform::Qos::utility);
    applyIoPolicy(IoPolicy::throttle);
    {
        // Lives in an inner block so that the decoder and input are gone before the final heap
        // trim.
        WorkerState w(shared, std::move(thumbnailer));
        QXThumbShared& s = *shared;
        const bool remote = s.remoteVolume;
        const std::int64_t hoverQuiet = remote ? kHoverQuietRemoteUs : kHoverQuietUs;
        const std::int64_t sweepBackoff = remote ? kSweepBackoffRemoteUs : kSweepBackoffUs;
        std::int64_t seenEpoch = -1;
        // How long after the last interaction the player was first seen not busy; -1 until
        // measured.
        std::int64_t settleUs = -1;
        int blockedCount = 0;
        bool retryFlag = false;
        bool sweepDoneLogged = false;
        std::int64_t sweepStartUs = 0;
        // Drops the decoder but keeps the opened input, so the next job skips the opening. Setting
        // the trim time to now makes the following round trim the heap.
        const auto idleRelease = [&] {
            w.doviGpu.release();
            if (!w.decoder) return;
            w.decoder->shutdown();
            w.decoder.reset();
            w.heapTrimDueUs = now();
            platform::log::debugCore(w.logId(), "[Thumb] 空闲拆除解码器/CIContext（上下文保留）");
        };
        // The decoders' freed pictures (a 4K one holds about 25 MiB) would
        // stay with the C library for the rest of playback. Trimmed only
        // after a quiet spell: between the pictures of a hover the next
        // decode would fault the same memory in again.
        const auto trimHeapIfDue = [&] {
            // Zero means no trim is due. The time is cleared before trimming, so one request leads
            // to one trim.
            if (w.heapTrimDueUs == 0 || now() < w.heapTrimDueUs) return;
            w.heapTrimDueUs = 0;
#if defined(__GLIBC__)
            malloc_trim(0);
#endif
            gHeapTrims.fetch_add(1);
        };

        while (!s.stop.load()) {
            // A hover job may have raised the priority, so each round starts low again.
            applyIoPolicy(IoPolicy::throttle);
            platform::UniqueMutexLock lock(s.mutex);
            if (!s.keysToForget.empty()) {
                for (const std::int64_t key : s.keysToForget)
                    for (const std::int64_t k : {key - 1, key, key + 1}) w.producedKeys.erase(k);
                s.keysToForget.clear();
                w.failures.clear();
            }
            QXThumbClaim claim;
            if (s.pendingHoverUs >= 0) {
                const std::int64_t epoch = s.interactionEpoch.load();
                // A new interaction makes the measured settling time worthless, so it is taken
                // afresh.
                if (epoch != seenEpoch) settleUs = -1;
                seenEpoch = epoch;
                const bool busy = seekBusyProbe ? seekBusyProbe() : false;
                const std::int64_t lastInteraction = s.lastInteractionUs.load();
                if (settleUs < 0 && !busy) settleUs = now() - lastInteraction;
                bool take = false;
                // Before the first interaction there is no quiet time to keep; the hover only
                // waits for the player to stop being busy.
                if (!s.interacted.load()) {
                    if (busy) {
                        s.wakeUp.waitFor(lock, kBusyPoll);
                        continue;
                    }
                    take = true;
                } else {
                    std::int64_t quiet = hoverQuiet;
                    if (settleUs < 0) {
                        s.wakeUp.waitFor(lock, kBusyPoll);
                        continue;
                    }
                    // A player that settles fast earns a shorter wait. Settled after 50 ms, a
                    // local file waits 100 ms instead of 300; after 10 ms the floor of 25 ms
                    // applies; from 150 ms on the full time holds.
                    if (2 * settleUs < quiet) quiet = std::max(2 * settleUs, kMinQuietUs);
                    const std::int64_t remaining = quiet - (now() - lastInteraction);
                    if (remaining > 0) {
                        // The extra millisecond puts the wake-up just past the deadline. Waiting
                        // releases the mutex, so the next round reads everything again.
                        s.wakeUp.waitFor(lock, std::chrono::microseconds(remaining + 1000));
                        continue;
                    }
                    if (busy) {
                        s.wakeUp.waitFor(lock, kBusyPoll);
                        continue;
                    }
                    take = true;
                }
                if (take) {
                    claim.kind = kClaimHover;
                    // Pending hovers count from the timeline's start, while claims use the file's
                    // own timestamps.
                    claim.targetUs = s.pendingHoverUs + s.timelineOriginUs;
                    claim.requestEpoch = s.requestEpoch.load();
                    claim.cancelEpoch = s.cancelEpoch.load();
                    claim.interactionEpoch = s.interactionEpoch.load();
                    // Moved from pending to in flight under one lock, so other threads holding the
                    // mutex see the hover in one place or the other.
                    s.inFlightHoverUs = s.pendingHoverUs;
                    s.inFlightRequestEpoch = claim.requestEpoch;
                    s.pendingHoverUs = -1;
                }
            } else if (s.sweepRequested && !w.openFailed && !w.decoderDisabled &&
                       (!w.planBuilt || w.nextTarget < w.sweepTargets.size())) {
                // Allowed before the plan exists, since opening the input is what builds it. The
                // target is therefore chosen later.
                claim.kind = kClaimSweep;
                claim.requestEpoch = s.requestEpoch.load();
                claim.interactionEpoch = s.interactionEpoch.load();
                claim.cancelEpoch = -1;
            } else {
                // Has to agree with the claim conditions above: if it were true where they are
                // not, the loop would spin, and the other way round work would wait for the
                // timeout.
                const auto hasWork = [&]() REQUIRES(s.mutex) {
                    if (s.stop.load() || s.pendingHoverUs >= 0) return true;
                    if (w.openFailed || w.decoderDisabled) return false;
                    return s.sweepRequested && (!w.planBuilt || w.nextTarget < w.sweepTargets.size());
                };
                if (w.heapTrimDueUs != 0) {
                    const std::int64_t wait = std::max<std::int64_t>(w.heapTrimDueUs - now(), 0);
                    if (!s.wakeUp.waitFor(lock, std::chrono::microseconds(wait), hasWork)) trimHeapIfDue();
                } else if (!s.wakeUp.waitFor(lock, kIdleRelease, hasWork)) {
                    idleRelease();
                }
                continue;
            }
            // Released before any I/O or decoding, so requests can be posted and can interrupt the
            // job.
            lock.unlock();

            if (claim.kind == kClaimHover) {
                const auto policy = hoverIoOverride().value_or(remote ? IoPolicy::utility : IoPolicy::standard);
                applyIoPolicy(policy);
                int opened = openContext(w, claim);
                int rendered = 0;
                if (opened == 0 && !w.decoderDisabled) rendered = renderClaim(w, claim);
                if (rendered == -1 || opened == 1) {
                    // Put the job back once the user has been quiet long enough,
                    // unless something newer made it pointless.
                    platform::UniqueMutexLock relock(s.mutex);
                    // Each wake-up checks again, because a further interaction pushes the deadline
                    // back and a newer request or a cancel ends the wait.
                    while (true) {
                        if (s.stop.load() || s.pendingHoverUs >= 0 || s.requestEpoch.load() != claim.requestEpoch ||
                            s.cancelEpoch.load() != claim.cancelEpoch)
                            break;
                        const std::int64_t remaining = s.lastInteractionUs.load() + hoverQuiet - now();
                        if (remaining <= 0) {
                            s.pendingHoverUs = claim.targetUs - s.timelineOriginUs;
                            break;
                        }
                        s.wakeUp.waitFor(relock, std::chrono::microseconds(remaining + 1000));
                    }
                    // The minimum value stands for no hover in flight, as 0 is a valid time. It is
                    // set after the requeue, within the same lock.
                    s.inFlightHoverUs = std::numeric_limits<std::int64_t>::min();
                } else {
                    platform::MutexLock relock(s.mutex);
                    s.inFlightHoverUs = std::numeric_limits<std::int64_t>::min();
                }
                continue;
            }

            // Sweep job: only while the player is idle and the user quiet.
            const bool backoffPassed = now() - s.lastInteractionUs.load() > sweepBackoff;
            const int probe = idleProbe ? (idleProbe() ? 1 : 0) : -1;
            if (!backoffPassed || probe == 0) {
                ++blockedCount;
                // Waits are up to 250 ms, so 120 of them make about 30 s, and dividing by 4 turns
                // the count into seconds.
                if (blockedCount % kBlockedLogEvery == 0)
                    platform::log::debugCore(w.logId(), "[Thumb] 闲判据连续拦截 ~%ds（quiet=%d probe=%d）",
                                             blockedCount / 4, backoffPassed ? 1 : 0, probe);
                trimHeapIfDue();  // the sweep waits for playback to pause
                platform::UniqueMutexLock relock(s.mutex);
                s.wakeUp.waitFor(relock, kBlockedSweepWait,
                                 [&]() REQUIRES(s.mutex) { return s.stop.load() || s.pendingHoverUs >= 0; });
                continue;
            }
            applyIoPolicy(IoPolicy::throttle);
            const int opened = openContext(w, claim);
            // A dropped claim is tried again in a later round. After a lasting failure openFailed
            // keeps the sweep from being claimed.
            if (opened != 0) {
                blockedCount = 0;
                continue;
            }
            // The plan may have been built just now and can be empty.
            if (w.nextTarget >= w.sweepTargets.size()) continue;
            if (sweepStartUs == 0) sweepStartUs = now();
            claim.targetUs = w.sweepTargets[w.nextTarget];
            const int rendered = renderClaim(w, claim);
            // A finished picture moves on. A 0 gets one retry before the target is given up, so a
            // bad spot can't stall the sweep. An interrupted render (-1) changes nothing, and the
            // same target comes up again.
            if (rendered == 1) {
                ++w.nextTarget;
                retryFlag = false;
            } else if (rendered == 0) {
                if (retryFlag) {
                    ++w.nextTarget;
                    retryFlag = false;
                } else {
                    retryFlag = true;
                }
            }
            if (w.nextTarget >= w.sweepTargets.size() && !sweepDoneLogged) {
                sweepDoneLogged = true;
                platform::log::debugCore(w.logId(), "[Thumb] 扫描完成：%d 张 / %.1fs", w.picturesMade,
                                         static_cast<double>(now() - sweepStartUs) / 1e6);
            }
            const double lastMs = rendered == 1 ? w.lastRenderMs : 0.0;
            // Rests four times as long as the picture took, between 60 and 300 ms: 40 ms of work
            // gives 160 ms, 100 ms gives 300. A hover or stop ends the rest early.
            const auto pause = std::chrono::milliseconds(std::clamp(static_cast<int>(4 * lastMs), 60, 300));
            blockedCount = 0;
            platform::UniqueMutexLock relock(s.mutex);
            s.wakeUp.waitFor(relock, pause, [&]() REQUIRES(s.mutex) { return s.stop.load() || s.pendingHoverUs >= 0; });
        }
    }  // decoder shut down, file closed
    // What the decoder held goes back to the system with it.
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
    gHeapTrims.fetch_add(1);
    // This reference to the shared state goes before the counter drops, so code waiting for zero
    // workers doesn't find it still held here.
    shared.reset();
    gLiveWorkers.fetch_sub(1);
}

}  // namespace qxthumb

// MP4 sync-sample verification: a sample table may flag P or B pictures as
// sync samples, and a seek that lands there shows garbage until the next real
// keyframe. After the seek the landing sample is classified from its NAL
// units; when it is not an independent picture, the index is walked in the
// seek direction to the true random access point, the false sync samples are
// de-flagged and the seek is made again.
#include "demux/Mp4Recovery.hpp"

#include "demux/ContainerFormat.hpp"
#include "demux/ContainerStepHost.hpp"
#include "demux/LocalFileIO.hpp"

#include "io/IoSwitches.hpp"
#include "io/PatchedReader.hpp"
#include "io/SamplePictureTypes.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace qx {

namespace {

constexpr int kLandingMaxOtherPackets = 64;
constexpr int kRapSearchMaxEntries = 600;
constexpr std::int64_t kRapSearchBudgetBytes = 32LL << 20;
constexpr std::int64_t kRapSearchRemoteMinBytes = 8LL << 20;
constexpr std::int64_t kRapSampleMaxBytes = 8LL << 20;
constexpr int kRapEventsPerSession = 3;

// Seconds with six decimals cut to five characters ("1.500").
std::string shortSeconds(std::int64_t us) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", us / 1e6);
    return std::string(text).substr(0, 5);
}

}  // namespace

void Mp4Recovery::verifySeekLanding(ContainerStepHost& host, std::int64_t absUs, int S, bool forward, int& result) {
    std::shared_ptr<LocalFileIO> io = host.currentLocalIO();
    const ContainerFormat& format = host.containerFormat();
    AVFormatContext* const ctx = host.formatContext();
    if (result < 0 || !host.resilient() || !ctx || !io || io->fd() < 0 || host.videoIndex() < 0 || !format.mp4 ||
        format.fragmentedMp4 || host.aborted() || S != host.videoIndex())
        return;
    AVStream* st = ctx->streams[S];
    const AVCodecParameters* par = st->codecpar;
    const bool hevc = par->codec_id == AV_CODEC_ID_HEVC;
    if ((par->codec_id != AV_CODEC_ID_H264 && !hevc) || par->extradata_size <= 6 || par->extradata[0] != 1) return;
    int lengthSize = 4;
    if (hevc) lengthSize = par->extradata_size >= 23 ? (par->extradata[21] & 3) + 1 : 4;
    else lengthSize = (par->extradata[4] & 3) + 1;
    const HevcPpsBits pps = hevc ? hevcConfigParameterSets(par->extradata, par->extradata_size) : HevcPpsBits{};
    const std::int64_t t0 = platform::clock::uptimeMicros();

    // 1. Find the landing sample; the packets read stay for the next reads
    //    (base packets joined with their enhancement packets, as the next
    //    reads would deliver them).
    host.dropSeekPushback();
    AVPacket* landing = nullptr;
    for (int others = 0; others <= kLandingMaxOtherPackets;) {
        AVPacket* p = av_packet_alloc();
        if (!p) break;
        if (host.readAsDelivered(p) < 0) {
            av_packet_free(&p);
            break;
        }
        host.pushBackSeekPacket(p);
        if (p->stream_index == S) {
            landing = p;
            break;
        }
        ++others;
    }
    if (!landing || landing->pos < 0) {
        host.dropSeekPushback();
        result = host.rawSeekToAbsUs(absUs, S, forward);
        return;
    }
    const std::int64_t landingPos = landing->pos;
    if (verifiedRaps.count(landingPos)) return;

    const int kind = samplePictureTypes(landing->data, static_cast<std::size_t>(landing->size), lengthSize, hevc, &pps);
    if (kind == kPictureUndecided) return;
    if (kind != kPictureInter) {
        verifiedRaps.insert(landingPos);
        return;
    }

    // 2. Search the true random access point in the seek direction.
    const int count = avformat_index_get_entries_count(st);
    int at = -1;
    const int guess = av_index_search_timestamp(st, landing->dts, AVSEEK_FLAG_ANY | AVSEEK_FLAG_BACKWARD);
    if (guess >= 0) {
        const AVIndexEntry* e = avformat_index_get_entry(st, guess);
        if (e && e->pos == landingPos) at = guess;
    }
    for (int i = 0; at < 0 && i < count; ++i) {
        const AVIndexEntry* e = avformat_index_get_entry(st, i);
        if (e && e->pos == landingPos) at = i;
    }
    if (at < 0) {
        host.dropSeekPushback();
        result = host.rawSeekToAbsUs(absUs, S, forward);
        return;
    }

    PositionalReader raw = [fd = io->fd()](std::int64_t offset, std::uint8_t* buffer, std::uint64_t length) {
        for (;;) {
            const ssize_t n = ::pread(fd, buffer, static_cast<size_t>(length), offset);
            if (n < 0 && errno == EINTR) continue;
            return n < 0 ? static_cast<std::int64_t>(AVERROR(errno)) : static_cast<std::int64_t>(n);
        }
    };
    const PositionalReader reader = qxresil::patchedReader(std::move(raw), io->overlay());
    std::vector<int> falseSync{at};
    int truth = -1;
    const int dir = forward ? 1 : -1;
    std::int64_t budget = kRapSearchBudgetBytes;
    if (io->remoteVolume) {
        // Every byte costs a round trip: read no more than the stretch up to
        // the second keyframe-flagged entry needs.
        std::int64_t need = 0;
        int flagged = 0;
        for (int n = 0, i = at + dir; n < kRapSearchMaxEntries && i >= 0 && i < count; ++n, i += dir) {
            const AVIndexEntry* e = avformat_index_get_entry(st, i);
            if (!e) break;
            need += std::max(e->size, 0);
            if (need >= kRapSearchBudgetBytes) break;
            if ((e->flags & AVINDEX_KEYFRAME) && ++flagged == 2) break;
        }
        budget = std::clamp(need, kRapSearchRemoteMinBytes, kRapSearchBudgetBytes);
    }
    std::vector<std::uint8_t> sample;
    for (int n = 0, i = at + dir; n < kRapSearchMaxEntries && i >= 0 && i < count && !host.aborted(); ++n, i += dir) {
        const AVIndexEntry* e = avformat_index_get_entry(st, i);
        if (!e || e->size <= 0 || e->size > kRapSampleMaxBytes || e->size > budget) break;
        sample.resize(static_cast<std::size_t>(e->size));
        if (reader(e->pos, sample.data(), sample.size()) != e->size) break;
        budget -= e->size;
        const int k = samplePictureTypes(sample.data(), sample.size(), lengthSize, hevc, &pps);
        if (k == kPictureIdr || k == kPictureRecoverable) {
            truth = i;
            break;
        }
        if (k == kPictureInter && (e->flags & AVINDEX_KEYFRAME)) falseSync.push_back(i);
    }
    if (truth < 0) {
        verifiedRaps.insert(landingPos);
        if (qxDebugEnabled())
            platform::log::printf(
                "[Demux] seek 落点样本 @%lld 声明为同步样本却是 P/B 图，%s向 600 条内未找到独立图：保持原落点\n",
                static_cast<long long>(landingPos), forward ? "前" : "后");
        return;
    }

    // 3. Correct the index: copies first, since adding entries may move them.
    std::vector<AVIndexEntry> fixes;
    for (int i : falseSync)
        if (const AVIndexEntry* e = avformat_index_get_entry(st, i)) fixes.push_back(*e);
    const AVIndexEntry trueEntry = *avformat_index_get_entry(st, truth);
    for (const AVIndexEntry& e : fixes) av_add_index_entry(st, e.pos, e.timestamp, e.size, e.min_distance, 0);
    av_add_index_entry(st, trueEntry.pos, trueEntry.timestamp, trueEntry.size, trueEntry.min_distance,
                       AVINDEX_KEYFRAME);
    verifiedRaps.insert(trueEntry.pos);
    const std::int64_t landingUs = av_rescale_q(fixes.front().timestamp, st->time_base, AV_TIME_BASE_Q);
    const std::int64_t trueUs = av_rescale_q(trueEntry.timestamp, st->time_base, AV_TIME_BASE_Q);
    if (rapCorrections++ < kRapEventsPerSession) {
        host.pushRecoveryEvent("stss 声明的同步样本（" + shortSeconds(landingUs) +
                                   "s）不是独立图，seek 改落到经 AU 语法核实的随机访问点（" + shortSeconds(trueUs) +
                                   "s，" + std::to_string(fixes.size()) + " 个假同步点去标）",
                               -1, -1, -1);
    }
    if (qxDebugEnabled())
        platform::log::printf("[Demux] seek 落点 %.3fs 是 P/B 图（stss 错指）→ 真随机访问点 %.3fs（%zu 个假同步点去标，%.1fms）\n",
                              landingUs / 1e6, trueUs / 1e6, fixes.size(), (platform::clock::uptimeMicros() - t0) / 1e3);
    host.dropSeekPushback();
    result = host.rawSeekToAbsUs(absUs, S, forward);
}

}  // namespace qx

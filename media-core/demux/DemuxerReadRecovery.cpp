// Read-time recovery owned by the demuxer itself: region recovery after a
// read error or a delivery jump, the legality test of skipped bytes, the
// early end of file, and the owner entry of the Matroska video track
// isolation (MkvRecovery's step). Everything here runs on the demux owner's
// thread inside readPacket; every planner reads through the planner readers
// with the abort test as its stop, and every repair is capped per source.
#include "demux/Demuxer.hpp"

#include "io/IoSwitches.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>

namespace qx {

namespace {

// Regions tried per source, and how many of them are remembered to refuse overlaps.
constexpr int kMaxRegionAttempts = 64;
constexpr std::size_t kMaxRememberedRegions = 256;
// A read error with no later position is planned over this many bytes.
constexpr std::int64_t kReadErrorSpan = 8 * 1024 * 1024;
// An end of file is early when at least this far (and a twentieth of the
// file) before the file's end.
constexpr std::int64_t kEarlyEofMinDistance = 65536;
// The region planner is told at most this many index entries of the region.
constexpr std::size_t kMaxRegionIndexEntries = 65536;
// The legality notice is written at most this often per source.
constexpr int kLegalGapNotices = 3;

double msSince(std::int64_t t0) { return static_cast<double>(platform::clock::uptimeMicros() - t0) / 1000.0; }

bool overlaps(const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges, std::int64_t from, std::int64_t to) {
    return std::any_of(ranges.begin(), ranges.end(), [&](const auto& r) { return from < r.second && r.first < to; });
}

}  // namespace

bool Demuxer::recoverRegion(std::int64_t from, std::int64_t to, const std::string& reason) {
    auto io = currentLocalIO();
    auto& st = readRecovery_;
    if (!ctx_ || !io || io->fd() < 0 || from >= to || delivery_.lastUs < 0 ||
        st.counters.regionAttempts >= kMaxRegionAttempts || overlaps(st.attemptedRegions, from, to) || !resilient_ ||
        aborted() || !repairs_.registry().planRegion)
        return false;
    if (st.attemptedRegions.size() < kMaxRememberedRegions) st.attemptedRegions.emplace_back(from, to);
    ++st.counters.regionAttempts;

    const std::int64_t t0 = platform::clock::uptimeMicros();
    const RegionQuery query = regionQuery(from, to);
    qxresil::RecoveryPlan plan;
    std::string note;
    const bool usable = withFileReader(
        path_,
        [&](const PositionalReader& reader, std::int64_t size) {
            plan = repairs_.registry().planRegion(reader, size, from, to, query, &note, source_.abortTest());
        },
        false);
    if (!usable || aborted()) plan = {};
    if (qxDebugEnabled())
        platform::log::printf("[Demux] %s 区间 [%lld, %lld) 候选计划 %.1fms: %s %s %s\n", reason.c_str(),
                              static_cast<long long>(from), static_cast<long long>(to), msSince(t0),
                              plan.empty() ? "无" : plan.kind.c_str(), plan.evidence.c_str(), note.c_str());
    if (plan.patches.empty()) return false;
    if (!installPatches(plan.patches, true, plan.appends)) return false;

    if (!replayFromRecoveryTarget(plan.patches.size())) return false;
    pushRecoveryEvent(reason + "区间恢复 " + plan.kind + "：" + plan.evidence, byteToUsGuess(plan.firstOffset),
                      byteToUsGuess(plan.lastOffset), -1);
    return true;
}

// The main stream (the selected video, else the selected audio), its index
// entries inside the region and the delivery front in its time base.
RegionQuery Demuxer::regionQuery(std::int64_t from, std::int64_t to) const {
    RegionQuery query;
    query.isOgg = formatName_ == "ogg";
    const int main = videoIndex_ >= 0 ? videoIndex_ : audioIndex_;
    if (!ctx_ || main < 0 || static_cast<unsigned>(main) >= ctx_->nb_streams) return query;
    AVStream* st = ctx_->streams[main];
    const int count = avformat_index_get_entries_count(st);
    for (int i = 0; i < count && query.index.size() < kMaxRegionIndexEntries; ++i) {
        const AVIndexEntry* e = avformat_index_get_entry(st, i);
        if (e && e->pos > from && e->pos < to) query.index.push_back({e->pos, e->timestamp});
    }
    if (delivery_.lastUs >= 0)
        query.frontInStreamTb = av_rescale_q(delivery_.lastUs, AVRational{1, 1000000}, st->time_base);
    return query;
}

// Patches were laid over bytes already read: delivery goes back to the
// recovery target (the start when nothing was delivered) and drops what it
// delivers again up to there.
bool Demuxer::replayFromRecoveryTarget(std::size_t patchCount) {
    const std::int64_t target = recoverySeekTargetUs();
    dropSeekPushback();
    const std::int64_t seekUs = std::max<std::int64_t>(target, 0);
    const int r = avformat_seek_file(ctx_, -1, INT64_MIN, seekUs, seekUs, 0);
    if (qxDebugEnabled())
        platform::log::printf("[Demux] 补丁 %zu 处已装入，回 seek %.2fs → %d\n", patchCount,
                              static_cast<double>(seekUs) / 1e6, r);
    if (r < 0) return false;
    endOfStream_.store(false, std::memory_order_release);
    delivery_.pos = -1;
    if (target >= 0) armResumeDiscard(target);
    return true;
}

bool Demuxer::gapIsLegalSkippedData(std::int64_t from, std::int64_t to) {
    if (!ctx_) return false;
    auto io = currentLocalIO();
    if (from >= to || !io || io->fd() < 0 || aborted() || !repairs_.registry().gapIsLegalData) return false;
    const std::int64_t t0 = platform::clock::uptimeMicros();
    GapQuery query;
    query.isOgg = formatName_ == "ogg";
    query.tracks = &readRecovery_.mkv.tracks;
    for (unsigned i = 0; i < ctx_->nb_streams; ++i) {
        const AVStream* st = ctx_->streams[i];
        char kind = '?';
        switch (st->codecpar->codec_type) {
        case AVMEDIA_TYPE_VIDEO: kind = 'v'; break;
        case AVMEDIA_TYPE_AUDIO: kind = 'a'; break;
        case AVMEDIA_TYPE_DATA: kind = 'd'; break;
        case AVMEDIA_TYPE_SUBTITLE: kind = 's'; break;
        default: break;
        }
        query.streamKinds.push_back(kind);
        query.notPlayed.push_back(st->discard >= AVDISCARD_ALL);
    }
    bool legal = false;
    const bool usable = withPatchedFileReader([&](const PositionalReader& reader, std::int64_t size) {
        legal = repairs_.registry().gapIsLegalData(reader, size, from, to, query, source_.abortTest());
    });
    legal = legal && usable && !aborted();
    if (legal && qxDebugEnabled() && readRecovery_.legalGapNotices < kLegalGapNotices) {
        ++readRecovery_.legalGapNotices;
        platform::log::printf(
            "[Demux] 交付跳跃 区间 [%lld, %lld) 是未选中轨 / 链边界的合法数据（%.2fms）：不做区间恢复\n",
            static_cast<long long>(from), static_cast<long long>(to), msSince(t0));
    }
    return legal;
}

bool Demuxer::attemptReadErrorRecovery(int err, std::int64_t errorPos, std::int64_t currentPos) {
    // AVERROR(EAGAIN) is this platform's "try again".
    if (err != AVERROR_INVALIDDATA && err != AVERROR(EAGAIN)) return false;
    auto io = currentLocalIO();
    if (!ctx_ || !io || io->fd() < 0 || !(format_.matroska || formatName_ == "ogg") || delivery_.lastUs < 0 ||
        !resilient_ || aborted())
        return false;
    std::int64_t start = delivery_.pos > 0 && delivery_.pos < errorPos ? delivery_.pos : errorPos;
    start = std::max<std::int64_t>(start, 0);
    std::int64_t end = currentPos;
    if (start >= currentPos) {
        const std::int64_t size = io->size();
        end = start > size - kReadErrorSpan ? size : start + kReadErrorSpan;
    }
    if (start >= end) return false;
    return recoverRegion(start, end, "读错误");
}

bool Demuxer::attemptEarlyEofRecovery() {
    auto io = currentLocalIO();
    if (!ctx_ || !io || io->fd() < 0 || !resilient_ || aborted() || !repairs_.registry().planEarlyEof) return false;
    const std::int64_t size = io->size();
    if (size <= 0) return false;
    auto& st = readRecovery_;
    std::int64_t front = format_.asf                  ? std::max(st.asf.sampledMax, st.asf.repairs.payloadCheckedTo)
                         : format_.flv || format_.avi ? ChunkedRecovery::deliveryFront(delivery_, format_.flv)
                                                      : delivery_.pos;
    if (front < 0 || size - front < std::max(kEarlyEofMinDistance, size / 20) || front == st.earlyEofFront)
        return false;
    st.earlyEofFront = front;
    const bool isOgg = formatName_ == "ogg";
    if (!(format_.flv || format_.avi || format_.mp4 || isOgg || format_.matroska || format_.asf)) return false;
    ++st.counters.earlyEofAttempts;

    const std::int64_t t0 = platform::clock::uptimeMicros();
    const EarlyEofQuery query{format_.asf, format_.flv,      format_.avi,           format_.mp4,
                              isOgg,       format_.matroska, source_.remoteVolume()};
    std::int64_t asfCheckedTo = st.asf.repairs.payloadCheckedTo;
    qxresil::RecoveryPlan plan;
    const auto body = [&](const PositionalReader& reader, std::int64_t fileSize) {
        plan = repairs_.registry().planEarlyEof(reader, fileSize, query, &front, &asfCheckedTo, source_.abortTest());
    };
    // The ASF payload counts are judged over the bytes as delivery sees them,
    // with the repairs already installed.
    const bool usable = format_.asf ? withPatchedFileReader(body) : withFileReader(path_, body, false);
    if (!usable || aborted()) return false;
    if (format_.matroska) return plan.kind == "mkv-region" && recoverRegion(front, size, "异常 EOF");

    if (qxDebugEnabled())
        platform::log::printf("[Demux] 异常 EOF（交付到 %lld / %lld，容器 %s）候选计划 %.1fms: %s %s\n",
                              static_cast<long long>(front), static_cast<long long>(size), formatName_.c_str(),
                              msSince(t0), plan.empty() ? "无" : plan.kind.c_str(), plan.evidence.c_str());
    if (format_.asf) st.asf.repairs.payloadCheckedTo = std::max(st.asf.repairs.payloadCheckedTo, asfCheckedTo);
    if (plan.empty()) return false;

    if (format_.asf || isOgg) {
        if (plan.patches.empty() || !installPatches(plan.patches, true, plan.appends)) return false;
        // Nothing delivered yet is no reason to give up: delivery restarts
        // from the beginning over the repaired bytes.
        if (!replayFromRecoveryTarget(plan.patches.size())) return false;
    } else {
        // A stream whose last packet has no position came out of a tag or
        // chunk that swallowed the rest of the file (an MP3 chunk is parsed
        // into frames to the end, with times far past the damage): those
        // frames are no fence for the replay, which would otherwise drop the
        // stream's real packets up to their times. Its fence becomes the
        // replay target, so at most the packets it delivered between the
        // target and the damaged chunk come twice.
        const std::int64_t target = recoverySeekTargetUs();
        for (StreamDeliveryRecord& record : delivery_.streams.records()) {
            StreamDeliveryMark& last = record.last;
            if (target < 0 || last.pos >= 0) continue;
            if (last.us > target) last.us = target;
            if (last.dtsUs > target) last.dtsUs = target;
        }
        if (!reopenInPlace(plan.patches, plan.ignoreFlvPrevTag, plan.kind, false, false, target, false, false))
            return false;
    }
    pushRecoveryEvent("异常 EOF 候选恢复 " + plan.kind + "：" + plan.evidence, byteToUsGuess(plan.firstOffset),
                      byteToUsGuess(plan.lastOffset), -1);
    return true;
}

bool Demuxer::attemptVideoTrackIsolation() {
    const OwnerCallGate::Scope owner(ownerGate_, "Demuxer::attemptVideoTrackIsolation");
    return readRecovery_.mkv.isolateVideoTrack(*this);
}

void Demuxer::noteVideoIsolated() {
    discard_.videoIsolated = true;
    endOfStream_.store(false, std::memory_order_release);
    delivery_.pos = -1;
}

}  // namespace qx

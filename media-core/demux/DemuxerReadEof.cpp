// End of file is questioned before it is reported: samples of an MP4 index
// that still lie inside the file, read-time repairs, a growing file at a
// structural end. Then the read-error path with its repair attempt.
#include "demux/Demuxer.hpp"

#include "io/IoSwitches.hpp"
#include "platform/Log.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cstdio>

namespace qx {

namespace {

// Retries of a sample-level end of file: 8 in a row before the index is
// consulted, then at most one per index entry still inside the file, capped.
constexpr int kSampleRetryBurst = 8;
constexpr std::int64_t kSampleRetryExtraCap = 8192;
constexpr int kSampleRetriesPerSession = 65535;
// The index walk stops counting entries inside the file here.
constexpr std::int64_t kIndexWalkInsideLimit = 200000;
// The sample-level skip notice is written at most this often per session.
constexpr int kSkipNoticesPerSession = 3;

}  // namespace

int Demuxer::markEof() {
    noteTruncationEvidenceAtEof();
    releaseLaneScratch();
    endOfStream_.store(true, std::memory_order_release);
    return 0;
}

bool Demuxer::rereadAfterRecovery(AVPacket* pkt, int& out) {
    av_packet_unref(pkt);
    delivery_.pos = -1;
    const int r = readFrameGrowthAware(pkt);
    if (r == AVERROR_EOF) {
        out = markEof();
        return true;
    }
    if (r < 0) {
        out = r;
        readFailure_.end = ioPosition();
        readFailure_.consumed = false;
        return true;
    }
    out = r;
    return false;
}

int Demuxer::sampleLevelRetry(AVPacket* pkt, int result) {
    LocalFileIO* io = readSource();
    int budget = kSampleRetryBurst;
    int n = 0;
    while (n < budget && eof_.sampleRetries < kSampleRetriesPerSession && !aborted()) {
        ++eof_.sampleRetries;
        ++n;
        result = readFrameGrowthAware(pkt);
        if (result != AVERROR_EOF) break;
        if (n != kSampleRetryBurst || budget != kSampleRetryBurst) continue;
        if (!resilient_ || !io || delivery_.pos < 0 || ctx_->nb_streams == 0) continue;

        // Does the index still hold samples after the delivery position?
        const std::int64_t size = io->size();
        std::int64_t inside = 0;
        bool beyond = false;
        for (unsigned s = 0; s < ctx_->nb_streams && inside < kIndexWalkInsideLimit; ++s) {
            AVStream* st = ctx_->streams[s];
            if (st->discard == AVDISCARD_ALL) continue;
            const int count = avformat_index_get_entries_count(st);
            for (int i = 0; i < count && inside < kIndexWalkInsideLimit; ++i) {
                const AVIndexEntry* e = avformat_index_get_entry(st, i);
                if (!e || e->pos < delivery_.pos) continue;
                std::int64_t end;
                if (!__builtin_add_overflow(e->pos, static_cast<std::int64_t>(e->size), &end) && end <= size)
                    ++inside;
                else
                    beyond = true;
            }
        }
        if (beyond && !growthActive()) eof_.truncationEvidence = true;
        if (inside >= 1) {
            budget = static_cast<int>(std::min(inside, kSampleRetryExtraCap)) + kSampleRetryBurst;
            if (qxDebugEnabled())
                platform::log::printf(
                    "[Demux] 样本级 EOF 连续 8 次：索引里最近交付位置之后仍有 %lld 个在文件内的样本 → 继续重试（预算 "
                    "%d）\n",
                    static_cast<long long>(inside), budget);
        }
    }
    if (result >= 0 && n > 0) {
        eof_.skippedSamples += n;
        if (eof_.skipNotices < kSkipNoticesPerSession) {
            ++eof_.skipNotices;
            // Written in every mode: the user's file lost samples here.
            platform::log::printf("[Demux] 样本级 EOF 越过 %d 个越界样本后继续（累计 %d）\n", n, eof_.skippedSamples);
        }
    }
    return result;
}

int Demuxer::endOfFileStages(AVPacket* pkt, int r, bool& ended) {
    LocalFileIO* io = readSource();
    auto reread = [&] { r = readFrameGrowthAware(pkt); };
    auto canRepair = [&] { return resilient_ && !aborted() && !growthActive(); };

    if (r == AVERROR_EOF && format_.mp4) r = sampleLevelRetry(pkt, r);
    if (r == AVERROR_EOF && canRepair() && attemptEarlyEofRecovery()) reread();
    if (r == AVERROR_EOF && canRepair() && delivery_.lastUs < 0 && attemptVideoTrackIsolation()) reread();
    if (r == AVERROR_EOF && canRepair() && io && io->size() >= 1) {
        const std::int64_t size = io->size();
        bool repaired = false;
        if (format_.mpegTs)
            repaired = repairs_.ask(&RecoveryRegistry::attemptTsTransportRecovery, size, true) ||
                       repairs_.ask(&RecoveryRegistry::attemptTsAdtsRecovery, size, true) ||
                       repairs_.ask(&RecoveryRegistry::attemptTsPesHeaderRecovery, size, true);
        if (!repaired && format_.asf) repaired = repairs_.ask(&RecoveryRegistry::attemptAsfObjectRecovery, size, true);
        if (repaired) reread();
    }
    // A grown file parsed again may still end where it ended (the writer had
    // only begun the next box): the refresh then waits for the next write.
    // A round reopens only at a state not reopened before, and the same bytes
    // parse to the same end, so the loop goes on only while the writer writes.
    while (r == AVERROR_EOF) {
        const int g = growthRefreshOnStructuralEof();
        if (g == AVERROR_EXIT) {
            ended = true;
            return AVERROR_EXIT;
        }
        if (g <= 0) break;
        reread();
    }
    if (r == AVERROR_EOF) {
        ended = true;
        return markEof();
    }
    return r;
}

int Demuxer::readErrorPath(AVPacket* pkt, int r, std::int64_t readStart, bool& ended) {
    if (r == AVERROR_EXIT) return r;
    const std::int64_t s = readFailure_.start >= 0 ? readFailure_.start : readStart;
    readFailure_.start = -1;
    const std::int64_t e = ctx_->pb ? ioPosition() : s;
    readFailure_.end = e;
    readFailure_.consumed = e > s;
    if (!resilient_ || aborted()) return r;
    bool repaired = attemptReadErrorRecovery(r, s, e);
    if (!repaired && delivery_.lastUs < 0) repaired = attemptVideoTrackIsolation();
    if (!repaired) return r;

    av_packet_unref(pkt);
    const int again = readFrameGrowthAware(pkt);
    if (again == AVERROR_EOF) {
        ended = true;
        return markEof();
    }
    if (again < 0) {
        readFailure_.end = ioPosition();
        readFailure_.consumed = readFailure_.end > e;
    }
    return again;
}

}  // namespace qx

// The Matroska family's steps: the FLAC tracks the lacing repair asks for,
// the Segment extent check at the final end of file, the video track
// isolation, the open's checks and the read path's one-shot FLAC lacing check.
#include "demux/MkvRecovery.hpp"

#include "demux/ContainerFormat.hpp"
#include "demux/ContainerStepHost.hpp"
#include "demux/LocalFileIO.hpp"
#include "demux/RepairCalls.hpp"
#include "io/AbortTest.hpp"
#include "io/IoSwitches.hpp"
#include "io/MkvParsers.hpp"
#include "io/TruncationEvidence.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <climits>
#include <limits>
#include <string>

namespace qx {

namespace {

constexpr std::uint64_t kAudioTrackType = 2;
// The isolation trial reads at most this many packets and is satisfied by
// this many audio packets; it needs at least kIsolationAudioProof of them.
constexpr int kIsolationReads = 64;
// The trial stops at eight audio packets but passes with four, so a short file whose reads end
// after five still counts as proof, while three audio packets in 64 reads do not.
constexpr int kIsolationAudioEnough = 8;
constexpr int kIsolationAudioProof = 4;

double msSince(std::int64_t t0) { return static_cast<double>(platform::clock::uptimeMicros() - t0) / 1000.0; }

}  // namespace

// The answer comes from the lists kept in flacLacing, so later calls return it without reading the
// file again. A call refused for want of an open local file or a Matroska container leaves
// tracksLoaded unset, and a later one can still load.
bool MkvRecovery::loadFlacTracks(ContainerStepHost& host) {
    const std::shared_ptr<LocalFileIO> io = host.currentLocalIO();
    if (!io || io->fd() < 0 || !host.containerFormat().matroska) return false;
    qxresil::MkvFlacRepairState& state = flacLacing;
    const qxresil::AbortTest abort = [&host] { return host.aborted(); };
    if (!state.tracksLoaded && !abort()) {
        // Set before the read: the lists are only appended to, so a second pass would enter each
        // track twice. An abort already raised at the test above leaves it unset.
        state.tracksLoaded = true;
        host.withPatchedFileReader([&](const PositionalReader& reader, std::int64_t size) {
            std::int64_t firstCluster = -1;
            for (const qxresil::MkvTrackRecord& track : readMkvTracks(reader, size, &abort, &firstCluster)) {
                // The lists hold 32-bit numbers, so a larger track number is skipped rather than
                // narrowed to a wrong one.
                if (track.type != kAudioTrackType || track.number == 0 ||
                    track.number > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
                    continue;
                const auto number = static_cast<std::int32_t>(track.number);
                if (track.codecId == "A_FLAC") state.trackNumbers.push_back(number);
                else if (track.codecId == "A_AC3" || track.codecId == "A_EAC3") state.ac3TrackNumbers.push_back(number);
            }
            state.firstClusterOffset = firstCluster;
        });
    }
    return !state.trackNumbers.empty() || !state.ac3TrackNumbers.empty();
}

void MkvRecovery::checkSegmentExtentAtEof(ContainerStepHost& host, bool& truncationEvidence) {
    // Set ahead of the early return, so a call that finds no local source or an abort also uses up
    // the session's check. The flag is not tested here.
    segmentChecked = true;
    if (!host.currentLocalIO() || host.aborted()) return;
    bool evidence = false;
    host.withPatchedFileReader(
        [&](const PositionalReader& reader, std::int64_t size) { evidence = mkvSegmentExceedsFile(reader, size); });
    // Asked after the read, so that a file that changed meanwhile does not count as truncated. The
    // caller's flag is only raised, never cleared.
    if (evidence && host.evidenceSourceUnchanged()) {
        truncationEvidence = true;
        if (qxDebugEnabled()) platform::log::printf("[Demux] EOF：Segment 声明的范围越出物理文件尾（文件被截断）\n");
    }
}

bool MkvRecovery::isolateVideoTrack(ContainerStepHost& host) {
    AVFormatContext* const ctx = host.formatContext();
    const int videoIndex = host.videoIndex(), audioIndex = host.audioIndex();
    // These refusals come before isolationTried is set, so they do not use up the single trial.
    if (!ctx || isolationTried || host.videoIsolated() || !host.containerFormat().matroska || videoIndex < 0 ||
        audioIndex < 0 || host.lastDeliveredUs() >= 0 || !host.resilient() || host.aborted() ||
        static_cast<unsigned>(videoIndex) >= ctx->nb_streams || static_cast<unsigned>(audioIndex) >= ctx->nb_streams)
        return false;
    isolationTried = true;
    const std::int64_t t0 = platform::clock::uptimeMicros();
    AVStream* video = ctx->streams[videoIndex];
    // Kept so that each failing exit below can put the track's discard setting back.
    const AVDiscard previous = video->discard;
    video->discard = AVDISCARD_ALL;
    host.dropSeekPushback();
    // With target and upper limit both 0 and no lower limit, the seek may land at or before
    // timestamp 0, not after it.
    if (avformat_seek_file(ctx, -1, INT64_MIN, 0, 0, 0) < 0) {
        video->discard = previous;
        return false;
    }
    int reads = 0, audio = 0, errors = 0;
    AVPacket* pkt = av_packet_alloc();
    if (!pkt) {
        video->discard = previous;
        return false;
    }
    while (reads < kIsolationReads && audio < kIsolationAudioEnough && !host.aborted()) {
        const int r = av_read_frame(ctx, pkt);
        if (r == AVERROR_EOF || r == AVERROR_EXIT) break;
        // Failed reads count too, so a file that returns nothing but errors still ends the loop
        // after 64 rounds.
        ++reads;
        if (r < 0) {
            ++errors;
            continue;
        }
        if (pkt->stream_index == audioIndex) ++audio;
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    // An abort can end the loop after four audio packets were already seen, hence the second test.
    const bool isolated = audio >= kIsolationAudioProof && !host.aborted();
    // The trial consumed packets, so the rewind is made whatever the verdict; the audio would
    // otherwise start late.
    const int back = avformat_seek_file(ctx, -1, INT64_MIN, 0, 0, 0);
    if (qxDebugEnabled())
        platform::log::printf("[Demux] 视频轨 流#%d 隔离验证 %.1fms：读 %d 包 / 音频 %d / 错误 %d → %s（回 seek %d）\n",
                              videoIndex, msSince(t0), reads, audio, errors,
                              isolated ? "接管纯音频" : "不成立，原样恢复", back);
    // A proven trial whose rewind failed is undone as well. On success the discard set above stays
    // in force.
    if (!isolated || back < 0) {
        video->discard = previous;
        return false;
    }
    host.noteVideoIsolated();
    host.pushRecoveryEvent("视频轨 流#" + std::to_string(videoIndex) +
                               " 在 demux 层解包失败且无唯一候选，隔离该轨后音轨可交付（" + std::to_string(audio) +
                               " 包验证）：只播放音频",
                           -1, -1, -1);
    return true;
}

void MkvRecovery::runOpenChecks(ContainerStepHost& host, const RepairCalls& calls) {
    const ContainerFormat& format = host.containerFormat();
    if (format.matroska && host.recoveryActive())
        host.runOpenCheck("mkv-crc", [&] { calls.ask(&RecoveryRegistry::tryMkvHeaderReopen); });
    // The conditions are read afresh, since the header repair just asked may have changed them.
    if (format.matroska && host.recoveryActive())
        host.runOpenCheck("mkv-flac", [&] { calls.ask(&RecoveryRegistry::tryMkvFlacLacingReopen); });
}

bool MkvRecovery::checkFlacLacing(const RepairCalls& calls, std::int64_t failedPos) {
    // A negative position short-circuits before the repair is asked; position 0 is still passed
    // on.
    return failedPos >= 0 && calls.ask(&RecoveryRegistry::attemptMkvFlacLacingRecovery, failedPos);
}

}  // namespace qx

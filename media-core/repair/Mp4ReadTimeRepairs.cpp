/*
 * Turns damage noticed while packets are read into an in-place reopen of the source with byte
 * patches. Each attempt function first tests cheap conditions, then lets a planner read through
 * the host's patched reader, and drops the plan if it has no patches or kind or if the session has
 * stopped. Only a successful reopenInPlace leads to a recovery event and a true result. The
 * sample-table attempt has a second stage, which plans around the packet's position through a
 * captured source view and has its guards re-read by acceptWindowResult. Run counters, tried
 * windows and the fragment index sit in the host's Mp4RepairState and carry over from one attempt
 * to the next.
 */
#include "repair/Mp4ReadTimeRepairs.hpp"

#include "io/IoSwitches.hpp"
#include "io/Mp4RepairState.hpp"
#include "io/NalChainChecks.hpp"
#include "io/RecoveryRegistry.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"
#include "repair/Fmp4FragmentCheck.hpp"
#include "repair/FragmentRunRealignment.hpp"
#include "repair/Mp4SampleTables.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <limits>
#include <string>

namespace qxresil {

namespace {

// Replays from the recovery target, or from the start when it lies within
// the first second.
constexpr std::int64_t kReplayFromStartUs = 1000000;

double msSince(std::int64_t t0) { return static_cast<double>(platform::clock::uptimeMicros() - t0) / 1000.0; }

// Null when there is no format context, no selected video (a negative index) or an index past the
// stream list. The pointer leads into the host's current context, so the attempts take what they
// need from it before they reopen.
const AVStream* selectedVideo(qx::RecoveryHost& host) {
    AVFormatContext* ctx = host.formatContext();
    const int index = host.videoIndex();
    if (!ctx || index < 0 || static_cast<unsigned>(index) >= ctx->nb_streams) return nullptr;
    return ctx->streams[index];
}

qx::NalFraming framingOf(const AVStream& st) {
    const AVCodecParameters* par = st.codecpar;
    // A zero or negative extradata_size is passed as 0, because a negative int cast to size_t
    // would become a huge length.
    return qx::nalFramingForCodec(par->codec_id == AV_CODEC_ID_H264, par->codec_id == AV_CODEC_ID_HEVC,
                                  par->codec_id == AV_CODEC_ID_AV1, par->extradata,
                                  par->extradata_size > 0 ? static_cast<std::size_t>(par->extradata_size) : 0);
}

// Clamps at the maximum on overflow. Its caller passes a non-negative position and a positive
// span, so the sum can only overflow upwards, where the maximum is the right bound.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::int64_t>::max() : r;
}

}  // namespace

// Plans a realignment around pos for the selected video's track id. Framing of a kind other than 1
// ends the attempt before the file is read, since the planner needs the size of the length field.
bool attemptFmp4RealignRecovery(qx::RecoveryHost& host, std::int64_t pos) {
    const AVStream* video = selectedVideo(host);
    if (!video || host.aborted()) return false;
    const qx::NalFraming framing = framingOf(*video);
    if (framing.kind != 1) return false;
    const auto trackId = static_cast<std::uint32_t>(video->id);
    const std::int64_t t0 = platform::clock::uptimeMicros();
    RecoveryPlan plan;
    const AbortTest abort = [&host] { return host.aborted(); };
    host.withPatchedFileReader([&](const qx::PositionalReader& reader, std::int64_t size) {
        plan = planFmp4Realign(reader, size, pos, trackId, framing.lengthSize, framing.isHevc, &abort);
    });
    if (qx::qxDebugEnabled())
        platform::log::printf("[Demux] fMP4 视频包链连续不闭合（样本 @%lld，轨 %u）重锚定计划 %.1fms: %s %s\n",
                              static_cast<long long>(pos), trackId, msSince(t0),
                              plan.empty() ? "无" : plan.kind.c_str(), plan.evidence.c_str());
    // The abort test is asked again here because planning reads the file and the session may have
    // stopped meanwhile.
    if (plan.patches.empty() || plan.kind.empty() || host.aborted()) return false;
    if (!host.reopenInPlace(plan.patches, false, plan.kind, false, false)) return false;
    host.pushRecoveryEvent("fMP4 样本错位候选恢复 " + plan.kind + "：" + plan.evidence,
                           host.byteToUsGuess(plan.firstOffset), host.byteToUsGuess(plan.lastOffset), -1);
    return true;
}

// Runs the planner against the state kept in the host, so the index built by one call serves the
// later ones. Position, repair count, abort and context are tested first, which keeps the call
// cheap for packets that need no check.
bool attemptFmp4FragmentCheck(qx::RecoveryHost& host, std::int64_t pos) {
    Fmp4FragmentCheckState& state = host.mp4RepairState().fragments;
    if (pos < 0 || pos < state.checkedUpTo || state.repairs >= kFmp4FragmentMaxRepairs || host.aborted() ||
        !host.formatContext())
        return false;
    const std::int64_t t0 = platform::clock::uptimeMicros();
    RecoveryPlan plan;
    const AbortTest abort = [&host] { return host.aborted(); };
    // Taken before planning, so that the track and anchor counts are logged only by the call that
    // built the index.
    const bool indexed = state.indexBuilt;
    host.withPatchedFileReader([&](const qx::PositionalReader& reader, std::int64_t size) {
        planFmp4FragmentCheck(reader, size, pos, state, &abort, &plan);
    });
    if (!indexed && state.indexBuilt && qx::qxDebugEnabled()) {
        const auto videoTracks = std::count_if(state.tracks.begin(), state.tracks.end(),
                                               [](const Fmp4TrackConfig& track) { return track.isVideo; });
        platform::log::printf("[Demux] fMP4 轨配置 %zu 条（视频 %d）、sidx %zu / tfra %zu 条锚\n", state.tracks.size(),
                              static_cast<int>(videoTracks), state.sidxAnchors.size(), state.tfraAnchors.size());
    }
    if (plan.empty() || plan.kind.empty()) return false;
    // Counted before the reopen, so a plan whose reopen fails uses up one of the allowed repairs
    // too. The state reference is not touched after this point.
    ++state.repairs;
    if (qx::qxDebugEnabled())
        platform::log::printf("[Demux] fMP4 片检查（包 @%lld）%.1fms: %s %s\n", static_cast<long long>(pos),
                              msSince(t0), plan.kind.c_str(), plan.evidence.c_str());
    if (host.aborted() || !host.reopenInPlace(plan.patches, false, plan.kind, false, false)) return false;
    host.pushRecoveryEvent("fMP4 片内声明与载荷/索引矛盾，候选恢复 " + plan.kind + "：" + plan.evidence,
                           host.byteToUsGuess(plan.firstOffset), host.byteToUsGuess(plan.lastOffset), -1);
    return true;
}

std::function<bool()> mp4WindowCancelTest(qx::RecoveryHost& host, const qx::ReadSourceView& view,
                                          std::int64_t deadlineUs) {
    // The view's alive test is copied into the closure, so the view itself may go away, but host
    // is held by reference and must outlive the returned test. A missing alive test counts as
    // cancelled.
    return [&host, alive = view.alive, deadlineUs] {
        return host.aborted() || !alive || !alive() || platform::clock::uptimeMicros() >= deadlineUs;
    };
}

qx::PositionalReader mp4WindowConfirmationReader(const std::function<bool()>& cancel, const qx::ReadSourceView& view,
                                                 std::uint64_t limit, std::uint64_t* counter) {
    return [cancel, read = view.read, limit, counter](std::int64_t offset, std::uint8_t* buffer,
                                                       std::uint64_t length) -> std::int64_t {
        // Testing *counter > limit first keeps the subtraction from wrapping. The requested length
        // is checked, not the bytes that will arrive: with a limit of 100 and 60 already counted,
        // a request for 40 passes and one for 41 is refused.
        if ((cancel && cancel()) || !read || *counter > limit || length > limit - *counter) return AVERROR_EXIT;
        const std::int64_t n = read(offset, buffer, length);
        // Only bytes really delivered are charged; errors and end of file cost nothing. The
        // counter is a raw pointer and must live as long as the reader.
        if (n > 0) *counter += static_cast<std::uint64_t>(n);
        if (cancel && cancel()) return AVERROR_EXIT;
        return n;
    };
}

bool acceptWindowResult(const mp4window::WindowResult& result, const std::function<bool()>& cancel,
                        const qx::ReadSourceView& view) {
    if (result.state != mp4window::kWindowPlanned || result.patches.empty() || result.kind.empty()) return false;
    if (cancel && cancel()) return false;
    const auto used = static_cast<std::uint64_t>(std::max<std::int64_t>(result.metadataBytesRead, 0));
    // Planning and confirming share one budget: if the planner read 10 of the 16 MiB, 6 MiB are
    // left for the guards. At or past the budget nothing is left, and every non-empty read is
    // refused.
    const std::uint64_t left = used < kMp4WindowConfirmBytes ? kMp4WindowConfirmBytes - used : 0;
    std::uint64_t counter = 0;
    const qx::PositionalReader confirm = mp4WindowConfirmationReader(cancel, view, left, &counter);
    if (!mp4window::guardsHold(confirm, result.guards)) return false;
    // Asked once more because the deadline can pass while the guards are being compared.
    return !(cancel && cancel());
}

// Tries the whole-file table planner first, and the window planner only if that gave nothing. The
// two stages have separate limits: a run counter for the first, a list of tried windows for the
// second.
bool attemptMp4SampleTableRecovery(qx::RecoveryHost& host, std::int64_t pos) {
    if (!host.formatContext() || host.aborted()) return false;
    Mp4RepairState& state = host.mp4RepairState();
    const std::int64_t t0 = platform::clock::uptimeMicros();
    RecoveryPlan plan;
    bool windowPlan = false;
    const AbortTest abort = [&host] { return host.aborted(); };
    if (state.wholeTableRuns < kMp4WholeTableRunsMax) {
        // Counted before the run, so a run that is aborted or finds nothing is charged as well.
        ++state.wholeTableRuns;
        host.withPatchedFileReader([&](const qx::PositionalReader& reader, std::int64_t size) {
            plan = planMp4SampleTables(reader, size, &abort);
        });
    }
    const AVStream* video = selectedVideo(host);
    if (plan.empty() && pos >= 0 && video && !state.windowTried(pos) && !host.aborted()) {
        const qx::ReadSourceView view = host.captureReadSourceView();
        if (view.usable() && view.size > 0) {
            // The window is noted before planning, so a failed attempt is not repeated for it. The
            // lower end stops at 0: a packet at 1 MiB gives 0 to 5 MiB, one at 10 MiB gives 6 to
            // 14 MiB.
            state.triedWindows.emplace_back(pos > kMp4WindowHalfSpan ? pos - kMp4WindowHalfSpan : 0,
                                            saturatingAdd(pos, kMp4WindowHalfSpan));
            // The deadline starts here and also covers the confirmation reads that follow
            // planning.
            const std::function<bool()> cancel =
                mp4WindowCancelTest(host, view, platform::clock::uptimeMicros() + kMp4WindowTimeMs * 1000LL);
            const AbortTest cancelTest = cancel;
            mp4window::Limits limits;
            limits.maxMetadataBytes = kMp4WindowConfirmBytes;
            limits.maxMediaBytes = 16u << 20;
            limits.maxSamples = 4096;
            limits.maxRangeReads = 64;
            limits.maxBytesPerRead = 4u << 20;
            limits.timeBudgetMs = kMp4WindowTimeMs;
            mp4window::WindowResult result;
            mp4window::planWindow(result, view, view.size, static_cast<std::uint32_t>(video->id), pos, &cancelTest,
                                  limits);
            if (acceptWindowResult(result, cancel, view)) {
                plan = result.plan();
                windowPlan = true;
            }
        }
    }
    if (qx::qxDebugEnabled())
        platform::log::printf("[Demux] MP4 样本表恢复计划 %.1fms: %s %s\n", msSince(t0),
                              plan.empty() ? "无" : plan.kind.c_str(), plan.evidence.c_str());
    // A plan without a kind is one a planner gave up on half way.
    if (plan.patches.empty() || plan.kind.empty() || host.aborted()) return false;
    // Read before the reopen and handed to it. A target of 400000 becomes 0, as does a negative
    // one; 5000000 is passed on unchanged.
    const std::int64_t target = host.recoverySeekTargetUs();
    if (!host.reopenInPlace(plan.patches, false, plan.kind, false, false, target < kReplayFromStartUs ? 0 : target))
        return false;
    host.pushRecoveryEvent("MP4 样本表表项与媒体字节矛盾，候选恢复 " + plan.kind + "：" + plan.evidence,
                           windowPlan ? -1 : host.byteToUsGuess(plan.firstOffset),
                           windowPlan ? -1 : host.byteToUsGuess(plan.lastOffset), -1);
    return true;
}

// Assigning a fresh state gives back the run and repair allowances, forgets the tried windows and
// drops the fragment index together, so none of them can outlive the others.
void resetMp4RepairState(qx::RecoveryHost& host) { host.mp4RepairState() = Mp4RepairState{}; }

}  // namespace qxresil

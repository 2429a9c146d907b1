// The open-time recovery chain: the open-failure rounds that plan patches
// until a file opens, the correction of a container taken for a raw stream,
// the reopen-with-fallback of the open-time checks, the note that an
// open-time repair took effect, and the repair of an MP4 that opened without
// a playable track. Every candidate adds its patches to those already in
// force and is planned over the bytes as they are shown with them, so one
// repair never undoes another. Runs on the thread of open only.
#include "demux/Demuxer.hpp"

#include "io/IoSwitches.hpp"
#include "io/Mp4BoxParser.hpp"
#include "io/PatchOverlay.hpp"
#include "io/PatchedReader.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <map>

namespace qx {

namespace {

// The open-failure planners run at most this many rounds per open.
constexpr int kOpenFailureRounds = 3;

double msSince(std::int64_t t0) { return static_cast<double>(platform::clock::uptimeMicros() - t0) / 1000.0; }
long long wholeMsSince(std::int64_t t0) {
    return static_cast<long long>((platform::clock::uptimeMicros() - t0) / 1000);
}

// A selected video stream (not a cover picture) of which the demultiplexer
// indexed no sample.
bool videoStreamIndexedNothing(AVFormatContext* ctx, int index) {
    if (!ctx || index < 0 || static_cast<unsigned>(index) >= ctx->nb_streams) return false;
    AVStream* st = ctx->streams[index];
    return (st->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0 && avformat_index_get_entries_count(st) == 0;
}

// Appends to `list`, in order, each patch of `add` not already present (same
// offset and bytes); the number appended. Patches are looked up by offset, so
// a plan of thousands of patches (one per copy of a repeated table) costs
// O(n log n), not a scan of the list per patch.
std::size_t appendNewPatches(qxresil::PatchList& list, const qxresil::PatchList& add) {
    std::multimap<std::int64_t, std::size_t> byOffset;
    for (std::size_t i = 0; i < list.size(); ++i) byOffset.emplace(list[i].offset, i);
    std::size_t added = 0;
    for (const auto& patch : add) {
        const auto [first, last] = byOffset.equal_range(patch.offset);
        if (std::any_of(first, last, [&](const auto& entry) { return list[entry.second] == patch; })) continue;
        byOffset.emplace(patch.offset, list.size());
        list.push_back(patch);
        ++added;
    }
    return added;
}

// A planner's reader that answers AVERROR_EXIT once the open is aborted, so
// a planner walking the file stops at its next read whatever it reads through.
PositionalReader stoppable(PositionalReader reader, const std::shared_ptr<std::atomic<bool>>& abort) {
    return [reader = std::move(reader), abort](std::int64_t offset, std::uint8_t* buffer,
                                               std::uint64_t length) -> std::int64_t {
        if (abort->load()) return AVERROR_EXIT;
        return reader(offset, buffer, length);
    };
}

const char* nameOf(const AVFormatContext* ctx) { return ctx && ctx->iformat ? ctx->iformat->name : "?"; }

}  // namespace

bool isRawFormatName(const std::string& name) {
    static const char* const raw[] = {"h264", "hevc",     "m4v",          "mpegvideo", "mjpeg", "vc1", "av1",
                                      "obu",  "mp3",      "aac",          "ac3",       "eac3",  "dts", "truehd",
                                      "mlp",  "rawvideo", "yuv4mpegpipe", "data",      "bin"};
    return std::any_of(std::begin(raw), std::end(raw), [&](const char* r) { return name == r; });
}

qxresil::RecoveryPlan Demuxer::planOpenRecovery(const std::string& path, const qxresil::PatchList& accumulated) {
    qxresil::RecoveryPlan plan;
    if (aborted() || (!repairs_.registry().planOpenFailure && addedOpenPlanners_.empty())) return plan;
    const std::int64_t t0 = platform::clock::uptimeMicros();
    OpenFailureQuery query;
    query.looksMp4 = opened_.diagnosis.mp4;
    query.moofSeen = opened_.diagnosis.moof;
    query.openingView = [this](const qxresil::PatchList& patches) { return captureOpeningReadSourceView(patches); };
    // The accepted patches may reach past the end of the file (a movie box
    // laid after it): a plan may reach as far as the file they show.
    std::int64_t shownEnd = 0;
    for (const auto& patch : accumulated)
        if (patch.usable()) shownEnd = std::max(shownEnd, patch.end());
    // A plan that would show a source far larger than the file without saying
    // it appends is wrong about the file: it is not taken.
    const auto fits = [&](const qxresil::RecoveryPlan& candidate, std::int64_t size) {
        if (candidate.empty() ||
            qxresil::patchesFitSource(candidate.patches, std::max(size, shownEnd), candidate.appends))
            return true;
        if (qxDebugEnabled())
            platform::log::printf("[Demux] 候选计划 %s 的补丁远超文件末尾，不采用\n", candidate.kind.c_str());
        return false;
    };
    withFileReader(
        path,
        [&](const PositionalReader& stored, std::int64_t size) {
            const PositionalReader reader = stoppable(stored, source_.abortFlag());
            if (repairs_.registry().planOpenFailure) {
                plan = repairs_.registry().planOpenFailure(reader, size, accumulated, query, source_.abortTest());
                if (!fits(plan, size)) plan = {};
                if (!plan.empty()) return;
            }
            for (const auto& planner : addedOpenPlanners_) {
                if (aborted()) return;
                plan = planner(path, accumulated, reader, size);
                if (!fits(plan, size)) plan = {};
                if (!plan.empty()) return;
            }
        },
        false);
    if (aborted()) plan = {};
    if (qxDebugEnabled())
        platform::log::printf("[Demux] 打开失败候选计划 %.1fms: %s\n", msSince(t0),
                              plan.empty() ? "无" : plan.kind.c_str());
    return plan;
}

bool Demuxer::runOpenFailureRounds(const std::string& path) {
    qxresil::PatchList accumulated;
    std::string kinds, evidences;
    for (int round = 1; round <= kOpenFailureRounds; ++round) {
        if (aborted()) return false;
        const qxresil::RecoveryPlan plan = planOpenRecovery(path, accumulated);
        // Only patches count here: a plan that merely turns the FLV
        // PreviousTagSize check off cannot make an unopenable file open.
        if (plan.patches.empty() || appendNewPatches(accumulated, plan.patches) == 0) return false;
        if (plan.ignoreFlvPrevTag) opened_.flvIgnorePrevTag = true;
        if (!kinds.empty()) kinds += "+";
        kinds += plan.kind;
        if (!evidences.empty()) evidences += " → ";
        evidences += plan.evidence;

        opened_.patches = accumulated;
        const std::int64_t t0 = platform::clock::uptimeMicros();
        const int r = openInputOnce(path, 0, 0, nullptr, nullptr, 0);
        if (qxDebugEnabled())
            platform::log::printf("[Demux] 候选恢复重试#%d %s（累计 %zu 补丁）→ %d (%.1fms) %s\n", round,
                                  plan.kind.c_str(), accumulated.size(), r, msSince(t0), evidences.c_str());
        if (r == 0) {
            opened_.recoveryKind = kinds;
            pushRecoveryEvent("打开阶段候选恢复 " + kinds + "：" + evidences, -1, -1, -1);
            return true;
        }
        if (r == AVERROR_EXIT || aborted()) return false;
    }
    return false;
}

bool Demuxer::tryFixedHeaderReopenAfterMisdetect(const std::string& path) {
    if (!resilient_ || aborted() || !ctx_ || !repairs_.registry().planContainerSignature) return false;
    const std::int64_t t0 = platform::clock::uptimeMicros();
    // Planned over the bytes as the open shows them: the signature planner
    // must not undo or ignore a repair already laid.
    const qxresil::PatchList before = opened_.patches;
    qxresil::RecoveryPlan plan;
    withFileReader(
        path,
        [&](const PositionalReader& reader, std::int64_t size) {
            const PositionalReader shown =
                stoppable(before.empty() ? reader : qxresil::patchedReader(reader, before), source_.abortFlag());
            plan = repairs_.registry().planContainerSignature(shown, size, source_.abortTest());
        },
        false);
    if (aborted() || plan.patches.empty()) return false;

    const std::string oldName = nameOf(ctx_);
    closeInputOnly();
    qxresil::PatchList candidate = before;
    appendNewPatches(candidate, plan.patches);
    opened_.patches = candidate;
    const int r = openInputOnce(path, 0, 0, nullptr, nullptr, 0);
    const bool stillRaw = r == 0 && isRawFormatName(nameOf(ctx_));
    if (r == 0 && !stillRaw) {
        pushRecoveryEvent("裸流误识别纠正（" + oldName + " → " + nameOf(ctx_) + "）" + plan.kind + "：" +
                              plan.evidence + "（" + std::to_string(wholeMsSince(t0)) + "ms）",
                          -1, -1, -1);
        if (opened_.recoveryKind.empty()) opened_.recoveryKind = plan.kind;
        return true;
    }
    if (qxDebugEnabled())
        platform::log::printf("[Demux] 误识别纠正 %s 未生效（%d，仍裸流=%d）：回落 %s\n", plan.kind.c_str(), r,
                              stillRaw ? 1 : 0, oldName.c_str());
    closeInputOnly();
    opened_.patches = before;
    const int back = openInputOnce(path, 0, 0, nullptr, nullptr, 0);
    if (back < 0 && qxDebugEnabled()) platform::log::printf("[Demux] 误识别纠正回落重开失败（%d）\n", back);
    return false;
}

bool Demuxer::reopenCandidateOrFallBack(const qxresil::RecoveryPlan& plan, bool analyze, bool requireVideoWidth,
                                        const std::string& label) {
    if (!resilient_ || aborted() || plan.patches.empty()) return false;
    const qxresil::PatchList before = opened_.patches;
    qxresil::PatchList candidate = before;
    appendNewPatches(candidate, plan.patches);
    const int r = reopenForOpenPlanner(path_, candidate, analyze);
    const bool hasVideo = ctx_ && videoIndex_ >= 0 && static_cast<unsigned>(videoIndex_) < ctx_->nb_streams;
    const bool widthOk = !requireVideoWidth || (hasVideo && ctx_->streams[videoIndex_]->codecpar->width > 0);
    if (r == 0 && hasVideo && widthOk) return true;
    if (qxDebugEnabled())
        platform::log::printf("[Demux] %s候选 %s 未生效（%d）：回落原上下文\n", label.c_str(), plan.kind.c_str(), r);
    const int back = reopenForOpenPlanner(path_, before, analyze);
    if (back < 0 && qxDebugEnabled()) platform::log::printf("[Demux] %s回落重开失败（%d）\n", label.c_str(), back);
    return false;
}

void Demuxer::noteOpenRecovery(const std::string& kind, const std::string& text) {
    if (opened_.recoveryKind.empty()) opened_.recoveryKind = kind;
    pushRecoveryEvent(text, -1, -1, -1);
}

bool Demuxer::tryNoPlayableTrackReopen(bool analyze) {
    const std::string& path = path_;
    if (!resilient_ || aborted() || !ctx_) return false;
    const bool nothingSelected = videoIndex_ < 0 && audioIndex_ < 0;
    // A video track the demultiplexer indexed no sample of, while its sample
    // tables hold data, is an open that failed for that track: the sound
    // alone (or nothing at all) would play without a word.
    bool emptyVideo = false;
    if (!nothingSelected) {
        if (!videoStreamIndexedNothing(ctx_, videoIndex_)) return false;
        withFileReader(
            path,
            [&](const PositionalReader& reader, std::int64_t size) {
                const qxresil::AbortTest stop = source_.abortTest();
                const PositionalReader shown =
                    opened_.patches.empty() ? reader : qxresil::patchedReader(reader, opened_.patches);
                emptyVideo = qxresil::mp4VideoTrackHoldsSamples(stoppable(shown, source_.abortFlag()), size, &stop);
            },
            false);
        if (!emptyVideo || aborted()) return false;
    }
    const std::int64_t t0 = platform::clock::uptimeMicros();
    diagnoseOpenFailure(path);
    if (!opened_.diagnosis.mp4) return false;
    // The planner sees the patches in force and its plan is laid on top of
    // them: a repair made earlier in this open is kept.
    const qxresil::PatchList before = opened_.patches;
    const qxresil::RecoveryPlan plan = planOpenRecovery(path, before);
    if (plan.patches.empty() || aborted()) return false;
    qxresil::PatchList candidate = before;
    if (appendNewPatches(candidate, plan.patches) == 0) return false;
    const int r = reopenForOpenPlanner(path, candidate, analyze);
    if (r < 0 || (videoIndex_ < 0 && audioIndex_ < 0) || (emptyVideo && videoStreamIndexedNothing(ctx_, videoIndex_))) {
        if (qxDebugEnabled())
            platform::log::printf("[Demux] 无可播轨候选 %s 未生效（%d，轨 v=%d a=%d）：回落原上下文\n",
                                  plan.kind.c_str(), r, videoIndex_, audioIndex_);
        const int back = reopenForOpenPlanner(path, before, analyze);
        if (back < 0 && qxDebugEnabled()) platform::log::printf("[Demux] 无可播轨回落重开失败（%d）\n", back);
        return false;
    }
    noteOpenRecovery(plan.kind,
                     std::string(emptyVideo ? "打开成功但视频轨无样本，候选恢复 " : "打开成功但无可播轨，候选恢复 ") +
                         plan.kind + "：" + plan.evidence + "（" + std::to_string(wholeMsSince(t0)) + "ms）");
    if (qxDebugEnabled())
        platform::log::printf("[Demux] 无可播轨候选 %s 生效 %.1fms：v=%d a=%d %s\n", plan.kind.c_str(), msSince(t0),
                              videoIndex_, audioIndex_, plan.evidence.c_str());
    return true;
}

}  // namespace qx

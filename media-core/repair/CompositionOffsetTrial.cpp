/*
 * Checks a suspected ctts repair by decoding the pictures around the suspect run on a separate
 * thread and comparing the order they come out with the stored and the repaired composition times.
 * H.264 and HEVC decoders take that order from the bitstream, so it is evidence independent of the
 * container's times. tryMp4CttsRecovery plans, picks a window, puts a trial in the host's slot and
 * starts runCttsTrial, which decodes, judges and fills in the trial before finishing it.
 * applyMp4CttsTrial later takes the finished trial from the slot and reopens the input with its
 * patch.
 */
#include "repair/CompositionOffsetTrial.hpp"

#include "io/IoSwitches.hpp"
#include "io/PrivateInput.hpp"
#include "io/RecoveryRegistry.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"
#include "platform/NamedThread.hpp"
#include "repair/IndexedDecode.hpp"
#include "repair/TrialPacketLoop.hpp"
#include "repair/TrialResources.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <chrono>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace qxresil {

namespace {

// Samples added on each side of the run, one more than the planner's 63-sample lookahead.
constexpr std::int64_t kWindowMargin = 64;

struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

// Strict: two pictures with the same time fail. With times {0, 3, 1, 2}, the order 0, 2, 3, 1
// reads 0, 1, 2, 3 and passes, while 0, 1, 2 fails at 1 after 3. Fewer than two entries pass
// trivially, and indexes are not checked here, so the caller must do both checks first.
bool increasing(const std::vector<std::int64_t>& times, const std::vector<std::int64_t>& order) {
    for (std::size_t i = 1; i < order.size(); ++i)
        if (times[static_cast<std::size_t>(order[i])] <= times[static_cast<std::size_t>(order[i - 1])]) return false;
    return true;
}

// Seeks the stream to the window's first decode time (any earlier key frame
// allowed), else to its start.
void seekToWindow(AVFormatContext* ctx, int stream, const Mp4CttsPlan& plan, std::int64_t first) {
    const AVRational timeBase = ctx->streams[stream]->time_base;
    if (plan.mediaTimescale != 0 && timeBase.num > 0 && timeBase.den > 0) {
        // AVRational holds ints, so a larger timescale is clamped to 0x7FFFFFFF instead of turning
        // negative.
        const AVRational scale{1, plan.mediaTimescale >= 2 ? static_cast<int>(std::min<std::uint32_t>(
                                                                  plan.mediaTimescale, 0x7FFFFFFF))
                                                            : 1};
        // Decode time 180000 at timescale 90000 becomes 2000 in a 1/1000 time base.
        const std::int64_t ts = av_rescale_q(plan.decodeTimes[static_cast<std::size_t>(first)], scale, timeBase);
        if (av_seek_frame(ctx, stream, ts, AVSEEK_FLAG_BACKWARD) >= 0) return;
    }
    // Starting too early is harmless: packets before the window are read but not sent to the
    // decoder.
    av_seek_frame(ctx, stream, 0, AVSEEK_FLAG_BACKWARD);
}

}  // namespace

// A found candidate outranks the verdict. The clamp to kCttsExamined keeps the index inside the
// four-entry table.
std::string cttsPlanNote(const Mp4CttsPlan& plan) {
    if (plan.found) return "候选";
    static constexpr const char* kOutcomes[] = {"不适用", "粗筛放行", "预筛放行", "全量无矛盾"};
    return kOutcomes[std::min<std::uint32_t>(plan.verdict, kCttsExamined)];
}

// Returns false for an unusable plan, leaving window as it was, or for a window over the size
// limit. In the second case window is already filled in, and the caller logs its size.
bool chooseCttsTrialWindow(const Mp4CttsPlan& plan, CttsTrialWindow& window) {
    const auto n = static_cast<std::int64_t>(plan.sampleLocations.size());
    if (!plan.found || n < 1 || plan.runFirstSample < 0 || plan.runLastSample >= n ||
        plan.runFirstSample > plan.runLastSample)
        return false;
    const bool syncKnown = static_cast<std::int64_t>(plan.syncFlags.size()) == n;
    std::int64_t start = std::max<std::int64_t>(plan.runFirstSample - kWindowMargin, 0);
    // Decoding has to begin at a sync sample or references are missing. For a run starting at 200
    // the margin gives 136, and with the nearest earlier sync sample at 120 the window starts
    // there. A run starting at 64 or below already gives 0.
    if (syncKnown && plan.runFirstSample >= kWindowMargin + 1)
        while (start > 0 && plan.syncFlags[static_cast<std::size_t>(start)] == 0) --start;
    std::int64_t end = std::min(plan.runLastSample + kWindowMargin, n - 1);
    // Runs on to the sample before the next sync sample, so the last group is decoded whole: a run
    // ending at 210 gives 274, and a sync sample at 300 moves the end to 299.
    if (syncKnown)
        while (end + 1 < n && plan.syncFlags[static_cast<std::size_t>(end + 1)] == 0) ++end;
    window = {start, end};
    return window.size() <= kCttsTrialMaxWindow;
}

// Separates "no verdict" from "rejected": a cancelled, over-budget or unopened decode returns
// before judged is set, while every later return has judged set and accepts only at the end.
CttsTrialJudgement judgeCttsTrial(const Mp4CttsPlan& plan, const CttsTrialDecode& decode) {
    CttsTrialJudgement j;
    if (decode.stats.is(qxtrial::Verdict::cancelled) || decode.stats.is(qxtrial::Verdict::budgetExhausted) ||
        decode.stats.is(qxtrial::Verdict::openFailed))
        return j;
    j.judged = true;
    // Damage or a refused packet makes the output order unreliable, and fewer than two pictures
    // would count as increasing under either set of times.
    if (decode.damagedFrames > 0 || decode.sendErrors > 0 || decode.outputOrder.size() < 2) return j;
    const auto n = static_cast<std::int64_t>(plan.storedCompositionTimes.size());
    if (static_cast<std::int64_t>(plan.repairedCompositionTimes.size()) != n) return j;
    // Must precede the uses of these indexes below, which do not check the range.
    for (const std::int64_t i : decode.outputOrder)
        if (i < 0 || i >= n) return j;
    std::vector<bool> seen(static_cast<std::size_t>(n), false);
    for (const std::int64_t i : decode.outputOrder) seen[static_cast<std::size_t>(i)] = true;
    j.covered = true;
    // A sample of the run that never came out leaves part of the repair untested.
    for (std::int64_t k = plan.runFirstSample; k >= 0 && k <= plan.runLastSample && k < n; ++k)
        if (!seen[static_cast<std::size_t>(k)]) j.covered = false;
    j.storedIncreasing = increasing(plan.storedCompositionTimes, decode.outputOrder);
    j.candidateIncreasing = increasing(plan.repairedCompositionTimes, decode.outputOrder);
    // The stored times must also fail. If both sets increase, the decode does not tell them apart
    // and the file's own value stands.
    j.accepted = j.covered && j.candidateIncreasing && !j.storedIncreasing;
    return j;
}

// Returns false if the decoder could not be opened, and true once the packet loop has run, however
// it ended; the verdict in out.stats tells the rest.
bool decodeCttsTrialWindow(const CttsTrialInput& input, const qxtrial::InterruptCtx& interrupt,
                           CttsTrialDecode& out) {
    const Mp4CttsPlan& plan = *input.plan;
    const CttsTrialWindow window = input.window;
    const auto n = static_cast<std::int64_t>(plan.sampleLocations.size());
    // Set up front so that each early return below reports openFailed; replaced once the decoder
    // is open.
    out.stats.setVerdict(qxtrial::Verdict::openFailed);
    if (window.first < 0 || window.last >= n || window.size() < 1 || window.size() > kCttsTrialMaxWindow ||
        static_cast<std::int64_t>(plan.decodeTimes.size()) != n)
        return false;

    AVFormatContext* opened = nullptr;
    // The input keeps a pointer to interrupt for its blocking reads, so interrupt must outlive
    // ctx; here it belongs to the caller.
    if (qx::openPrivateInput(&opened, input.path, &qxtrial::interruptCallback,
                             const_cast<qxtrial::InterruptCtx*>(&interrupt), nullptr) < 0 ||
        !opened) {
        if (interrupt.interrupted()) out.stats.setVerdict(qxtrial::Verdict::cancelled);
        return false;
    }
    const std::unique_ptr<AVFormatContext, qxtrial::InputCloser> ctx(opened);
    if (input.streamIndex < 0 || static_cast<unsigned>(input.streamIndex) >= ctx->nb_streams) return false;
    const AVCodec* codec = avcodec_find_decoder(static_cast<AVCodecID>(input.codecId));
    if (!codec) return false;
    const std::unique_ptr<AVCodecContext, qxtrial::CodecCloser> decoder(avcodec_alloc_context3(codec));
    const std::unique_ptr<AVFrame, qxtrial::FrameFree> frame(av_frame_alloc());
    if (!decoder || !frame ||
        avcodec_parameters_to_context(decoder.get(), ctx->streams[input.streamIndex]->codecpar) < 0)
        return false;
    decoder->thread_count = 1;
    // Pictures leave in a different order from the packets, so the sample number tagged on a
    // packet has to be carried over to its frame by the decoder.
    decoder->flags |= AV_CODEC_FLAG_COPY_OPAQUE;
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return false;
    out.stats.setVerdict(qxtrial::Verdict::insufficient);

    // Packets are matched to samples by file offset, which does not depend on the times in doubt.
    // If two samples share an offset, the first one keeps it.
    std::unordered_map<std::int64_t, std::int64_t> sampleAt;
    for (std::int64_t k = window.first; k <= window.last; ++k)
        sampleAt.emplace(plan.sampleLocations[static_cast<std::size_t>(k)].offset, k);
    const std::int64_t lastOffset = plan.sampleLocations[static_cast<std::size_t>(window.last)].offset;
    seekToWindow(ctx.get(), input.streamIndex, plan, window.first);

    // Collects whatever is ready, in output order. A damaged frame is counted and still listed if
    // it carries an index.
    const auto drain = [&] {
        return qxtrial::receiveIndexedFrames(decoder.get(), frame.get(), [&](const AVFrame& f) {
            if (qxtrial::frameDamaged(f)) ++out.damagedFrames;
            std::uint32_t index = 0;
            if (qxtrial::frameIndex(f, index)) out.outputOrder.push_back(index);
            return true;
        });
    };
    std::int32_t decoded = 0;
    qxtrial::forEachPacket(ctx.get(), input.streamIndex, kCttsTrialBudget, out.stats, interrupt, [&](AVPacket* pkt) {
        const auto found = pkt->pos >= 0 ? sampleAt.find(pkt->pos) : sampleAt.end();
        // Packets outside the window are skipped. Once something has been decoded, a packet beyond
        // the last sample's offset ends the loop; before that, as after a seek that landed early,
        // reading goes on.
        if (found == sampleAt.end()) return !(decoded > 0 && pkt->pos > lastOffset);
        const std::int64_t k = found->second;
        qxtrial::tagPacketIndex(pkt, static_cast<std::uint32_t>(k));
        // The container marks a picture whose stored time falls outside the
        // edit to be dropped after decoding; that time is what is in doubt,
        // and every picture of the window must come out.
        pkt->flags &= ~AV_PKT_FLAG_DISCARD;
        int r = avcodec_send_packet(decoder.get(), pkt);
        // The decoder takes no more input until its output is read, so the same packet is sent
        // again after draining. A second refusal counts as an error and rules out acceptance.
        if (r == AVERROR(EAGAIN)) {
            drain();
            r = avcodec_send_packet(decoder.get(), pkt);
        }
        if (r < 0) ++out.sendErrors;
        ++decoded;
        drain();
        return k != window.last && decoded < kCttsTrialMaxDecoded;
    });
    // A null packet starts the flush. Without it, pictures held back for reordering would be
    // missing from the order and the run might look uncovered.
    avcodec_send_packet(decoder.get(), nullptr);
    drain();
    return true;
}

// Takes input by value: the thread is detached, and the shared pointers inside keep trial and plan
// alive after tryMp4CttsRecovery has returned.
void runCttsTrial(CttsTrialInput input) {
    platform::thread::setCurrentName("qx.ctts-trial");
    if (qx::qxDebugEnabled() && qx::qxAuxStallMs() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(qx::qxAuxStallMs()));
    Mp4CttsTrial& trial = *input.trial;
    qxtrial::InterruptCtx interrupt;
    interrupt.cancelQuery = [&trial] { return trial.cancel.load(std::memory_order_acquire); };
    interrupt.deadlineUs = platform::clock::uptimeMicros() + kCttsTrialBudget.maxMicros;

    CttsTrialDecode decode;
    bool ran = false;
    // An exception leaving a thread's function ends the process; running out of memory while
    // decoding just counts as a trial that did not run.
    try {
        ran = decodeCttsTrialWindow(input, interrupt, decode);
    } catch (const std::bad_alloc&) {
        ran = false;
    }
    if (ran) {
        const CttsTrialJudgement j = judgeCttsTrial(*input.plan, decode);
        if (!j.judged) {
            if (qx::qxDebugEnabled())
                platform::log::printf("[Demux] ctts 私有试解：取消/超预算（%d 包 %lld 字节）：不裁决\n",
                                      decode.stats.packets, static_cast<long long>(decode.stats.bytes));
        } else {
            if (qx::qxDebugEnabled() && decode.damagedFrames == 0 && decode.sendErrors == 0 &&
                decode.outputOrder.size() >= 2)
                platform::log::printf("[Demux] ctts 私有试解：%zu 帧出图，原组合时间%s递增，候选%s递增，覆盖涉事 run=%d\n",
                                      decode.outputOrder.size(), j.storedIncreasing ? "" : "不",
                                      j.candidateIncreasing ? "" : "不", j.covered ? 1 : 0);
            // Asked again because a cancel can arrive after the last packet was read.
            if (j.accepted && !trial.cancel.load(std::memory_order_acquire)) {
                trial.patches = {be32Patch(input.patchOffset, input.value)};
                trial.evidence = input.evidence + "，私有试解按真实出图顺序验证 " +
                                 std::to_string(decode.outputOrder.size()) + " 帧";
                trial.accepted = true;
            }
        }
    }
    // Comes after patches, evidence and accepted are written, since applyMp4CttsTrial reads them
    // once the trial is done.
    trial.finish();
}

// True means only that a trial was started, not that anything was repaired. Planning runs on the
// calling thread; decoding does not.
bool tryMp4CttsRecovery(qx::RecoveryHost& host) {
    AVFormatContext* ctx = host.formatContext();
    const int video = host.videoIndex();
    if (!ctx || host.aborted() || video < 0 || static_cast<unsigned>(video) >= ctx->nb_streams) return false;
    const AVCodecParameters* par = ctx->streams[video]->codecpar;
    if (!par || (par->codec_id != AV_CODEC_ID_H264 && par->codec_id != AV_CODEC_ID_HEVC)) return false;

    auto plan = std::make_shared<Mp4CttsPlan>();
    const AbortTest abort = [&host] { return host.aborted(); };
    const std::int64_t t0 = platform::clock::uptimeMicros();
    if (!host.withPatchedFileReader([&](const qx::PositionalReader& reader, std::int64_t size) {
            planMp4CttsRepair(reader, size, &abort, *plan);
        }))
        return false;
    const double ms = static_cast<double>(platform::clock::uptimeMicros() - t0) / 1000.0;
    const bool debug = qx::qxDebugEnabled();
    if (debug) host.setPlanNote(cttsPlanNote(*plan));
    if (debug && (plan->found || ms > 2.0))
        platform::log::printf("[Demux] MP4 ctts 结构判据 %.2fms: %s\n", ms,
                              plan->found ? plan->evidence.c_str() : "无矛盾");
    if (!plan->found || host.aborted()) return false;

    CttsTrialWindow window;
    if (!chooseCttsTrialWindow(*plan, window)) {
        // The size is floored at 0 because a plan refused early leaves window unset.
        if (debug)
            platform::log::printf("[Demux] ctts 试解窗口 %zu 个样本超预算：不试\n",
                                  static_cast<std::size_t>(std::max<std::int64_t>(window.size(), 0)));
        return false;
    }
    auto trial = std::make_shared<Mp4CttsTrial>();
    trial->streamIndex = video;
    trial->windowOffsets.reserve(static_cast<std::size_t>(window.size()));
    for (std::int64_t k = window.first; k <= window.last; ++k)
        trial->windowOffsets.push_back(plan->sampleLocations[static_cast<std::size_t>(k)].offset);
    std::sort(trial->windowOffsets.begin(), trial->windowOffsets.end());
    // The thread's own deadline starts when it first runs, so the hold adds a start allowance to
    // the same time budget.
    trial->holdUntilUs = platform::clock::uptimeMicros() + kCttsTrialBudget.maxMicros + kCttsTrialStartUs;
    CttsTrialInput input;
    input.trial = trial;
    input.plan = plan;
    input.path = host.path();
    input.streamIndex = video;
    input.codecId = static_cast<std::int32_t>(par->codec_id);
    input.window = window;
    input.patchOffset = plan->patchOffset;
    input.value = plan->repairedOffset;
    input.evidence = plan->evidence;
    Mp4CttsTrialSlot& slot = host.mp4RepairState().cttsTrial;
    // Done before the thread starts, so that a failed start has a trial in the slot to cancel.
    slot.put(trial);
    try {
        std::thread(&runCttsTrial, std::move(input)).detach();
    } catch (const std::system_error&) {
        slot.cancel();
        if (debug) platform::log::printf("[Demux] ctts 私有试解线程启动失败：不试\n");
        return false;
    }
    return true;
}

// Returns false while no finished trial is available, and for one that was not accepted. The
// recovery is noted only after the reopen has succeeded.
bool applyMp4CttsTrial(qx::RecoveryHost& host) {
    const std::shared_ptr<Mp4CttsTrial> trial = host.mp4RepairState().cttsTrial.takeIfDone();
    if (!trial || !trial->accepted || host.aborted()) return false;
    if (!host.reopenInPlace(trial->patches, false, "mp4-ctts", false, false)) return false;
    host.noteOpenRecovery("mp4-ctts", "MP4 ctts 组合时间偏移与出图顺序矛盾，候选恢复 mp4-ctts：" + trial->evidence);
    return true;
}

}  // namespace qxresil

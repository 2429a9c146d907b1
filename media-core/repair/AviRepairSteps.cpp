// The AVI repairs as the demuxer runs them: the open-time check samples idx1
// against the chunks it points at and, on a contradiction, lets the
// whole-chain planners walk "movi"; the read-time repair runs them when a
// delivered packet contradicts the index. Both run the whole-chain planners
// only on files small enough for them, and each plan reopens the source in
// place. Runs on the demux owner's thread.
#include "repair/AviRepairs.hpp"

#include "io/IoSwitches.hpp"
#include "io/RecoveryRegistry.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"
#include "repair/AviRiff.hpp"

#include <algorithm>
#include <string>

namespace qxresil {

namespace {

// Index entries sampled at open: fewer on a remote volume, where every
// sample is a round trip.
constexpr int kOpenSamples = 32;
constexpr int kOpenSamplesRemote = 8;
// The open-time check is logged when it finds a contradiction or takes this long.
constexpr std::int64_t kSlowCheckUs = 2001;
// The plan log's summary of the sampling is cut to this many characters.
constexpr std::size_t kPlanNoteChars = 79;

double msSince(std::int64_t t0) { return static_cast<double>(platform::clock::uptimeMicros() - t0) / 1000.0; }

// The whole chain first, then the chunk ids.
RecoveryPlan planWholeChain(const qx::PositionalReader& reader, std::int64_t size, const AbortTest& abort,
                            bool lengths, bool ids) {
    RecoveryPlan plan;
    if (lengths) plan = planAviChunkSize(reader, size, abort);
    if (plan.empty() && ids) plan = planAviChunkStream(reader, size, abort);
    return plan;
}

// The first count characters (UTF-8 code points) of text.
std::string firstChars(const std::string& text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t n = 0; at < text.size() && n < count; ++n) {
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    }
    return text.substr(0, at);
}

}  // namespace

std::string aviRepairText(const RecoveryPlan& plan) {
    const char* lead = plan.kind == "avi-chunk-stream" ? "AVI 媒体 chunk 的流号未声明而 idx1 与媒体体互证"
                                                       : "AVI 媒体 chunk 长度与 idx1 矛盾";
    return std::string(lead) + "，候选恢复 " + plan.kind + "：" + plan.evidence;
}

bool aviWholeChainScanAffordable(const qx::RecoveryHost& host, std::int64_t fileSize, const std::string& label) {
    const bool remote = host.remoteVolume();
    if (fileSize > 0 && aviWholeChainScanAffordable(fileSize, remote)) return true;
    if (qx::qxDebugEnabled()) {
        const double mib = static_cast<double>(1 << 20);
        platform::log::printf("[Demux] AVI 整链裁决跳过（%s）：文件 %.0fMB 超过%s上限 %.0fMB\n", label.c_str(),
                              static_cast<double>(fileSize) / mib, remote ? "远端卷" : "本地",
                              static_cast<double>(remote ? kAviWholeChainRemoteLimit : kAviWholeChainLocalLimit) / mib);
    }
    return false;
}

bool tryAviChunkSizeReopen(qx::RecoveryHost& host) {
    if (!host.formatContext() || host.formatName() != "avi" || host.aborted()) return false;
    const AbortTest abort = [&host] { return host.aborted(); };
    const int budget = host.remoteVolume() ? kOpenSamplesRemote : kOpenSamples;
    const std::int64_t t0 = platform::clock::uptimeMicros();
    int sampled = 0, relative = 0, absolute = 0, idOnly = 0, lengthOnly = 0;
    RecoveryPlan plan;
    // The open file's own descriptor serves the reads: no path, so a source
    // without local I/O is not read at all.
    AviLayout layout;
    bool laidOut = false;
    bool read = host.withFileReader(
        std::string(),
        [&](const qx::PositionalReader& reader, std::int64_t size) { laidOut = walkAviRiff(reader, size, layout, abort); },
        false);
    // The samples are 8-byte chunk headers spread over the whole file: read
    // as they are (the read path's own reader), not each through a 64 KiB
    // block of the planners' cache.
    if (read && laidOut)
        read = host.withLocalReader([&](const qx::PositionalReader& reader, std::int64_t size) {
            sampled = sampleAviIdx1(reader, size, layout, relative, absolute, &idOnly, &lengthOnly, budget, true);
        });
    // A contradiction is judged on the whole chain, over the stored bytes.
    if (read && sampled > 0 && (idOnly > 0 || lengthOnly > 0))
        read = host.withFileReader(
            std::string(),
            [&](const qx::PositionalReader& reader, std::int64_t size) {
                if (!aviWholeChainScanAffordable(host, size, "打开期抽样矛盾")) return;
                plan = planWholeChain(reader, size, abort, idOnly > 0, lengthOnly > 0);
            },
            false);
    if (!read) plan = {};
    const std::int64_t elapsedUs = platform::clock::uptimeMicros() - t0;
    if (qx::qxDebugEnabled()) {
        const char* outcome = plan.empty() ? "无计划" : plan.kind.c_str();
        host.setPlanNote(firstChars(platform::log::format("抽样 %d 条（相对 %d / 绝对 %d 命中）%s", sampled, relative,
                                                          absolute, outcome),
                                    kPlanNoteChars));
        if (idOnly > 0 || lengthOnly > 0 || elapsedUs >= kSlowCheckUs)
            platform::log::printf(
                "[Demux] AVI idx1 抽样 %d 条（相对 %d / 绝对 %d 命中，fourcc 相符长度不同 %d，长度相符 fourcc 不同 %d）%.1fms: %s %s\n",
                sampled, relative, absolute, idOnly, lengthOnly, static_cast<double>(elapsedUs) / 1000.0,
                plan.empty() ? "无" : plan.kind.c_str(), plan.evidence.c_str());
    }
    if (plan.empty() || host.aborted()) return false;
    if (!host.reopenInPlace(plan.patches, false, plan.kind, false, false)) return false;
    host.noteOpenRecovery(plan.kind, aviRepairText(plan));
    return true;
}

bool attemptAviChunkSizeRecovery(qx::RecoveryHost& host, std::int64_t targetUs, const std::string& reason) {
    if (!host.formatContext() || host.formatName() != "avi" || host.aborted()) return false;
    const AbortTest abort = [&host] { return host.aborted(); };
    const std::int64_t t0 = platform::clock::uptimeMicros();
    bool affordable = false;
    RecoveryPlan plan;
    const bool read = host.withPatchedFileReader([&](const qx::PositionalReader& reader, std::int64_t size) {
        affordable = aviWholeChainScanAffordable(host, size, reason);
        if (affordable) plan = planWholeChain(reader, size, abort, true, true);
    });
    if (!affordable) return false;
    if (qx::qxDebugEnabled())
        platform::log::printf("[Demux] AVI 交付包与索引矛盾（%s）候选计划 %.1fms: %s %s\n", reason.c_str(), msSince(t0),
                              plan.empty() ? "无" : plan.kind.c_str(), plan.evidence.c_str());
    if (!read || plan.empty() || host.aborted()) return false;
    const std::int64_t recoveryUs = host.recoverySeekTargetUs();
    const std::int64_t target = targetUs >= 0 && (recoveryUs < 0 || targetUs < recoveryUs) ? targetUs : recoveryUs;
    const std::int64_t fromUs = host.byteToUsGuess(plan.firstOffset), untilUs = host.byteToUsGuess(plan.lastOffset);
    if (!host.reopenInPlace(plan.patches, false, plan.kind, false, false, target)) return false;
    host.pushRecoveryEvent(aviRepairText(plan), fromUs, untilUs, -1);
    return true;
}

}  // namespace qxresil

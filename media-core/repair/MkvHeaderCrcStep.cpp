// The Matroska header CRC repair as the demuxer runs it at open: the planner
// reads the file as stored and its plan reopens the source in place, the
// stream table rebuilt from the repaired header. Runs on the demux owner's
// thread.
#include "repair/MkvHeaderCrc.hpp"

#include "io/IoSwitches.hpp"
#include "io/RecoveryRegistry.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"

#include <string>

namespace qxresil {

namespace {

// The check is logged when it finds something or takes longer than this.
constexpr std::int64_t kSlowCheckUs = 2000;

}  // namespace

bool tryMkvHeaderReopen(qx::RecoveryHost& host) {
    if (!host.formatContext() || host.aborted()) return false;
    RecoveryPlan plan;
    const AbortTest abort = [&host] { return host.aborted(); };
    const std::int64_t t0 = platform::clock::uptimeMicros();
    // The open file's own descriptor serves the read: no path, so a source
    // without local I/O is not read at all.
    const bool ran = host.withFileReader(
        std::string(), [&](const qx::PositionalReader& reader, std::int64_t size) { plan = planMkvHeaderCrc(reader, size, &abort); },
        false);
    const std::int64_t elapsedUs = platform::clock::uptimeMicros() - t0;
    if (ran && qx::qxDebugEnabled() && (!plan.patches.empty() || !plan.evidence.empty() || elapsedUs > kSlowCheckUs))
        platform::log::printf("[Demux] MKV 头部 CRC 一致性 %.2fms: %s %s\n", static_cast<double>(elapsedUs) / 1000.0,
                              plan.patches.empty() ? "无补丁" : plan.kind.c_str(), plan.evidence.c_str());
    if (!ran || plan.patches.empty() || host.aborted()) return false;
    // The repaired field may change what the streams say of themselves.
    if (!host.reopenInPlace(plan.patches, false, plan.kind, false, true)) return false;
    host.noteOpenRecovery(plan.kind, "Matroska 头部字段与原存 CRC 矛盾，候选恢复 " + plan.kind + "：" + plan.evidence);
    return true;
}

}  // namespace qxresil

// The RealMedia stream-map repair as the demuxer runs it at open: the planner
// reads the file as stored and its plan reopens the source in place. Runs on
// the demux owner's thread.
#include "repair/RmStreamMap.hpp"

#include "io/IoSwitches.hpp"
#include "io/RecoveryRegistry.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"

#include <string>

namespace qxresil {

namespace {

// The check is logged when it repairs or takes longer than this.
constexpr std::int64_t kSlowCheckUs = 2000;

}  // namespace

bool tryRmStreamMapReopen(qx::RecoveryHost& host) {
    if (!host.formatContext() || host.formatName() != "rm" || host.aborted()) return false;
    const AbortTest abort = [&host] { return host.aborted(); };
    const std::int64_t t0 = platform::clock::uptimeMicros();
    RecoveryPlan plan;
    // The open file's own descriptor serves the read: no path, so a source
    // without local I/O is not read at all.
    const bool read = host.withFileReader(
        std::string(),
        [&](const qx::PositionalReader& reader, std::int64_t size) { plan = planRmStreamMap(reader, size, abort); },
        false);
    if (!read) return false;
    const std::int64_t elapsedUs = platform::clock::uptimeMicros() - t0;
    if (qx::qxDebugEnabled() && (!plan.empty() || elapsedUs > kSlowCheckUs))
        platform::log::printf("[Demux] RM 流映射 %.2fms: %s %s\n", static_cast<double>(elapsedUs) / 1000.0,
                              plan.empty() ? "一致" : plan.kind.c_str(), plan.evidence.c_str());
    if (plan.empty() || host.aborted()) return false;
    if (!host.reopenInPlace(plan.patches, false, plan.kind, false, false)) return false;
    host.noteOpenRecovery(plan.kind, "RealMedia MDPR 流号与 DATA 分组矛盾，候选恢复 " + plan.kind + "：" + plan.evidence);
    return true;
}

}  // namespace qxresil

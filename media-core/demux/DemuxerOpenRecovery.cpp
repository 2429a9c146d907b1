// Open-phase candidate recovery: the planners that propose patches for a file
// libavformat could not open, asked in order until one proposes a plan. The
// container repairs register theirs in the recovery registry.
#include "demux/Demuxer.hpp"

#include "io/IoSwitches.hpp"
#include "io/PatchOverlay.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"

namespace qx {

qxresil::RecoveryPlan Demuxer::planOpenRecovery(const std::string& path, const qxresil::PatchList& accumulated) {
    qxresil::RecoveryPlan plan;
    if (aborted() || openPlanners_.empty()) return plan;
    const std::int64_t t0 = platform::clock::uptimeMicros();
    withFileReader(
        path,
        [&](const PositionalReader& reader, std::int64_t size) {
            for (const auto& planner : openPlanners_) {
                if (aborted()) return;
                plan = planner(path, accumulated, reader, size);
                // A plan that would show a source far larger than the file
                // without saying it appends is wrong about the file: ask on.
                if (!plan.empty() && !qxresil::patchesFitSource(plan.patches, size, plan.appends)) {
                    if (qxDebugEnabled())
                        platform::log::printf("[Demux] 候选计划 %s 的补丁远超文件末尾，不采用\n", plan.kind.c_str());
                    plan = {};
                    continue;
                }
                if (!plan.empty()) return;
            }
        },
        false);
    if (aborted()) plan = {};
    if (qxDebugEnabled())
        platform::log::printf("[Demux] 打开失败候选计划 %.1fms: %s\n",
                              static_cast<double>(platform::clock::uptimeMicros() - t0) / 1000.0,
                              plan.empty() ? "无" : plan.kind.c_str());
    return plan;
}

}  // namespace qx

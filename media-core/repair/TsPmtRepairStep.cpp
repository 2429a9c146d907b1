// The demuxer's "ts-pmt" check: runs the PMT stream type planner over the
// open file when its selected video stream has no width, and reopens the
// candidate in place.
#include "repair/TsPmtRepair.hpp"

#include "io/IoSwitches.hpp"
#include "io/RecoveryRegistry.hpp"
#include "io/TsLaneState.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <string>

namespace qxresil {

bool tryTsPmtReopen(qx::RecoveryHost& host, bool analyzed) {
    AVFormatContext* ctx = host.formatContext();
    if (!ctx || host.formatName().find("mpegts") == std::string::npos || host.aborted()) return false;
    const int video = host.videoIndex();
    if (video < 0 || static_cast<unsigned>(video) >= ctx->nb_streams || ctx->streams[video]->codecpar->width >= 1)
        return false;
    const std::int64_t startUs = platform::clock::uptimeMicros();
    const AbortTest abort = [&host] { return host.aborted(); };
    const std::int64_t maxFile = host.remoteVolume() ? kTsPmtMaxFileBytesRemote : kTsPmtMaxFileBytes;
    RecoveryPlan plan;
    // The open file's own descriptor serves the read; the path is not needed then.
    host.withFileReader(
        std::string(),
        [&](const qx::PositionalReader& reader, std::int64_t size) {
            plan = planTsPmtStreamType(reader, size, &abort, maxFile);
        },
        false);
    if (qx::qxDebugEnabled())
        platform::log::printf("[Demux] TS 视频宽高为 0：PMT 交叉验证 %.1fms: %s %s\n",
                              static_cast<double>(platform::clock::uptimeMicros() - startUs) / 1000.0,
                              plan.patches.empty() && !plan.stop ? "无" : plan.kind.c_str(), plan.evidence.c_str());
    if (plan.empty() || host.aborted()) return false;
    if (!host.reopenCandidateOrFallBack(plan, analyzed, true, "PMT ")) return false;
    // The lanes' PID map was read from the program map just rewritten: the
    // next lane check reads the repaired one.
    host.tsLaneState().forgetProgramMap();
    host.noteOpenRecovery(plan.kind, "TS PMT 与实际 PES 矛盾，候选恢复 " + plan.kind + "：" + plan.evidence);
    if (qx::qxDebugEnabled()) {
        const AVFormatContext* now = host.formatContext();
        const int v = host.videoIndex();
        const AVCodecParameters* par =
            now && v >= 0 && static_cast<unsigned>(v) < now->nb_streams ? now->streams[v]->codecpar : nullptr;
        platform::log::printf("[Demux] PMT 候选 %s 生效：视频 %dx%d %s\n", plan.kind.c_str(), par ? par->width : 0,
                              par ? par->height : 0, par ? avcodec_get_name(par->codec_id) : "?");
    }
    return true;
}

}  // namespace qxresil

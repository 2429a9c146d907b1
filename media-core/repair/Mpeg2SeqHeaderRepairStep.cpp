// The demuxer's "mpeg2-seq-size" step: the packet that opens with a sequence
// header of zero width or height, decided on once per session by the read
// path, is given the size the later headers agree on, in the packet and in
// the file's overlay.
#include "repair/Mpeg2SeqHeaderRepair.hpp"

#include "io/IoSwitches.hpp"
#include "io/RecoveryRegistry.hpp"
#include "io/TsLaneState.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

#include <cstring>
#include <string>

namespace qxresil {

bool attemptMpeg2SeqHeaderFix(qx::RecoveryHost& host, AVPacket& packet) {
    if (!host.formatContext() || !host.overlayStamp().source || !packet.data || packet.size < 12 || host.aborted())
        return false;
    const std::int64_t startUs = platform::clock::uptimeMicros();
    const AbortTest abort = [&host] { return host.aborted(); };
    RecoveryPlan plan;
    host.withPatchedFileReader([&](const qx::PositionalReader& reader, std::int64_t size) {
        plan = planMpeg2SequenceSize(reader, size, packet.data, &abort);
    });
    if (qx::qxDebugEnabled())
        platform::log::printf("[Demux] MPEG-2 首序列头尺寸归零：重复头候选 %.1fms: %s %s\n",
                              static_cast<double>(platform::clock::uptimeMicros() - startUs) / 1000.0,
                              plan.empty() ? "无" : plan.kind.c_str(), plan.evidence.c_str());
    if (plan.patches.size() != 1 || plan.patches.front().bytes.size() != 3 || host.aborted()) return false;
    if (av_packet_make_writable(&packet) < 0) return false;
    if (!host.installPatches(plan.patches, false)) return false;
    std::memcpy(packet.data + 4, plan.patches.front().bytes.data(), 3);
    host.pushRecoveryEvent("MPEG-2 首序列头尺寸归零，候选恢复 " + plan.kind + "：" + plan.evidence, 0,
                           host.byteToUsGuess(plan.lastOffset), -1);
    return true;
}

}  // namespace qxresil

// The raw audio family's steps: the end of a FLAC file's last complete frame,
// found in the file's tail by the repairs' scan; the open's frame check and
// the read path's one-shot frame check.
#include "demux/RawAudioRecovery.hpp"

#include "demux/ContainerFormat.hpp"
#include "demux/ContainerStepHost.hpp"
#include "demux/LocalFileIO.hpp"
#include "demux/RepairCalls.hpp"
#include "io/FlacStreamInfo.hpp"
#include "io/PatchedReader.hpp"

extern "C" {
#include <libavcodec/packet.h>
}

#include <optional>
#include <vector>

namespace qx {

bool RawAudioRecovery::flacLastFrameEndSample(ContainerStepHost& host, const RepairCalls& calls,
                                              const std::uint8_t* streamInfo, std::size_t len,
                                              std::uint64_t* outSample) {
    const RecoveryRegistry& registry = calls.registry();
    if (!streamInfo || !outSample || len < kFlacStreamInfoBytes || !host.formatContext() ||
        host.formatName() != "flac" || host.aborted() || !registry.flacTailReadLength ||
        !registry.flacLastFrameEndSampleInTail)
        return false;
    const std::optional<FlacStreamInfo> info = parseFlacStreamInfo(streamInfo, len);
    std::shared_ptr<LocalFileIO> io = host.currentLocalIO();
    if (!info || !io || io->size() <= 0) return false;

    const std::int64_t fileSize = io->size();
    const std::int64_t length = registry.flacTailReadLength(*info, fileSize);
    if (length <= 0) return false;
    PositionalReader plain = [io](std::int64_t offset, std::uint8_t* buffer, std::uint64_t n) {
        return io->readAt(offset, buffer, n, false);
    };
    const PositionalReader reader = qxresil::patchedReader(std::move(plain), io->overlay());
    std::vector<std::uint8_t> tail(static_cast<std::size_t>(length));
    if (reader(fileSize - length, tail.data(), tail.size()) != length) return false;
    return registry.flacLastFrameEndSampleInTail(
        tail.data(), tail.size(), *info, [&host] { return host.aborted(); }, outSample);
}

void RawAudioRecovery::runOpenChecks(ContainerStepHost& host, const RepairCalls& calls) {
    if (host.containerFormat().rawAudio && host.recoveryActive())
        host.runOpenCheck("raw-audio", [&] { calls.ask(&RecoveryRegistry::tryRawAudioFramesReopen); });
}

bool RawAudioRecovery::oneShotCheck(ContainerStepHost& host, const RepairCalls& calls, const AVPacket& pkt) {
    // A packet the frame chain walk has passed (the open's walk covers the
    // first MiB) is declined by the repair at once: it is not asked.
    return host.containerFormat().rawAudio && !frames.settledAt(pkt.pos) &&
           calls.ask(&RecoveryRegistry::attemptRawAudioFrameRecovery, pkt.pos);
}

}  // namespace qx

// The whole path: the input opened as a file through the demuxer's own I/O
// (a memory source), with every container repair installed and the streams
// analysed, then every packet read through the demuxer's packet reader, the
// read-time repairs on. Bounded by the input size and a packet count.
#include "FuzzEntries.hpp"

#include "demux/Demuxer.hpp"
#include "demux/MemorySource.hpp"
#include "repair/ContainerRepairs.hpp"

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/log.h>
}

namespace brimlo::fuzz {

namespace {

constexpr int kMaxPackets = 4096;

void installOnce() {
    static const bool installed = [] {
        qxresil::installContainerRepairs();
        av_log_set_level(AV_LOG_QUIET);
        return true;
    }();
    (void)installed;
}

}  // namespace

void demuxOpenRead(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 20) return;
    installOnce();
    const qx::MemorySource source(data, size);
    if (!source.valid()) return;
    qx::Demuxer demuxer;
    if (demuxer.open(source.path(), /*analyze=*/true) >= 0) {
        AVPacket* packet = av_packet_alloc();
        for (int n = 0; n < kMaxPackets; ++n) {
            if (demuxer.readPacket(packet) <= 0) break;
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
        demuxer.takeRecoveryEvents();
    }
    demuxer.close();
}

}  // namespace brimlo::fuzz

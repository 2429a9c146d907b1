// The whole path: the input opened as a file through the demuxer's own I/O
// (a memory source), with every container repair installed and the streams
// analysed, then every packet read through the demuxer's packet reader, the
// read-time repairs on; then the seeks a player makes (back to the middle,
// forward to the start) with a few packets after each, and the evidence
// scans the player core asks for. Bounded by the input size and packet counts.
#include "FuzzEntries.hpp"

#include "demux/Demuxer.hpp"
#include "demux/MemorySource.hpp"
#include "repair/ContainerRepairs.hpp"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

namespace brimlo::fuzz {

namespace {

constexpr int kMaxPackets = 4096;
constexpr int kPacketsAfterSeek = 32;

// Reads up to `count` packets; the number read.
int readPackets(qx::Demuxer& demuxer, AVPacket* packet, int count) {
    int n = 0;
    for (; n < count; ++n) {
        if (demuxer.readPacket(packet) <= 0) break;
        av_packet_unref(packet);
    }
    return n;
}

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
    if (size > 1 << 20) return;  // a small file; the seeds are a few KiB
    installOnce();
    const qx::MemorySource source(data, size);
    if (!source.valid()) return;
    qx::Demuxer demuxer;
    if (demuxer.open(source.path(), /*analyze=*/true) >= 0) {
        AVPacket* packet = av_packet_alloc();
        readPackets(demuxer, packet, kMaxPackets);
        const std::int64_t durationUs = demuxer.durationUs();
        if (demuxer.seekToUs(durationUs > 0 ? durationUs / 2 : 0, /*forward=*/false) >= 0)
            readPackets(demuxer, packet, kPacketsAfterSeek);
        if (demuxer.seekToUs(0, /*forward=*/true) >= 0) readPackets(demuxer, packet, kPacketsAfterSeek);
        av_packet_free(&packet);

        const std::int64_t fileSize = demuxer.fileSizeBytes();
        demuxer.tsRangeHasZeroFill(0, fileSize);
        for (const int stream : {demuxer.videoIndex(), demuxer.audioIndex()})
            if (stream >= 0) demuxer.tsPcrDeltaUs(stream, 0, fileSize / 2);
        const AVFormatContext* ctx = demuxer.formatContext();
        const int audio = demuxer.audioIndex();
        if (ctx && audio >= 0 && static_cast<unsigned>(audio) < ctx->nb_streams) {
            const AVCodecParameters* par = ctx->streams[audio]->codecpar;
            std::uint64_t endSample = 0;
            if (par->codec_id == AV_CODEC_ID_FLAC && par->extradata && par->extradata_size > 0)
                demuxer.flacLastFrameEndSample(par->extradata, static_cast<std::size_t>(par->extradata_size),
                                               &endSample);
        }
        demuxer.takeRecoveryEvents();
    }
    demuxer.close();
}

}  // namespace brimlo::fuzz

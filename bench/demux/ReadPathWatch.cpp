// The read-path watch benchmarks' demuxer side: a clip read to its end
// through qx::Demuxer's read path, with its per-packet checks.
#include "ReadPathWatch.hpp"

#include "demux/Demuxer.hpp"

namespace brimlo::bench {

void readThroughDemuxer(benchmark::State& state, const std::string& path) {
    if (path.empty()) {
        state.SkipWithError("missing media: build the fixtures-bench target");
        return;
    }
    qx::Demuxer demuxer;
    AVPacket* pkt = av_packet_alloc();
    std::int64_t packets = 0;
    for (auto _ : state) {
        if (demuxer.open(path, false) != 0) {
            state.SkipWithError("open failed");
            break;
        }
        while (demuxer.readPacket(pkt) == 1) {
            ++packets;
            av_packet_unref(pkt);
        }
        demuxer.close();
    }
    av_packet_free(&pkt);
    state.SetItemsProcessed(packets);
}

}  // namespace brimlo::bench

// The cost of the read path's ASF payload-count sampling on a clean ASF: the
// 1080p H.264 clip remuxed (stream copy) into ASF, read packet by packet
// through the demuxer's read path, where every delivered data packet (and
// any packet skipped between two delivered ones) is parsed and its payload
// count judged, beside plain libavformat reading the same file in the same
// run. The sampling finds nothing on a clean file, so the difference is its
// cost (and that of the read path's other per-packet bookkeeping; run with
// QX_RESILIENT=0 for the read path without its repairs). The container
// repairs are installed as the player installs them, so the open-time ASF
// checks and the read-time media-object check run too. Media: cmake --build
// build --target fixtures-bench, then build/bench/asf_payload_watch_bench.
#include "ReadPathWatch.hpp"

#include "repair/ContainerRepairs.hpp"

namespace {

const std::string& asfClip() {
    static const std::string path = brimlo::bench::remuxedClip("brimlo_h264_1080p.asf", {"-f", "asf"});
    return path;
}

void ReadPath(benchmark::State& state) {
    qxresil::installContainerRepairs();
    brimlo::bench::readThroughDemuxer(state, asfClip());
}
void PlainLibavformat(benchmark::State& state) { brimlo::bench::readThroughLibavformat(state, asfClip()); }

}  // namespace

BENCHMARK(ReadPath)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PlainLibavformat)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();

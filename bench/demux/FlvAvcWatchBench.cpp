// The cost of the read path's FLV AVC packet-type check on a clean FLV: the
// 1080p H.264 clip remuxed (stream copy) into FLV, read packet by packet
// through the demuxer's read path, where the tags up to every delivered
// packet are walked (5 bytes read per video tag), beside plain libavformat
// reading the same file in the same run. The check finds nothing on a clean
// file, so the difference is its cost (and that of the read path's other
// per-packet bookkeeping). Media: cmake --build build --target
// fixtures-bench, then build/bench/flv_avc_watch_bench.
#include "ReadPathWatch.hpp"

namespace {

const std::string& flvClip() {
    static const std::string path = brimlo::bench::remuxedClip("brimlo_h264_1080p.flv", {"-f", "flv"});
    return path;
}

void ReadPath(benchmark::State& state) { brimlo::bench::readThroughDemuxer(state, flvClip()); }
void PlainLibavformat(benchmark::State& state) { brimlo::bench::readThroughLibavformat(state, flvClip()); }

}  // namespace

BENCHMARK(ReadPath)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PlainLibavformat)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();

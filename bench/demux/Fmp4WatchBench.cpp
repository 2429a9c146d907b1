// The cost of the read path's NAL chain watch on a clean fragmented MP4: the
// 1080p H.264 clip remuxed (stream copy) into fragments, read packet by packet
// through the demuxer's read path, where every video packet's length chain is
// checked, beside plain libavformat reading the same file in the same run.
// The watch finds nothing on a clean file, so the difference is its cost
// (and that of the read path's other per-packet bookkeeping). Media: cmake
// --build build --target fixtures-bench, then build/bench/fmp4_watch_bench.
#include "ReadPathWatch.hpp"

namespace {

const std::string& fragmentedClip() {
    static const std::string path = brimlo::bench::remuxedClip(
        "brimlo_h264_1080p_frag.mp4", {"-movflags", "frag_keyframe+empty_moov+default_base_moof"});
    return path;
}

void ReadPath(benchmark::State& state) { brimlo::bench::readThroughDemuxer(state, fragmentedClip()); }
void PlainLibavformat(benchmark::State& state) { brimlo::bench::readThroughLibavformat(state, fragmentedClip()); }

}  // namespace

BENCHMARK(ReadPath)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PlainLibavformat)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();

// The read-time sample-table repairs on their costliest inputs.
//  - Whole table: 16,384 samples (the table cap) of small pictures, one per
//    chunk or 128 per chunk, with one chunk offset 4 bytes too large: every
//    chunk is checked at its declared offset, the damaged one at 16 more.
//  - Window: the video of the 1080p H.264 bench clip laid out again in chunks
//    of 25 pictures, with one sample size 100 bytes short in the middle; the
//    planner reads the tables, the previous chunk and the failing chunk. Its
//    counters give the table and media bytes read, beside the 16 MiB limits
//    and the 250 ms deadline the demuxer gives it.
#include "repair/Mp4SampleTables.hpp"
#include "repair/Mp4WindowRepair.hpp"

#include "Mp4TableWriter.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using qxtest::Bytes;

void BM_WholeTablePlanAtTheCap(benchmark::State& state) {
    const auto perChunk = static_cast<std::uint32_t>(state.range(0));
    std::ifstream in(std::string(BRIMLO_FIXTURES_DEFAULT) + "/carve_h264.mp4", std::ios::binary);
    const Bytes clip{std::istreambuf_iterator<char>(in), {}};
    qxtest::Mp4Samples samples{qxtest::samplesOf(clip).stsd,
                               std::vector<Bytes>(qxresil::kMp4TableMaxEntries, Bytes{0, 0, 0, 4, 0x65, 0x88, 0x80, 0x00})};
    qxtest::Mp4Layout layout;
    layout.chunks.assign(qxresil::kMp4TableMaxEntries / perChunk, perChunk);
    qxtest::Mp4File f = qxtest::writeMp4(samples, layout);
    const std::size_t damaged = layout.chunks.size() / 2;
    f.put32(f.offsetEntries + 4 * static_cast<std::int64_t>(damaged),
            static_cast<std::uint32_t>(f.chunkOffsets[damaged] + 4));
    const qx::PositionalReader reader = f.reader();
    for (auto _ : state) {
        const qxresil::RecoveryPlan plan = qxresil::planMp4SampleTables(reader, f.size, nullptr);
        if (plan.patches.size() != 1) state.SkipWithError("the chunk offset was not planned back");
        benchmark::DoNotOptimize(plan.patches.data());
    }
    state.counters["chunks"] = static_cast<double>(layout.chunks.size());
}
BENCHMARK(BM_WholeTablePlanAtTheCap)->Arg(1)->Arg(128)->Unit(benchmark::kMillisecond);

void BM_WindowPlan1080p(benchmark::State& state) {
    const char* dir = std::getenv("BRIMLO_BENCH_FIXTURES");
    std::ifstream in(std::string(dir ? dir : BRIMLO_BENCH_FIXTURES_DEFAULT) + "/h264_1080p.mp4", std::ios::binary);
    const Bytes clip{std::istreambuf_iterator<char>(in), {}};
    if (clip.empty()) {
        state.SkipWithError("h264_1080p.mp4 missing: build the fixtures-bench target");
        return;
    }
    const qxtest::Mp4Samples samples = qxtest::samplesOf(clip);
    qxtest::Mp4Layout layout;
    layout.chunks.assign(samples.samples.size() / 25, 25);
    qxtest::Mp4File f = qxtest::writeMp4(samples, layout);
    const std::size_t chunk = layout.chunks.size() / 2;
    const std::int64_t sample = static_cast<std::int64_t>(chunk) * 25 + 12;
    f.put32(f.stszEntries + 4 * sample, static_cast<std::uint32_t>(samples.samples[static_cast<std::size_t>(sample)].size() - 100));
    qx::ReadSourceView view;
    view.read = f.reader();
    view.alive = [] { return true; };
    view.size = view.logicalSize = f.size;
    qxresil::mp4window::WindowResult result;
    for (auto _ : state) {
        qxresil::mp4window::planWindow(result, view, f.size, 1, f.chunkOffsets[chunk] + 1000, nullptr,
                                       qxresil::mp4window::Limits{});
        if (result.kind != "mp4-stsz-window") state.SkipWithError("the short sample size was not planned back");
    }
    state.counters["metadata_bytes"] = static_cast<double>(result.metadataBytesRead);
    state.counters["media_bytes"] = static_cast<double>(result.mediaBytesRead);
    state.counters["file_bytes"] = static_cast<double>(f.size);
}
BENCHMARK(BM_WindowPlan1080p)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

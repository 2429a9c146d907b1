// The open of a 1080p transport stream whose PMT copies announce its H.264
// video as HEVC (each copy's CRC recomputed): the demuxer's open with stream
// analysis, which runs the PMT stream type repair (a whole-file scan) and
// reopens over its patches, beside the same open of the clean clip, and
// beside libavformat's own open and stream analysis of the damaged copy (what
// `ffmpeg -i` does; it finds no picture size). Then the strict PSI walk and
// the repair's planning alone over the file (bytes per second: the cost per
// MiB). Media: cmake --build build --target fixtures-bench, then
// build/bench/ts_pmt_open_bench.
#include "demux/Demuxer.hpp"
#include "repair/ContainerRepairs.hpp"
#include "repair/TsPmtRepair.hpp"
#include "repair/TsPsiWalker.hpp"

#include "brimlo/testing/BytesReader.hpp"
#include "brimlo/testing/Fixtures.hpp"
#include "brimlo/testing/TsForge.hpp"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace ts = brimlo::testing::ts;

std::string media(const char* name) {
    const char* dir = std::getenv("BRIMLO_BENCH_FIXTURES");
    return std::string(dir ? dir : BRIMLO_BENCH_FIXTURES_DEFAULT) + "/" + name;
}

const std::string& clean() {
    static const std::string path = media("h264_1080p.ts");
    return path;
}

// The clip with the video entry of every PMT copy turned to HEVC, made once
// per run in the temporary folder and removed at exit.
struct DamagedCopy {
    std::string path;
    DamagedCopy() {
        if (!fs::exists(clean())) return;
        ts::Bytes bytes = brimlo::testing::readFile(clean());
        ts::rewritePmtCopies(bytes, 188, 0, [](ts::Bytes& s) {
            const int entry = ts::pmtEntryOffset(s, 0x1B);
            if (entry >= 0) s[static_cast<std::size_t>(entry)] = 0x24;
        });
        path = (fs::temp_directory_path() / ("pmt-as-hevc-" + std::to_string(::getpid()) + ".ts")).string();
        brimlo::testing::writeFile(path, bytes);
    }
    ~DamagedCopy() {
        std::error_code ignored;
        if (!path.empty()) fs::remove(path, ignored);
    }
};

const std::string& damaged() {
    static const DamagedCopy copy;
    return copy.path;
}

bool haveMedia(benchmark::State& state) {
    if (!damaged().empty()) return true;
    state.SkipWithError("missing media: build the fixtures-bench target");
    return false;
}

void DemuxerOpen(benchmark::State& state, bool broken) {
    if (!haveMedia(state)) return;
    qxresil::installContainerRepairs();
    const std::string& path = broken ? damaged() : clean();
    qx::Demuxer demuxer;
    for (auto _ : state) {
        if (demuxer.open(path, true) != 0) {
            state.SkipWithError("open failed");
            return;
        }
        const AVFormatContext* ctx = demuxer.formatContext();
        if (demuxer.videoIndex() < 0 || ctx->streams[demuxer.videoIndex()]->codecpar->width < 1) {
            state.SkipWithError("no picture size after the open");
            return;
        }
        demuxer.close();
    }
}

void LibavformatOpen(benchmark::State& state) {
    if (!haveMedia(state)) return;
    for (auto _ : state) {
        AVFormatContext* ctx = nullptr;
        if (avformat_open_input(&ctx, damaged().c_str(), nullptr, nullptr) != 0) {
            state.SkipWithError("open failed");
            return;
        }
        avformat_find_stream_info(ctx, nullptr);
        avformat_close_input(&ctx);
    }
}

void PsiWalk(benchmark::State& state) {
    if (!haveMedia(state)) return;
    const ts::Bytes bytes = brimlo::testing::readFile(clean());
    const auto size = static_cast<std::int64_t>(bytes.size());
    for (auto _ : state) {
        const qxresil::TsPsiMap map =
            qxresil::tsScanPsi(brimlo::testing::readerOver(bytes), size, size, nullptr, nullptr, false);
        if (!map.pmtValid) state.SkipWithError("the clip's tables were refused");
        benchmark::DoNotOptimize(map);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
}

void PmtPlan(benchmark::State& state) {
    if (!haveMedia(state)) return;
    const ts::Bytes bytes = brimlo::testing::readFile(damaged());
    const auto size = static_cast<std::int64_t>(bytes.size());
    for (auto _ : state) {
        const qxresil::RecoveryPlan plan =
            qxresil::planTsPmtStreamType(brimlo::testing::readerOver(bytes), size, nullptr);
        if (plan.empty()) state.SkipWithError("no plan");
        benchmark::DoNotOptimize(plan);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
}

BENCHMARK_CAPTURE(DemuxerOpen, clean, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DemuxerOpen, damaged, true)->Unit(benchmark::kMillisecond);
BENCHMARK(LibavformatOpen)->Unit(benchmark::kMillisecond);
BENCHMARK(PsiWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(PmtPlan)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

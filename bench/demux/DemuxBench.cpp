// Packets per second and MB/s of reading a whole file: the demuxer over the
// engine's own I/O (slots, overlay; local reads inline until a read needs the
// reader thread) against libavformat opening the path with its own file
// protocol; and the cost of the repair overlay: the 1080p clip read with 0,
// 10 and 10,000 patches laid over it (patches of the stored bytes, spread
// evenly, so the packets are the same). Media: cmake --build build --target
// fixtures-bench, then build/bench/demux_bench.
#include "DrainPackets.hpp"

#include "demux/Demuxer.hpp"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string media(const char* name) {
    const char* dir = std::getenv("BRIMLO_BENCH_FIXTURES");
    return std::string(dir ? dir : BRIMLO_BENCH_FIXTURES_DEFAULT) + "/" + name;
}

void report(benchmark::State& state, const std::string& path, std::int64_t packets) {
    state.SetItemsProcessed(packets);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(std::filesystem::file_size(path)));
}

void OwnIO(benchmark::State& state, const char* name) {
    const std::string path = media(name);
    if (!std::filesystem::exists(path)) {
        state.SkipWithError("missing media: build the fixtures-bench target");
        return;
    }
    qx::Demuxer demuxer;
    std::int64_t packets = 0;
    for (auto _ : state) {
        if (demuxer.open(path, false) != 0) {
            state.SkipWithError("open failed");
            return;
        }
        packets += drainPackets(demuxer.formatContext());
        demuxer.close();
    }
    report(state, path, packets);
}

void StockProtocol(benchmark::State& state, const char* name) {
    const std::string path = media(name);
    if (!std::filesystem::exists(path)) {
        state.SkipWithError("missing media: build the fixtures-bench target");
        return;
    }
    std::int64_t packets = 0;
    for (auto _ : state) {
        AVFormatContext* ctx = nullptr;
        if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) != 0) {
            state.SkipWithError("open failed");
            return;
        }
        packets += drainPackets(ctx);
        avformat_close_input(&ctx);
    }
    report(state, path, packets);
}

// Patches of 16 stored bytes every size / count bytes.
qxresil::PatchList storedBytePatches(const std::string& path, int count) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    qxresil::PatchList patches;
    if (count <= 0 || bytes.size() < 16) return patches;
    const std::size_t step = std::max<std::size_t>(bytes.size() / static_cast<std::size_t>(count), 16);
    for (std::size_t at = 0; at + 16 <= bytes.size() && patches.size() < static_cast<std::size_t>(count); at += step)
        patches.push_back({static_cast<std::int64_t>(at), std::vector<std::uint8_t>(bytes.begin() + at, bytes.begin() + at + 16)});
    return patches;
}

void Patched(benchmark::State& state, const char* name) {
    const std::string path = media(name);
    if (!std::filesystem::exists(path)) {
        state.SkipWithError("missing media: build the fixtures-bench target");
        return;
    }
    const qxresil::PatchList patches = storedBytePatches(path, static_cast<int>(state.range(0)));
    qx::Demuxer demuxer;
    std::int64_t packets = 0;
    for (auto _ : state) {
        if (demuxer.open(path, false) != 0 || !demuxer.installPatches(patches, true)) {
            state.SkipWithError("open or install failed");
            return;
        }
        packets += drainPackets(demuxer.formatContext());
        demuxer.close();
    }
    state.counters["patches"] = static_cast<double>(patches.size());
    report(state, path, packets);
}

}  // namespace

// The overlay's cost, beside plain libavformat in the same run.
BENCHMARK_CAPTURE(Patched, mp4, "h264_1080p.mp4")
    ->Arg(0)
    ->Arg(10)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(OwnIO, mp4, "h264_1080p.mp4")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(StockProtocol, mp4, "h264_1080p.mp4")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(OwnIO, mkv, "av1_1080p.mkv")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(StockProtocol, mkv, "av1_1080p.mkv")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(OwnIO, ts, "h264_1080p.ts")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(StockProtocol, ts, "h264_1080p.ts")->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();

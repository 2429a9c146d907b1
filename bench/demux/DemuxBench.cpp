// Packets per second and MB/s of reading a whole file: the demuxer over the
// engine's own I/O (slots, overlay; local reads inline until a read needs the
// reader thread) against libavformat opening the path with its own file
// protocol. Media: cmake --build build --target fixtures-bench, then
// build/bench/demux_bench.
#include "demux/Demuxer.hpp"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

std::string media(const char* name) {
    const char* dir = std::getenv("BRIMLO_BENCH_FIXTURES");
    return std::string(dir ? dir : BRIMLO_BENCH_FIXTURES_DEFAULT) + "/" + name;
}

std::int64_t drain(AVFormatContext* ctx) {
    std::int64_t packets = 0;
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(ctx, packet) >= 0) {
        ++packets;
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    return packets;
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
        packets += drain(demuxer.formatContext());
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
        packets += drain(ctx);
        avformat_close_input(&ctx);
    }
    report(state, path, packets);
}

}  // namespace

BENCHMARK_CAPTURE(OwnIO, mp4, "h264_1080p.mp4")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(StockProtocol, mp4, "h264_1080p.mp4")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(OwnIO, mkv, "av1_1080p.mkv")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(StockProtocol, mkv, "av1_1080p.mkv")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(OwnIO, ts, "h264_1080p.ts")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(StockProtocol, ts, "h264_1080p.ts")->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();

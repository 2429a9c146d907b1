// The cost of the read path's FLV AVC packet-type check on a clean FLV: the
// 1080p H.264 clip remuxed (stream copy) into FLV, read packet by packet
// through the demuxer's read path, where the tags up to every delivered
// packet are walked (5 bytes read per video tag), beside plain libavformat
// reading the same file in the same run. The check finds nothing on a clean
// file, so the difference is its cost (and that of the read path's other
// per-packet bookkeeping). Media: cmake --build build --target
// fixtures-bench, then build/bench/flv_avc_watch_bench.
#include "DrainPackets.hpp"

#include "demux/Demuxer.hpp"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

std::string media(const char* name) {
    const char* dir = std::getenv("BRIMLO_BENCH_FIXTURES");
    return std::string(dir ? dir : BRIMLO_BENCH_FIXTURES_DEFAULT) + "/" + name;
}

// Stream-copies in into an FLV at out with Debian's ffmpeg (the engine's
// own FFmpeg build writes no FLV); false on any failure.
bool remuxFlv(const std::string& in, const std::string& out) {
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", in, "-c", "copy", "-f", "flv", out};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The FLV copy, made once per run.
const std::string& flvClip() {
    static const std::string path = [] {
        const std::string out = (std::filesystem::temp_directory_path() / "brimlo_h264_1080p.flv").string();
        return remuxFlv(media("h264_1080p.mp4"), out) ? out : std::string();
    }();
    return path;
}

void ReadPath(benchmark::State& state) {
    const std::string& path = flvClip();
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

void PlainLibavformat(benchmark::State& state) {
    const std::string& path = flvClip();
    if (path.empty()) {
        state.SkipWithError("missing media: build the fixtures-bench target");
        return;
    }
    std::int64_t packets = 0;
    for (auto _ : state) {
        AVFormatContext* ctx = nullptr;
        if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) != 0) {
            state.SkipWithError("open failed");
            break;
        }
        packets += drainPackets(ctx);
        avformat_close_input(&ctx);
    }
    state.SetItemsProcessed(packets);
}

}  // namespace

BENCHMARK(ReadPath)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PlainLibavformat)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();

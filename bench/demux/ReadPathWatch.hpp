// What the read-path watch benchmarks share: the 1080p clip remuxed (stream
// copy) by Debian's ffmpeg into the container under test, once per run (the
// engine's own FFmpeg build writes no files), then read packet by packet
// through the demuxer's read path (with its per-packet checks) and by plain
// libavformat in the same run. The demuxer's side is ReadPathWatch.cpp, so
// that the benchmarks build on the demuxer's header only where they use it.
#pragma once

#include "DrainPackets.hpp"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace brimlo::bench {

inline std::string benchMedia(const char* name) {
    const char* dir = std::getenv("BRIMLO_BENCH_FIXTURES");
    return std::string(dir ? dir : BRIMLO_BENCH_FIXTURES_DEFAULT) + "/" + name;
}

// Runs Debian's ffmpeg with `args` (after the program name); true when it
// exits with status 0.
inline bool runFfmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), "ffmpeg");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A benchmark clip (the 1080p H.264 one unless `source` names another)
// stream-copied into the temporary folder as `name` with ffmpeg's output
// options `options`; empty on any failure.
inline std::string remuxedClip(const char* name, std::vector<std::string> options,
                               const char* source = "h264_1080p.mp4") {
    const std::string out = (std::filesystem::temp_directory_path() / name).string();
    std::vector<std::string> args = {"-nostdin", "-v", "error", "-y", "-i", benchMedia(source), "-c", "copy"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(out);
    return runFfmpeg(std::move(args)) ? out : std::string();
}

// Opens path through qx::Demuxer and reads it packet by packet through the
// read path, once per iteration (ReadPathWatch.cpp).
void readThroughDemuxer(benchmark::State& state, const std::string& path);

inline void readThroughLibavformat(benchmark::State& state, const std::string& path) {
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

}  // namespace brimlo::bench

// Seek latency on the 1080p clips: a seek to a random time, then reading until
// the first video keyframe packet at or after the landing (the decoder's work
// on that packet is measured with the decoders). Ours: warm (the file open,
// only seek and read timed) and cold (open + seek + read, as a new session
// does). Against Debian's `ffmpeg -ss T -i F -frames:v 1 -f null -` (a whole
// process that also decodes one picture), the same with -noaccurate_seek, and
// without -ss (the process and first-picture cost that every seek pays).
// Medians over the same fixed set of targets. Media: cmake --build build
// --target fixtures-bench, then build/bench/seek_bench [files...].
#include "demux/Demuxer.hpp"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Seeks and reads to the first video keyframe packet; false on failure.
bool seekToFirstKey(qx::Demuxer& d, std::int64_t targetUs, AVPacket* pkt) {
    if (d.seekToUs(targetUs, false) < 0) return false;
    for (int i = 0; i < 10000; ++i) {
        const int r = d.readPacket(pkt);
        if (r != 1) return false;
        const bool key = pkt->stream_index == d.videoIndex() && (pkt->flags & AV_PKT_FLAG_KEY);
        av_packet_unref(pkt);
        if (key) return true;
    }
    return false;
}

double runFfmpeg(const std::string& path, double seconds, bool accurate) {
    char t[32];
    std::snprintf(t, sizeof t, "%.3f", seconds);
    std::vector<std::string> args = {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error"};
    if (!accurate) args.push_back("-noaccurate_seek");
    if (seconds >= 0) {
        args.push_back("-ss");
        args.push_back(t);
    }
    for (const char* a : std::initializer_list<const char*>{"-i", path.c_str(), "-frames:v", "1", "-an", "-f", "null",
                                                            "-"})
        args.push_back(a);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto t0 = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return msSince(t0);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) files.emplace_back(argv[i]);
    if (files.empty()) {
        for (const char* f : {"h264_1080p.mp4", "hevc10_1080p.mp4", "av1_1080p.mkv", "h264_1080p.ts"})
            files.push_back(std::string(BRIMLO_BENCH_FIXTURES_DEFAULT) + "/" + f);
    }
    std::mt19937 rng(20261213);
    std::uniform_int_distribution<std::int64_t> pick(500000, 9000000);
    std::vector<std::int64_t> targets(12);
    for (auto& t : targets) t = pick(rng);

    int failures = 0;
    AVPacket* pkt = av_packet_alloc();
    for (const auto& f : files) {
        if (!std::filesystem::exists(f)) {
            std::printf("%s: missing (build the fixtures-bench target)\n", f.c_str());
            ++failures;
            continue;
        }
        std::vector<double> warm, cold, ff, ffFast, ffStart;
        qx::Demuxer d;
        if (d.open(f, true) != 0) {
            std::printf("%s: open failed\n", f.c_str());
            ++failures;
            continue;
        }
        for (std::int64_t t : targets) {
            auto t0 = Clock::now();
            if (!seekToFirstKey(d, t, pkt)) ++failures;
            warm.push_back(msSince(t0));

            qx::Demuxer fresh;
            t0 = Clock::now();
            if (fresh.open(f, true) != 0 || !seekToFirstKey(fresh, t, pkt)) ++failures;
            cold.push_back(msSince(t0));

            ff.push_back(runFfmpeg(f, t / 1e6, true));
            ffFast.push_back(runFfmpeg(f, t / 1e6, false));
            ffStart.push_back(runFfmpeg(f, -1, true));
        }
        std::printf("%s: seek to first keyframe packet, median of %zu: ours warm %.2f ms, ours open+seek %.2f ms | "
                    "ffmpeg -ss (1 frame) %.1f ms, with -noaccurate_seek %.1f ms, without -ss %.1f ms\n",
                    std::filesystem::path(f).filename().c_str(), targets.size(), median(warm), median(cold),
                    median(ff), median(ffFast), median(ffStart));
    }
    av_packet_free(&pkt);
    return failures == 0 ? 0 : 1;
}

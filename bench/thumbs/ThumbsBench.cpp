// Timeline thumbnails on a long 1080p H.264 file (whole-program timing, its
// own main):
//
//   thumbs_bench [--seconds N] [FILE]
//        default: a 1080p H.264 clip of N seconds (120), made once with
//        Debian's ffmpeg into build/bench-media/
//
// 1. First hover preview: a fresh thumbnailer asked for the picture at the
//    middle of the file (worker start, open, seek, decode, convert, encode),
//    against Debian's mpv seeking to the same time and writing one frame
//    (`mpv --start=T --frames=1 --vo=image`), one run each.
// 2. Full sweep: the background sweep over the whole timeline (its plan: one
//    target per 5 s, at most 120), wall time to the last picture and the
//    worker's CPU time as a share of one core over that time; scaled to the
//    120 targets of a two-hour film.
// Prints the machine's load average beside the figures: the machine is shared.
#include "thumbnails/QXTimelineThumbnailer.hpp"
#include "thumbnails/ThumbWorker.hpp"

#include "platform/RunLoop.hpp"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

int run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double processCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

std::shared_ptr<QXTimelineThumbnailer> makeThumbnailer(const std::string& path, std::int64_t durationUs) {
    QXThumbnailerSource source;
    source.path = path;
    source.durationUs = durationUs;
    return std::make_shared<QXTimelineThumbnailer>(source, nullptr, nullptr, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    int clipSeconds = 120;
    std::string file;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            clipSeconds = std::max(20, std::atoi(argv[++i]));
        else
            file = argv[i];
    }
    if (file.empty()) {
        const std::filesystem::path dir = std::filesystem::path(BRIMLO_BENCH_FIXTURES_DEFAULT).parent_path() / "bench-media";
        std::filesystem::create_directories(dir);
        file = (dir / ("h264_1080p_" + std::to_string(clipSeconds) + "s.mp4")).string();
        if (!std::filesystem::exists(file)) {
            std::fprintf(stderr, "thumbs_bench: making %s with ffmpeg\n", file.c_str());
            const std::string tmp = file + ".tmp.mp4";
            if (run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                     "testsrc2=size=1920x1080:rate=25:duration=" + std::to_string(clipSeconds), "-c:v", "libx264",
                     "-preset", "ultrafast", "-g", "50", "-pix_fmt", "yuv420p", tmp}) != 0) {
                std::fprintf(stderr, "thumbs_bench: ffmpeg failed\n");
                return 1;
            }
            std::filesystem::rename(tmp, file);
        }
    }
    const std::int64_t durationUs = static_cast<std::int64_t>(clipSeconds) * 1'000'000;
    const double hoverAt = clipSeconds / 2.0 + 0.3;
    platform::RunLoop loop;
    std::printf("file: %s (%d s, 1080p H.264)\nload average before: %s\n", file.c_str(), clipSeconds,
                loadAverage().c_str());

    // 1. First hover preview.
    {
        auto t = makeThumbnailer(file, durationUs);
        const auto t0 = Clock::now();
        t->requestPreviewAt(hoverAt);
        const bool ok = loop.runUntil([&] { return t->previewImageAt(hoverAt, nullptr) != nullptr; }, 60s);
        const auto t1 = Clock::now();
        t->shutdown();
        loop.runUntil([] { return qxthumb::liveWorkerCount() == 0; }, 10s);
        const std::string outDir = std::filesystem::temp_directory_path() / "thumbs_bench_mpv";
        std::filesystem::create_directories(outDir);
        char start[32];
        std::snprintf(start, sizeof start, "%.3f", hoverAt);
        const auto m0 = Clock::now();
        const int mpv = run({"mpv", "--no-config", "--really-quiet", "--no-audio", "--start=" + std::string(start),
                             "--frames=1", "--vo=image", "--vo-image-outdir=" + outDir, file});
        const auto m1 = Clock::now();
        std::filesystem::remove_all(outDir);
        std::printf("first hover preview at %.1f s: %s %.0f ms; mpv --start --frames=1 --vo=image: %s %.0f ms\n",
                    hoverAt, ok ? "" : "(FAILED)", seconds(t0, t1) * 1000, mpv == 0 ? "" : "(FAILED)",
                    seconds(m0, m1) * 1000);
    }

    // 2. Full sweep.
    {
        auto t = makeThumbnailer(file, durationUs);
        const double cpu0 = processCpuSeconds();
        const auto t0 = Clock::now();
        t->startSweep();
        std::size_t targets = 0;
        // The sweep is done when its pictures stop coming (the plan's size is
        // the worker's; coverage grows once per target).
        auto last = Clock::now();
        double cpuAtLast = cpu0;
        std::size_t seen = 0;
        loop.runUntil(
            [&] {
                const std::size_t n = t->coverage().size();
                if (n != seen) seen = n, last = Clock::now(), cpuAtLast = processCpuSeconds();
                return n > 0 && Clock::now() - last > 3s;
            },
            600s);
        targets = seen;
        const double wall = seconds(t0, last);
        const double cpu = cpuAtLast - cpu0;  // the process does little else meanwhile
        const auto snapshot = t->dustSnapshot();
        t->shutdown();
        loop.runUntil([] { return qxthumb::liveWorkerCount() == 0; }, 10s);
        std::printf("full sweep: %zu pictures in %.2f s (%.0f ms each, pacing included); worker CPU %.2f s = %.0f%% of "
                    "one core over the sweep\n",
                    targets, wall, targets ? wall * 1000 / static_cast<double>(targets) : 0.0, cpu,
                    wall > 0 ? 100.0 * cpu / wall : 0.0);
        if (targets)
            std::printf("scaled to a two-hour film (120 targets): %.1f s\n",
                        wall / static_cast<double>(targets) * 120.0);
        if (snapshot) std::printf("sweep spacing %.1f s\n", static_cast<double>(snapshot->sweepSpacingUs()) / 1e6);
    }
    std::printf("load average after: %s\n", loadAverage().c_str());
    return 0;
}

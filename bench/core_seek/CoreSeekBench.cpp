// Precise-seek latency through a whole QXPlayerCore on the 1080p clips: the
// time from seekTo to the landed picture (seekSettled: the first picture at
// or after the target handed to the renderer), paused and playing, over 20
// fixed-seed targets; median and p90. The core runs headless with the real
// demuxer, decoders and audio output (the null unit) and a renderer that
// accepts every picture without drawing (drawing is measured by
// video_draw_bench). No render tick runs: paused and playing landings both
// come through the seek-frame presentation.
//
// Media: cmake --build build --target fixtures-bench, then
// build/bench/core_seek_bench [--targets] [files...]. With --targets it only
// prints the targets in seconds (one line per file argument set), for
// bench/core_seek/mpv-seek.sh, which times Debian's mpv on the same seeks.
#include "BrimloPlayerZovudArod/QXHostView.hpp"
#include "BrimloPlayerZovudArod/QXPlayerCore.hpp"
#include "RealDecodingComponents.hpp"
#include "core/session/PlayerCoreAccess.hpp"
#include "core/threads/FramePresentation.hpp"
#include "core/threads/SharedSignals.hpp"
#include "platform/RunLoop.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kTargets = 20;
constexpr auto kLandingTimeout = std::chrono::seconds(20);

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

std::vector<double> fixedTargets() {
    std::mt19937 rng(20261213);
    std::uniform_int_distribution<int> pickMs(500, 9500);
    std::vector<double> t(kTargets);
    for (auto& s : t) s = pickMs(rng) / 1000.0;
    return t;
}

struct Result {
    std::vector<double> ms;
    int failures = 0;
};

// Seeks to every target and waits for the landing; paused or playing.
Result runSeeks(platform::RunLoop& loop, QXPlayerCore& core, const std::vector<double>& targets, bool paused) {
    Result r;
    QXPlayerTransport& transport = core.transport();
    if (paused) transport.pause();
    else transport.play();
    for (double t : targets) {
        const auto t0 = Clock::now();
        transport.seekTo(t);
        const bool landed = loop.runUntil([&] { return transport.seekSettled(); }, kLandingTimeout);
        const double ms = msSince(t0);
        const std::int64_t pts = qx::lastPresentedFrameForTesting(core).ptsUs;
        if (!landed || pts + 1 < static_cast<std::int64_t>(t * 1e6) - 80'000) {
            std::printf("  seek to %.3f s: %s (picture at %.3f s)\n", t, landed ? "landed early" : "did not land",
                        static_cast<double>(pts) / 1e6);
            ++r.failures;
            continue;
        }
        r.ms.push_back(ms);
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    bool printTargets = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--targets") == 0) printTargets = true;
        else files.emplace_back(argv[i]);
    }
    const std::vector<double> targets = fixedTargets();
    if (printTargets) {
        for (double t : targets) std::printf("%.3f ", t);
        std::printf("\n");
        return 0;
    }
    if (files.empty()) {
        for (const char* f : {"h264_1080p.mp4", "hevc10_1080p.mp4"})
            files.push_back(std::string(BRIMLO_BENCH_FIXTURES_DEFAULT) + "/" + f);
    }
    setenv("BRIMLO_AUDIO_NULL", "1", 0);

    platform::RunLoop loop;
    int failures = 0;
    for (const auto& f : files) {
        const std::string name = std::filesystem::path(f).filename().string();
        if (!std::filesystem::exists(f)) {
            std::printf("%s: missing (build the fixtures-bench target)\n", f.c_str());
            ++failures;
            continue;
        }
        auto view = std::make_shared<QXHeadlessHostView>();
        const auto owned = qx::makePlayerCoreForTesting(view, false, std::make_shared<qx::RealDecodingComponents>());
        QXPlayerCore& core = *owned;
        if (!core.openMediaAtURL(platform::Url::fileURL(f), 0, nullptr) ||
            !loop.runUntil([&] { return core.state() != QXPlayerState::QXPlayerStateOpening; }, kLandingTimeout) ||
            core.state() != QXPlayerState::QXPlayerStatePlaying) {
            std::printf("%s: open failed\n", name.c_str());
            ++failures;
            continue;
        }
        loop.runUntil([&] { return !qx::sharedSignalsForTesting(core).decode.firstFramePending.load(); }, kLandingTimeout);
        for (bool paused : {true, false}) {
            const Result r = runSeeks(loop, core, targets, paused);
            failures += r.failures;
            std::printf("%s: precise seek to landed picture, %s, %zu of %d seeks: median %.1f ms, p90 %.1f ms\n",
                        name.c_str(), paused ? "paused" : "playing", r.ms.size(), kTargets, percentile(r.ms, 0.5),
                        percentile(r.ms, 0.9));
        }
        core.stop();
    }
    std::printf("compare: bench/core_seek/mpv-seek.sh FILE (mpv's wall time per seek, its start-up included)\n");
    // The renderer's GPU work may still run on the device thread: the graphics
    // stack's exit handlers must not tear the rasterizer down underneath it,
    // so the process ends here, as the player does, once the output is out.
    std::fflush(nullptr);
    std::_Exit(failures == 0 ? 0 : 1);
}

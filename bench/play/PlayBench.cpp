// Playback through a real QXPlayerCore: the engine's decoder, the renderer on
// the GPU layer (Mesa llvmpipe without a GPU), the audio output on the paced
// null unit and a real 60 Hz display link on a headless host view.
//
//   play_bench [--seconds N] [--viewport WxH] [--thumbs] [--interpolation on|off] [FILE...]
//        default: 20 s of the 1080p30 H.264 and 1080p24 HEVC clips of the
//        benchmark corpus
//
// For each file it reports, over the played span:
//  - presented: frames the render tick handed to the renderer;
//  - dropped: frames skipped between two presented ones (timestamp gaps of
//    more than one frame interval), and the tick's own late-drop count;
//  - repeated: extra refreshes a picture stayed on screen beyond its own
//    duration (a stall shows as repeats);
//  - A/V offset: picture time minus the media clock, and minus the audio
//    output's clock, both taken at the refresh that shows the picture
//    (positive: the picture is early), mean and worst;
//  - CPU: the process's user and system time for the run, beside the wall time;
//  - open to first picture: from the open call to the refresh that showed
//    the first picture.
// With --thumbs the core plays as a player window's does (not as a preview),
// so the timeline thumbnailer's sweep runs during playback from 2 s on; the
// pictures it made are reported beside the frame figures.
// With --interpolation the mode is asked for once the open has settled and
// the figures below are taken from the moment the decode thread put it into
// effect (the measured span) to the end:
//  - pictures/s: distinct pictures the renderer accepted per wall second, by
//    this program's own count, beside the core's presented frame rate;
//  - synthetic: generated pictures among them; coverage: the core's
//    frameInterpolationCoverage (share of synthetic pictures over the
//    generator's last 240 output frames) when the run ends;
//  - status: the core's bypass code (what it works out from the video, the
//    rate and the display), the generator's last status code (-1 none; 14:
//    the decoder gave no verdict on the picture's scan) and the status text;
//  - generator: pairs made, synthetic pictures shown and dropped, source
//    pictures forwarded without a pair, pairs missed, the engine's state;
//  - CPU over the measured span, in cores (CPU seconds per wall second).
// The preview mode the bench plays in leaves interpolation alone, and the
// feature tier is the full one unless QX_AUTOMATION and QX_TIER=compat are
// set; the display link ticks at 60 Hz on the host view, which names no
// screen, so the core takes 60 Hz as the display's maximum.
// play_vs_mpv.sh runs Debian's mpv on the same files for the CPU comparison;
// interpolation_vs_mpv.sh compares interpolation on and off with mpv's.
#include "BrimloPlayerZovudArod/QXPlayerCore.hpp"
#include "core/clock/MediaClock.hpp"
#include "core/session/PlayerCoreAccess.hpp"
#include "core/session/RealCoreComponents.hpp"

#include "platform/AudioHardware.hpp"
#include "platform/Clock.hpp"
#include "platform/GpuLayer.hpp"
#include "platform/RunLoop.hpp"

#include <sys/resource.h>

#include "core/threads/FramePresentation.hpp"
#include "core/threads/InterpolationHandoff.hpp"
#include "core/threads/VideoPipeline.hpp"
#include "output/QXFrameBudgetGenerator.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

double cpuSeconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

struct Usage {
    double user = 0, sys = 0;
    static Usage now() {
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        return {cpuSeconds(ru.ru_utime), cpuSeconds(ru.ru_stime)};
    }
};

// What the probe sees after every tick.
struct Figures {
    long presented = 0, dropped = 0, repeated = 0;
    long synthetic = 0;  // generated pictures among the presented ones
    double mediaSum = 0, mediaWorst = 0, audioSum = 0, audioWorst = 0;
    std::int64_t mediaWorstPts = 0;
    long outsideTarget = 0;  // offsets past ±20 ms
    long audioSamples = 0;
    std::int64_t lastPts = -1, lastShownAtUs = -1;
    std::int64_t firstShownAtUs = -1;  // when the first picture was shown
    const void* lastBuffer = nullptr;
};

class BenchHostView : public QXHeadlessHostView {
public:
    // Called after every tick of the core, with the uptime at the tick's entry.
    std::function<void(const platform::DisplayLinkTick&, std::int64_t)> probe;

    std::shared_ptr<platform::DisplayLink> makeDisplayLink(platform::DisplayLink::Callback onTick) override {
        return platform::makeGridDisplayLink(60.0, [this, onTick = std::move(onTick)](const platform::DisplayLinkTick& t) {
            const std::int64_t entry = platform::clock::uptimeMicros();
            onTick(t);
            if (probe) probe(t, entry);
        });
    }
};

// The drawable: the picture's own size unless --viewport asks for another.
int gViewportW = 1920, gViewportH = 1080;
// The core plays as a window's (the thumbnail sweep runs) instead of as a preview.
bool gThumbs = false;
// The frame interpolation mode asked for once playing (-1: none asked for).
int gInterpolation = -1;

void worst(double& slot, double value) {
    if (std::fabs(value) > std::fabs(slot)) slot = value;
}

bool playOne(platform::RunLoop& loop, const std::string& path, double seconds) {
    auto host = std::make_shared<BenchHostView>();
    auto layer = std::make_shared<platform::gpu::Layer>();
    platform::gpu::HeadlessPresenter presenter;
    layer->setEdrHeadroom(1.0, 1.0);
    layer->setPresenter(presenter.presenter());
    host->setLayer(layer);
    host->setBoundsSize({static_cast<double>(gViewportW), static_cast<double>(gViewportH)});
    host->setWindowBackingScaleFactor(1.0);
    auto core = qx::makePlayerCoreForTesting(host, /*previewMode=*/!gThumbs, qx::makeRealCoreComponents());
    if (!qx::rendererForTesting(*core)) {
        std::fprintf(stderr, "play_bench: no GPU device\n");
        return false;
    }

    Figures f;
    std::int64_t intervalUs = 0;
    host->probe = [&](const platform::DisplayLinkTick& tick, std::int64_t entryUs) {
        if (core->state() != QXPlayerState::QXPlayerStatePlaying) return;
        const auto& last = qx::lastPresentedFrameForTesting(*core);
        if (!last.buffer || last.buffer.get() == f.lastBuffer) return;
        f.lastBuffer = last.buffer.get();
        ++f.presented;
        if (last.synthetic) ++f.synthetic;
        // A tick that ran after its refresh had passed draws for the next one it can make: now.
        const std::int64_t shownAt = std::max(tick.targetTimestampMicros, entryUs);
        const std::int64_t lead = shownAt - entryUs;
        auto& clock = qx::mediaClockForTesting(*core);
        const double rate = clock.playbackRate();
        const std::int64_t mediaAtShow = clock.approxMediaNowUs() + static_cast<std::int64_t>(lead * rate);
        const double mediaOffsetMs = static_cast<double>(last.ptsUs - mediaAtShow) / 1000.0;
        f.mediaSum += mediaOffsetMs;
        if (std::fabs(mediaOffsetMs) > std::fabs(f.mediaWorst)) f.mediaWorstPts = last.ptsUs;
        worst(f.mediaWorst, mediaOffsetMs);
        if (std::fabs(mediaOffsetMs) > 20.0) ++f.outsideTarget;
        if (clock.audioClockIsAuthoritative()) {
            const std::int64_t nowUs = platform::clock::uptimeMicros();
            const std::int64_t audioAtShow = clock.audioClockNowUs() + static_cast<std::int64_t>((shownAt - nowUs) * rate);
            const double audioOffsetMs = static_cast<double>(last.ptsUs - audioAtShow) / 1000.0;
            f.audioSum += audioOffsetMs;
            worst(f.audioWorst, audioOffsetMs);
            ++f.audioSamples;
        }
        if (f.lastPts >= 0 && intervalUs > 0) {
            const std::int64_t ptsGap = last.ptsUs - f.lastPts;
            if (ptsGap > intervalUs * 3 / 2) f.dropped += std::lround(static_cast<double>(ptsGap) / intervalUs) - 1;
            // A picture may stay up to half a refresh longer than its own
            // duration (2:3 cadence of 24 fps on 60 Hz); a whole refresh more is a repeat.
            const double period = 1e6 / 60.0;
            const double extra = static_cast<double>(shownAt - f.lastShownAtUs) - static_cast<double>(ptsGap) / rate;
            if (extra > 0) f.repeated += static_cast<long>(std::floor(extra / period + 0.25));
        }
        f.lastPts = last.ptsUs;
        f.lastShownAtUs = shownAt;
        if (f.firstShownAtUs < 0) f.firstShownAtUs = shownAt;
    };

    const Usage u0 = Usage::now();
    const auto w0 = std::chrono::steady_clock::now();
    const std::int64_t openAtUs = platform::clock::uptimeMicros();
    if (!core->openMediaAtURL(platform::Url::fileURL(path), 0, nullptr)) return false;
    loop.runUntil([&] { return core->state() != QXPlayerState::QXPlayerStateOpening; }, std::chrono::seconds(30));
    if (core->state() != QXPlayerState::QXPlayerStatePlaying) {
        std::fprintf(stderr, "play_bench: %s did not start (state %d)\n", path.c_str(), static_cast<int>(core->state()));
        return false;
    }
    const double fps = core->mediaStatus().videoInfo().fps;
    intervalUs = fps > 0 ? static_cast<std::int64_t>(1e6 / fps) : 40'000;
    // The mode takes effect when the decode thread routes its next picture
    // (the commit); the measured span starts there.
    bool committed = true;
    if (gInterpolation >= 0) {
        core->picture().setFrameInterpolationMode(gInterpolation);
        const auto& handoff = qx::interpolationForTesting(*core);
        committed = loop.runUntil(
            [&] {
                return !handoff || core->state() != QXPlayerState::QXPlayerStatePlaying ||
                       handoff->committedMode() == core->picture().frameInterpolationMode();
            },
            std::chrono::seconds(20));
    }
    const Usage spanU0 = Usage::now();
    const std::int64_t spanStartUs = platform::clock::uptimeMicros();
    const long spanPresented0 = f.presented, spanSynthetic0 = f.synthetic;
    loop.runUntil([&] { return core->position() >= seconds || core->state() != QXPlayerState::QXPlayerStatePlaying; },
                  std::chrono::seconds(static_cast<long>(seconds * 4 + 30)));
    const double spanSeconds = static_cast<double>(platform::clock::uptimeMicros() - spanStartUs) / 1e6;
    const Usage spanU1 = Usage::now();
    const double played = core->position();
    const std::int64_t lateDrops = qx::videoPipelineForTesting(*core).lateDroppedFrames();
    const double presentedRate = core->presentedFrameRate();
    // Frame interpolation as it stands at the end of the span.
    struct {
        int mode = 0, committedMode = 0, workerCode = -1;
        std::int32_t bypassCode = 0;
        bool active = false, available = false;
        double coverage = 0;
        std::string status, why;
        std::uint64_t generated = 0, shown = 0, dropped = 0, bypassed = 0, missed = 0;
        std::int32_t engineState = 0;
        qx::QXFrameBudgetGenerator::SchedulerFigures scheduler;
        std::string calibration;
    } interp;
    interp.mode = core->picture().frameInterpolationMode();
    interp.available = core->picture().frameInterpolationAvailable();
    interp.active = core->picture().frameInterpolationActive();
    interp.coverage = core->picture().frameInterpolationCoverage();
    interp.bypassCode = core->picture().staticInterpolationBypassCode();
    interp.status = core->picture().frameInterpolationStatus();
    interp.why = core->picture().frameInterpolationUnavailableDescription();
    if (const auto& handoff = qx::interpolationForTesting(*core)) {
        interp.committedMode = handoff->committedMode();
        interp.workerCode = handoff->workerStatusCode();
    }
    if (const auto& generator = qx::frameGeneratorForTesting(*core)) {
        auto& c = generator->counters();
        interp.generated = c.generated.load();
        interp.shown = c.presented.load();
        interp.dropped = c.dropped.load();
        interp.bypassed = c.bypassed.load();
        interp.missed = generator->pairsMissed();
        interp.engineState = generator->engineState();
        interp.scheduler = generator->schedulerFigures();
        interp.calibration = generator->calibrationDescription();
    }
    const auto dust = core->thumbnails().timelineDustSnapshot();
    const std::size_t thumbnails = dust ? dust->coverCount() : 0;
    core->stop();
    const auto w1 = std::chrono::steady_clock::now();
    const Usage u1 = Usage::now();
    core.reset();

    const double user = u1.user - u0.user, sys = u1.sys - u0.sys;
    const double wall = std::chrono::duration<double>(w1 - w0).count();
    const std::string name = path.substr(path.find_last_of('/') + 1);
    std::printf("%s: played %.2f s at %.3f fps (presented %.1f fps)\n", name.c_str(), played, fps, presentedRate);
    const double firstPictureMs =
        f.firstShownAtUs >= 0 ? static_cast<double>(f.firstShownAtUs - openAtUs) / 1000.0 : -1.0;
    std::printf("  open to first picture: %.1f ms\n", firstPictureMs);
    std::printf("  frames: presented %ld, dropped %ld (tick late drops %lld), repeated refreshes %ld\n", f.presented,
                f.dropped, static_cast<long long>(lateDrops), f.repeated);
    std::printf("  A/V offset vs media clock: mean %+.2f ms, worst %+.2f ms (picture at %.3f s), %ld past ±20 ms\n",
                f.presented ? f.mediaSum / static_cast<double>(f.presented) : 0.0, f.mediaWorst,
                static_cast<double>(f.mediaWorstPts) / 1e6, f.outsideTarget);
    if (f.audioSamples > 0)
        std::printf("  A/V offset vs audio clock: mean %+.2f ms, worst %+.2f ms (%ld samples)\n",
                    f.audioSum / static_cast<double>(f.audioSamples), f.audioWorst, f.audioSamples);
    else
        std::printf("  A/V offset vs audio clock: audio never ruled the clock\n");
    if (gThumbs) std::printf("  timeline thumbnails made meanwhile: %zu\n", thumbnails);
    const long spanPictures = f.presented - spanPresented0, spanSynthetic = f.synthetic - spanSynthetic0;
    const double pictureRate = spanSeconds > 0 ? static_cast<double>(spanPictures) / spanSeconds : 0.0;
    const double spanCores =
        spanSeconds > 0 ? ((spanU1.user - spanU0.user) + (spanU1.sys - spanU0.sys)) / spanSeconds : 0.0;
    if (gInterpolation >= 0) {
        static const char* const kEngineStates[] = {"none", "building", "ready", "failed"};
        const char* engine = interp.engineState >= 0 && interp.engineState <= 3 ? kEngineStates[interp.engineState] : "?";
        std::printf("  interpolation: asked %s, mode %d, committed %d%s, available %s, active %s\n",
                    gInterpolation == 1 ? "on" : "off", interp.mode, interp.committedMode,
                    committed ? "" : " (the commit did not come within 20 s)", interp.available ? "yes" : "no",
                    interp.active ? "yes" : "no");
        std::printf("  over %.2f s: %ld pictures (%.2f /s), %ld synthetic; coverage %.3f; CPU %.2f cores\n",
                    spanSeconds, spanPictures, pictureRate, spanSynthetic, interp.coverage, spanCores);
        std::printf("  status: bypass code %d, generator code %d, \"%s\"%s%s%s\n", interp.bypassCode,
                    interp.workerCode, interp.status.c_str(), interp.why.empty() ? "" : " (why: \"",
                    interp.why.c_str(), interp.why.empty() ? "" : "\")");
        std::printf("  generator: engine %s, pairs made %llu, synthetic shown %llu, dropped %llu, forwarded without a "
                    "pair %llu, pairs missed %llu; scheduler ticks %llu (mean %.0f us, worst %.0f us), last tick "
                    "selected %llu and rejected %llu segments; calibration %s\n",
                    engine, static_cast<unsigned long long>(interp.generated),
                    static_cast<unsigned long long>(interp.shown), static_cast<unsigned long long>(interp.dropped),
                    static_cast<unsigned long long>(interp.bypassed), static_cast<unsigned long long>(interp.missed),
                    static_cast<unsigned long long>(interp.scheduler.ticks), interp.scheduler.tickUsEwma,
                    interp.scheduler.tickUsMax,
                    static_cast<unsigned long long>(interp.scheduler.lastSelectedSegments),
                    static_cast<unsigned long long>(interp.scheduler.lastRejectedSegments),
                    interp.calibration.c_str());
    }
    std::printf("  CPU: %.2f s (user %.2f, sys %.2f) over %.2f s wall\n", user + sys, user, sys, wall);
    // cpu stays last: the scripts read everything after "cpu=".
    std::printf("RESULT %s pictures_per_s=%.2f core_fps=%.2f synthetic=%ld coverage=%.3f bypass=%d generator=%d "
                "span_cores=%.2f first_picture_ms=%.1f dropped=%ld cpu=%.2f\n",
                name.c_str(), pictureRate, presentedRate, spanSynthetic, interp.coverage, interp.bypassCode,
                interp.workerCode, spanCores, firstPictureMs, f.dropped + static_cast<long>(lateDrops), user + sys);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 20.0;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--viewport") == 0 && i + 1 < argc)
            std::sscanf(argv[++i], "%dx%d", &gViewportW, &gViewportH);
        else if (std::strcmp(argv[i], "--thumbs") == 0) gThumbs = true;
        else if (std::strcmp(argv[i], "--interpolation") == 0 && i + 1 < argc) {
            const char* mode = argv[++i];
            if (std::strcmp(mode, "on") == 0) gInterpolation = 1;
            else if (std::strcmp(mode, "off") == 0) gInterpolation = 0;
            else {
                std::fprintf(stderr, "play_bench: --interpolation takes on or off, not \"%s\"\n", mode);
                return 2;
            }
        }
        else files.emplace_back(argv[i]);
    }
    if (files.empty()) {
        const std::string dir = BRIMLO_BENCH_FIXTURES_DEFAULT;
        files = {dir + "/h264_1080p30.mp4", dir + "/hevc_1080p24.mp4"};
    }
    setenv("BRIMLO_AUDIO_NULL", "1", 1);
    platform::AudioHardware::shared().forceNullOutput();
    platform::RunLoop loop;
    bool ok = true;
    for (const auto& file : files) ok = playOne(loop, file, seconds) && ok;
    // The renderer's GPU work may still run on the device thread: the graphics
    // stack's exit handlers must not tear the rasterizer down underneath it,
    // so the process ends here, as the player does, once the output is out.
    std::fflush(nullptr);
    std::_Exit(ok ? 0 : 1);
}

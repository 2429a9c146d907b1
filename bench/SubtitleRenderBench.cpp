// Subtitle rendering cost per frame at 1080p with a busy ASS script: eight
// styles, about twenty events on screen at once with positions, moves,
// fades, blur, karaoke and animated transforms, so every frame changes.
// Each iteration asks the subtitle renderer for the next frame's time (24
// fps), waits for its worker, and takes the texture: libass, compositing and
// the texture upload. Compare with Debian's ffmpeg rendering the same script
// with its subtitles filter: `--write-script FILE` writes it.
#include "output/QXSubtitleRenderer.hpp"

#include "platform/GpuDevice.hpp"
#include "platform/RunLoop.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

namespace {

std::string assTime(double s) {
    char b[32];
    const int c = static_cast<int>(s * 100 + 0.5);
    std::snprintf(b, sizeof b, "%d:%02d:%02d.%02d", c / 360000, c / 6000 % 60, c / 100 % 60, c % 100);
    return b;
}

std::string busyScript() {
    std::string s =
        "[Script Info]\nScriptType: v4.00+\nPlayResX: 1920\nPlayResY: 1080\n\n[V4+ Styles]\n"
        "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
        "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
        "MarginR, MarginV, Encoding\n";
    for (int i = 0; i < 8; ++i) {
        char line[320];
        std::snprintf(line, sizeof line,
                      "Style: S%d,DejaVu Sans,%d,&H00%02XFF%02X,&H0000FFFF,&H00000000,&H80000000,%d,%d,0,0,100,100,0,"
                      "0,1,%d,%d,%d,40,40,40,1\n",
                      i, 40 + 6 * i, 30 * i, 255 - 30 * i, i % 2, (i / 2) % 2, 2 + i % 3, i % 3, 1 + i % 9);
        s += line;
    }
    s += "\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
    for (int i = 0; i < 600; ++i) {
        const double start = i * 0.2, end = start + 4.0;
        const int x = 100 + (i * 137) % 1700, y = 80 + (i * 251) % 900;
        char text[400];
        std::snprintf(text, sizeof text,
                      "{\\move(%d,%d,%d,%d)\\fad(200,200)\\blur2\\t(0,4000,\\frz%d\\fscx130)}{\\k20}Ka{\\k20}ra{\\k30}o"
                      "{\\k25}ke {\\k40}line %d",
                      x, y, x + 200, y - 60, (i % 7) * 10 - 30, i);
        s += "Dialogue: " + std::to_string(i % 3) + "," + assTime(start) + "," + assTime(end) + ",S" +
             std::to_string(i % 8) + ",,0,0,0,," + text + "\n";
    }
    return s;
}

void BM_SubtitleFrame1080p(benchmark::State& state) {
    platform::RunLoop loop;
    auto device = platform::gpu::Device::shared();
    if (!device) {
        state.SkipWithError("no GPU device");
        return;
    }
    auto subs = qx::QXSubtitleRenderer::create(device, 1);
    std::optional<bool> loaded;
    subs->loadSubtitleText(busyScript(), [&](bool ok) { loaded = ok; });
    loop.runUntil([&] { return loaded.has_value(); }, std::chrono::seconds(30));
    if (!loaded.value_or(false)) {
        state.SkipWithError("script not loaded");
        return;
    }
    std::int64_t t = 10'000'000;
    std::int64_t shown = 0;
    for (auto _ : state) {
        t += 41'667;
        if (t > 110'000'000) t = 10'000'000;
        subs->forceNextSample();  // every frame rendered: the cost, not the throttle
        subs->textureForTime(t, 1920, 1080);
        subs->waitForWorkerForTesting();
        shown += subs->textureForTime(t, 1920, 1080) != nullptr;
    }
    state.counters["frames_with_ink"] = static_cast<double>(shown);
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SubtitleFrame1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--write-script") == 0) {
            std::ofstream(argv[i + 1]) << busyScript();
            return 0;
        }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}

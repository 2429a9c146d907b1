// The format dialog's association scan: the first state of its 26 boxes,
// asked of the desktop's associations in a scratch home that holds one
// mimeapps.list (a desktop's usual few dozen defaults, this player named for
// some of its types), with nothing stored so every unrecommended format is
// looked up. Beside it, one run of Debian's xdg-mime answering one type, the
// cost per type that reading the files ourselves saves.
#include "ui/DefaultPlayerDialogs.hpp"
#include "ui/XdgMimeAssociations.hpp"

#include "brimlo/testing/Fixtures.hpp"

#include <QProcess>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

constexpr const char* kSelf = "dev.brimloplayer.BrimloPlayer.desktop";

struct ScratchDesktop {
    ScratchDesktop() {
        const fs::path config = scratch.path() / "config", data = scratch.path() / "data",
                       system = scratch.path() / "system";
        for (const fs::path& dir : {config, data / "applications", system / "applications", scratch.path() / "xdg"})
            fs::create_directories(dir);
        ::setenv("HOME", scratch.path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (scratch.path() / "xdg").c_str(), 1);
        ::setenv("XDG_DATA_HOME", data.c_str(), 1);
        // The shared MIME database stays reachable: it gives the content types.
        ::setenv("XDG_DATA_DIRS", (system.string() + ":/usr/share").c_str(), 1);
        ::unsetenv("XDG_CURRENT_DESKTOP");
        std::ofstream list(config / "mimeapps.list");
        list << "[Default Applications]\n";
        for (const char* type : {"text/html", "x-scheme-handler/http", "x-scheme-handler/https", "application/pdf",
                                 "image/png", "image/jpeg", "image/gif", "image/webp", "text/plain", "inode/directory",
                                 "application/zip", "application/x-tar", "text/x-c++src", "text/markdown"})
            list << type << "=other.desktop;\n";
        for (const char* type : {"video/x-matroska", "video/webm", "video/mp4", "audio/flac", "audio/mpeg"})
            list << type << "=" << kSelf << ";\n";
        list << "\n[Added Associations]\nvideo/x-matroska=" << kSelf << ";other.desktop;\n";
    }
    brimlo::testing::ScratchDir scratch;
};

void BM_FormatDialogScan(benchmark::State& state) {
    ScratchDesktop desktop;
    const XdgMimeAssociations associations(kSelf);
    for (auto _ : state) {
        const std::vector<bool> boxes = default_player_dialogs::initialBoxStates(std::nullopt, associations);
        benchmark::DoNotOptimize(boxes);
    }
}
BENCHMARK(BM_FormatDialogScan)->Unit(benchmark::kMillisecond);

void BM_XdgMimeQueryOneType(benchmark::State& state) {
    ScratchDesktop desktop;
    for (auto _ : state) {
        QProcess process;
        process.start(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"),
                                                    QStringLiteral("video/x-matroska")});
        process.waitForFinished(10000);
        benchmark::DoNotOptimize(process.readAllStandardOutput());
    }
}
BENCHMARK(BM_XdgMimeQueryOneType)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

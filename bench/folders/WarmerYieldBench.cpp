// How the recent-volume warmer gives way to playback (whole program, own main).
//
//   warmer_yield_bench [--rounds N] [FILM.mkv]
//
//  1. Busy: with the playback I/O gate held busy (as a playing window holds
//     it), rounds of wakes and intent warms of 12 files by fresh warmers (no
//     rate limit in the way): the bytes the warmer read. Must be 0.
//  2. Read-ahead: a warm of a 64 MiB file whose pages were dropped; the gate
//     turns busy at the warmer's first read; the time from then until the
//     warm has stopped and how many 128 KiB reads started after it (at most
//     the one already running).
//  3. Speculative open: the engine's speculative warm of a real Matroska
//     file; the gate turns busy at the engine's first yield check; the time
//     until the engine has returned.
// Every read of the warmer runs at the idle I/O class.
#include "recents/RecentPlaysWarmer.hpp"
#include "support/PlaybackIOGate.hpp"

#include "BrimloPlayerZovudArod/QXVolumeWarmUp.hpp"
#include "platform/UserDefaults.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kChecksBeforeBusy = 8;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void writeFile(const fs::path& path, std::size_t bytes) {
    std::ofstream out(path, std::ios::binary);
    const std::string block(1 << 20, '\x5a');
    for (std::size_t left = bytes; left > 0;) {
        const std::size_t n = std::min(left, block.size());
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

void dropPages(const fs::path& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
}

struct Probe {
    std::mutex mutex;
    std::size_t reads = 0;
    std::uint64_t bytes = 0;
    Clock::time_point lastRead{};
};

std::shared_ptr<RecentPlaysWarmer> makeWarmer(PlaybackIOGate& gate, platform::UserDefaults& defaults, Probe& probe,
                                              std::function<void()> onRead = {}, bool plainReadAhead = false) {
    RecentPlaysWarmer::Dependencies deps;
    // The synthetic files are no container the engine opens: take the path of
    // containers it does not warm itself (head and tail read-ahead).
    if (plainReadAhead) deps.speculativeOpen = [](const char*, int (*)(void*), void*, double, double) -> std::int64_t { return -3; };
    deps.defaults = &defaults;
    deps.gate = &gate;
    deps.mayTouch = [](const std::string&) { return true; };
    deps.readObserver = [&probe, onRead](const std::string&, off_t, std::size_t bytes) {
        {
            std::lock_guard guard(probe.mutex);
            ++probe.reads;
            probe.bytes += bytes;
            probe.lastRead = Clock::now();
        }
        if (onRead) onRead();
    };
    return std::make_shared<RecentPlaysWarmer>(std::move(deps));
}

void settle(const std::shared_ptr<RecentPlaysWarmer>& warmer) {
    while (warmer->busyForTesting()) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 50;
    std::string film = std::string(BRIMLO_FIXTURES_DEFAULT) + "/h264_flac.mkv";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
        else film = argv[i];
    }
    char pattern[] = "/tmp/brimlo-warmer-bench-XXXXXX";
    const char* dirName = mkdtemp(pattern);
    if (!dirName) return 1;
    const fs::path dir = dirName;
    platform::UserDefaults defaults(dir / "defaults.json");

    std::vector<std::string> files;
    for (int i = 0; i < 12; ++i) {
        files.push_back((dir / ("recent" + std::to_string(i) + ".ts")).string());
        writeFile(files.back(), 2 << 20);
    }
    const fs::path big = dir / "big.ts";
    writeFile(big, 64 << 20);

    // 1. Busy gate.
    {
        PlaybackIOGate gate;
        gate.adjustBusyCount(+1);
        Probe probe;
        for (int r = 0; r < rounds; ++r) {
            auto warmer = makeWarmer(gate, defaults, probe);
            std::vector<RecentPlaysWarmer::WakeCandidate> candidates;
            for (const auto& f : files) candidates.push_back({f, 0.5});
            warmer->warmRecents(candidates);
            for (const auto& f : files) warmer->warmFile(f, false);
            settle(warmer);
        }
        std::printf("busy gate: %d rounds x 12 files (wake + intent): %zu reads, %llu bytes\n", rounds, probe.reads,
                    static_cast<unsigned long long>(probe.bytes));
    }

    // 2. Read-ahead yield.
    {
        std::vector<double> stopMs;
        std::size_t worstAfter = 0;
        for (int r = 0; r < rounds; ++r) {
            dropPages(big);
            PlaybackIOGate gate;
            Probe probe;
            std::atomic<bool> turned{false};
            std::atomic<std::size_t> readsAfter{0};
            Clock::time_point busyAt{};
            auto warmer = makeWarmer(gate, defaults, probe, [&] {
                if (turned.exchange(true)) {
                    ++readsAfter;
                    return;
                }
                busyAt = Clock::now();
                gate.adjustBusyCount(+1);  // playback starts while the first chunk is read
            }, true);
            warmer->warmFile(big.string(), false);
            settle(warmer);
            if (!turned) continue;
            stopMs.push_back(ms(Clock::now() - busyAt));
            worstAfter = std::max<std::size_t>(worstAfter, readsAfter);
        }
        std::sort(stopMs.begin(), stopMs.end());
        if (!stopMs.empty())
            std::printf("read-ahead: stopped %.2f ms median, %.2f ms worst after playback turned busy; "
                        "reads started after it: %zu at most (%zu runs)\n",
                        stopMs[stopMs.size() / 2], stopMs.back(), worstAfter, stopMs.size());
    }

    // 3. Speculative open yield.
    if (fs::exists(film)) {
        std::vector<double> stopMs;
        for (int r = 0; r < rounds; ++r) {
            dropPages(film);
            PlaybackIOGate gate;
            std::atomic<bool> turned{false};
            Clock::time_point busyAt{};
            struct Context {
                PlaybackIOGate* gate;
                std::atomic<bool>* turned;
                Clock::time_point* busyAt;
                RecentPlaysWarmer::SpecWarmYield yield;
                int checks = 0;
            };
            Probe probe;
            auto warmer = makeWarmer(gate, defaults, probe);
            Context ctx{&gate, &turned, &busyAt, {}};
            ctx.yield.warmer = warmer.get();
            ctx.yield.path = film;
            ctx.yield.volumeKey = RecentPlaysWarmer::volumeKeyOf(film).value_or("");
            const auto yieldFn = [](void* p) -> int {
                auto* c = static_cast<Context*>(p);
                // Playback starts once the engine is reading packets.
                if (++c->checks == kChecksBeforeBusy && !c->turned->exchange(true)) {
                    *c->busyAt = Clock::now();
                    c->gate->adjustBusyCount(+1);
                }
                return RecentPlaysWarmer::speculativeWarmYield(&c->yield);
            };
            QXSpeculativeOpenWarm(film.c_str(), yieldFn, &ctx, 0, RecentPlaysWarmer::kSpeculativeSpanSeconds);
            if (turned) stopMs.push_back(ms(Clock::now() - busyAt));
        }
        std::sort(stopMs.begin(), stopMs.end());
        if (stopMs.empty()) std::printf("speculative open: the file ended before %d checks\n", kChecksBeforeBusy);
        else std::printf("speculative open: returned %.2f ms median, %.2f ms worst after playback turned busy (%zu runs)\n",
                    stopMs[stopMs.size() / 2], stopMs.back(), stopMs.size());
    } else {
        std::printf("speculative open: %s not found, skipped\n", film.c_str());
    }

    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}

// qx_demux_driver [--analyze] [--read] [--abort-after-ms N] [--restore-head HEX] FILE
// Opens FILE the way the player core does and prints one line of results, so
// tests can run the demuxer under environment switches read once per process.
#include "DemuxDriver.hpp"

#include "platform/Clock.hpp"

extern "C" {
#include <libavutil/error.h>
}

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::vector<std::uint8_t> parseHex(const char* hex) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
        const char pair[3] = {hex[i], hex[i + 1], 0};
        bytes.push_back(static_cast<std::uint8_t>(std::strtoul(pair, nullptr, 16)));
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    bool analyze = false, read = false;
    long abortAfterMs = -1;
    std::vector<std::uint8_t> head;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--analyze") analyze = true;
        else if (a == "--read") read = true;
        else if (a == "--abort-after-ms" && i + 1 < argc) abortAfterMs = std::atol(argv[++i]);
        else if (a == "--restore-head" && i + 1 < argc) head = parseHex(argv[++i]);
        else path = argv[i];
    }
    if (!path) {
        std::fprintf(stderr, "usage: qx_demux_driver [--analyze] [--read] [--abort-after-ms N] [--restore-head HEX] FILE\n");
        return 2;
    }

    qxtest::DemuxDriver driver;
    if (!head.empty()) {
        // A stand-in repair: puts the given bytes back at the start of the file.
        driver.demuxer().addOpenRecoveryPlanner(
            [head](const std::string&, const qxresil::PatchList&, const qx::PositionalReader&, std::int64_t) {
                qxresil::RecoveryPlan plan;
                plan.patches.push_back(qxresil::Patch{0, head});
                plan.kind = "restore-head";
                plan.evidence = "test";
                return plan;
            });
    }
    std::thread aborter;
    if (abortAfterMs >= 0) {
        aborter = std::thread([&driver, abortAfterMs] {
            std::this_thread::sleep_for(std::chrono::milliseconds(abortAfterMs));
            driver.abort();
        });
    }
    const std::int64_t t0 = platform::clock::uptimeMicros();
    const qxtest::OpenOutcome o = driver.open(path, analyze);
    int slotKB = 0, worker = 0;
    if (auto io = driver.demuxer().currentLocalIO()) {
        slotKB = io->slotCapacity() / 1024;
        worker = io->workerMode() ? 1 : 0;
    }
    qxtest::ReadOutcome r;
    if (read && o.result == 0) r = driver.readAll();
    const std::int64_t elapsedMs = (platform::clock::uptimeMicros() - t0) / 1000;
    if (aborter.joinable()) aborter.join();
    driver.close();
    std::printf("open=%d exit=%d format=%s hint=%d diagnosis=%s zeroHeadSkipped=%d events=%zu packets=%lld slotKB=%d worker=%d elapsedMs=%lld\n",
                o.result, o.result == AVERROR_EXIT ? 1 : 0, o.formatName.empty() ? "-" : o.formatName.c_str(), o.hint,
                o.diagnosis.empty() ? "-" : o.diagnosis.c_str(), o.zeroHeadSkipped ? 1 : 0, o.events.size(),
                static_cast<long long>(r.packets), slotKB, worker, static_cast<long long>(elapsedMs));
    return 0;
}

// qx_demux_driver [--analyze] [--read] [--abort-after-ms N] [--restore-head HEX] [--patch-check] FILE
// Opens FILE the way the player core does and prints one line of results, so
// tests can run the demuxer under environment switches read once per process.
#include "DemuxDriver.hpp"

#include "platform/Clock.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include <chrono>
#include <fstream>
#include <iterator>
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
    bool analyze = false, read = false, patchCheck = false;
    long abortAfterMs = -1;
    std::vector<std::uint8_t> head;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--analyze") analyze = true;
        else if (a == "--read") read = true;
        else if (a == "--patch-check") patchCheck = true;
        else if (a == "--abort-after-ms" && i + 1 < argc) abortAfterMs = std::atol(argv[++i]);
        else if (a == "--restore-head" && i + 1 < argc) head = parseHex(argv[++i]);
        else path = argv[i];
    }
    if (!path) {
        std::fprintf(stderr, "usage: qx_demux_driver [--analyze] [--read] [--abort-after-ms N] [--restore-head HEX] [--patch-check] FILE\n");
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
    // Tries a read-time install and a reopen in place over the first bytes,
    // then reads every byte through the format context's I/O and compares it
    // with the file as stored (-1: not tried).
    int installed = -1, reopened = -1, asStored = -1;
    if (patchCheck && o.result == 0) {
        auto& d = driver.demuxer();
        const qxresil::PatchList patches{qxresil::Patch{0, {0xFF, 0xFF, 0xFF, 0xFF}}};
        installed = d.installPatches(patches, true) ? 1 : 0;
        reopened = d.reopenInPlace(patches, false, "check", false, true) ? 1 : 0;
        std::ifstream in(path, std::ios::binary);
        const std::vector<char> stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        AVIOContext* pb = d.formatContext()->pb;
        std::vector<char> seen(stored.size() + 1);
        asStored = 0;
        if (avio_seek(pb, 0, SEEK_SET) == 0) {
            const int n = avio_read(pb, reinterpret_cast<unsigned char*>(seen.data()), static_cast<int>(seen.size()));
            asStored = n == static_cast<int>(stored.size()) && std::equal(stored.begin(), stored.end(), seen.begin());
        }
    }
    qxtest::ReadOutcome r;
    if (read && o.result == 0) r = driver.readAll();
    const std::int64_t elapsedMs = (platform::clock::uptimeMicros() - t0) / 1000;
    if (aborter.joinable()) aborter.join();
    driver.close();
    std::printf("open=%d exit=%d format=%s hint=%d diagnosis=%s zeroHeadSkipped=%d events=%zu packets=%lld slotKB=%d worker=%d elapsedMs=%lld installed=%d reopened=%d asStored=%d\n",
                o.result, o.result == AVERROR_EXIT ? 1 : 0, o.formatName.empty() ? "-" : o.formatName.c_str(), o.hint,
                o.diagnosis.empty() ? "-" : o.diagnosis.c_str(), o.zeroHeadSkipped ? 1 : 0, o.events.size(),
                static_cast<long long>(r.packets), slotKB, worker, static_cast<long long>(elapsedMs), installed, reopened, asStored);
    return 0;
}

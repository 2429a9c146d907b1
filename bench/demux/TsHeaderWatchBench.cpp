// The cost of the transport stream lanes' read-time checks on a clean 1080p
// transport stream: the clip read packet by packet through the demuxer's
// read path, where the headers and the ADTS audio of every packet delivered
// are judged as they pass and the video PES headers of every stretch read
// past are checked (the 300 ms hold after the open moved out of the way by
// the engine's test clock), beside the same read path with the ADTS lane
// switched off, with the PES header lane switched off, with no container
// repairs at all, and plain libavformat
// reading the same file in the same run; the checks find nothing on a clean
// file, so the differences are their cost. Only the reads are timed: each
// open (for the demuxer, with its open-time checks) is reported as open_ms. Then one revalidation of a header plan deep in the clip (one
// PUSI bit cleared): the window it reads (at most 4 MiB) and its time (at
// most 250 ms). Media: cmake --build build --target fixtures-bench, then
// build/bench/ts_header_watch_bench.
#include "DrainPackets.hpp"

#include "demux/Demuxer.hpp"
#include "platform/Clock.hpp"
#include "repair/ContainerRepairs.hpp"
#include "repair/TsPsiWalker.hpp"
#include "repair/TsRevalidation.hpp"
#include "repair/TsTransportHeaderRepair.hpp"

#include "brimlo/testing/BytesReader.hpp"
#include "brimlo/testing/Fixtures.hpp"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

std::string media(const char* name) {
    const char* dir = std::getenv("BRIMLO_BENCH_FIXTURES");
    return std::string(dir ? dir : BRIMLO_BENCH_FIXTURES_DEFAULT) + "/" + name;
}

const std::string& clip() {
    static const std::string path = media("h264_1080p.ts");
    return path;
}

std::int64_t steadyMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The engine's clock, a second ahead once asked: the hold after an open is over at once.
std::atomic<std::int64_t> clockLead{0};

enum class Repairs { all, adtsOff, pesOff, none };

// The open (with its checks) and the close are not timed: the figure is the
// read alone; the open's mean goes to the counter open_ms.
void ReadPath(benchmark::State& state, Repairs repairs) {
    if (!std::filesystem::exists(clip())) {
        state.SkipWithError("missing media: build the fixtures-bench target");
        return;
    }
    static const std::shared_ptr<const qx::RecoveryRegistry> installed = [] {
        qxresil::installContainerRepairs();
        return qx::recoveryRegistry();
    }();
    qx::RecoveryRegistry registry;
    if (repairs != Repairs::none) registry = *installed;
    if (repairs == Repairs::adtsOff) {
        registry.tryTsAdtsReopen = {};
        registry.attemptTsAdtsRecovery = {};
    }
    if (repairs == Repairs::pesOff) {
        registry.tryTsPesHeaderReopen = {};
        registry.attemptTsPesHeaderRecovery = {};
    }
    qx::installRecoveryRegistry(registry);
    platform::clock::setUptimeOverrideForTesting([] { return steadyMicros() + clockLead.load(); });
    qx::Demuxer demuxer;
    AVPacket* pkt = av_packet_alloc();
    std::int64_t packets = 0, openMicros = 0;
    for (auto _ : state) {
        state.PauseTiming();
        clockLead = 0;
        const std::int64_t opening = steadyMicros();
        if (demuxer.open(clip(), false) != 0) {
            state.SkipWithError("open failed");
            break;
        }
        openMicros += steadyMicros() - opening;
        if (repairs != Repairs::none) clockLead = 1000000;
        state.ResumeTiming();
        while (demuxer.readPacket(pkt) == 1) {
            ++packets;
            av_packet_unref(pkt);
        }
        state.PauseTiming();
        if (repairs != Repairs::none && static_cast<qx::RecoveryHost&>(demuxer).tsLaneState().hdrCheckedTo < (1 << 20))
            state.SkipWithError("the read-time checks did not run");
        if (repairs == Repairs::all && static_cast<qx::RecoveryHost&>(demuxer).tsLaneState().adtsCheckedTo < (1 << 20))
            state.SkipWithError("the ADTS checks did not run");
        if (repairs == Repairs::all && static_cast<qx::RecoveryHost&>(demuxer).tsLaneState().pesCheckedTo < (1 << 20))
            state.SkipWithError("the PES header checks did not run");
        demuxer.close();
        state.ResumeTiming();
    }
    av_packet_free(&pkt);
    platform::clock::setUptimeOverrideForTesting({});
    state.SetItemsProcessed(packets);
    if (state.iterations() > 0)
        state.counters["open_ms"] = static_cast<double>(openMicros) / 1000.0 / static_cast<double>(state.iterations());
}

// The same read by libavformat alone (no stream analysis, as the demuxer
// opens here), its open untimed.
void PlainLibavformat(benchmark::State& state) {
    if (!std::filesystem::exists(clip())) {
        state.SkipWithError("missing media: build the fixtures-bench target");
        return;
    }
    std::int64_t packets = 0;
    for (auto _ : state) {
        state.PauseTiming();
        AVFormatContext* ctx = nullptr;
        if (avformat_open_input(&ctx, clip().c_str(), nullptr, nullptr) != 0) {
            state.SkipWithError("open failed");
            break;
        }
        state.ResumeTiming();
        packets += drainPackets(ctx);
        state.PauseTiming();
        avformat_close_input(&ctx);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(packets);
}

void Revalidation(benchmark::State& state) {
    if (!std::filesystem::exists(clip())) {
        state.SkipWithError("missing media: build the fixtures-bench target");
        return;
    }
    std::vector<std::uint8_t> bytes = brimlo::testing::readFile(clip());
    const auto size = static_cast<std::int64_t>(bytes.size());
    const qxresil::TsPsiMap map =
        qxresil::tsScanPsi(brimlo::testing::readerOver(bytes), size, size, nullptr, nullptr, false);
    if (!map.pmtValid || map.geometry.packetSize != 188) {
        state.SkipWithError("the clip's tables were refused");
        return;
    }
    // The first video PES start past the middle loses its PUSI bit.
    const std::int32_t video = map.videoPids.begin()->first;
    const std::uint8_t type = map.videoPids.begin()->second;
    std::int64_t damaged = -1;
    for (std::int64_t at = size / 2 / 188 * 188; at + 188 <= size && damaged < 0; at += 188) {
        std::uint8_t* p = bytes.data() + at;
        if ((((p[1] & 0x1F) << 8) | p[2]) == video && (p[1] & 0x40) && (p[3] & 0x30) == 0x10 &&
            qxresil::tsVideoPesStartAt(p, 4, type)) {
            p[1] &= 0xBF;
            damaged = at;
        }
    }
    if (damaged < 0) {
        state.SkipWithError("no video PES start past the middle");
        return;
    }
    qxresil::RecoveryPlan plan;
    plan.kind = "ts-hdr";
    plan.patches.push_back(
        {damaged + 1, {static_cast<std::uint8_t>(bytes[static_cast<std::size_t>(damaged + 1)] | 0x40)}});
    const std::int64_t examinedEnd = damaged + (1 << 20) / 188 * 188;
    double windowBytes = 0, micros = 0;
    for (auto _ : state) {
        int budget = 0;
        const std::int64_t start = steadyMicros();
        qxresil::TsRevalidation r = qxresil::tsRevalidateTsPlan(
            brimlo::testing::readerOver(bytes), size, [] { return true; }, [] { return false; }, map, plan,
            qxresil::TsRecoveryLane::transportHeader, examinedEnd, -1, budget, &steadyMicros);
        if (r.empty() || !qxresil::tsPriorBytesHold(r)) {
            state.SkipWithError("the plan was not derived again");
            return;
        }
        micros = static_cast<double>(steadyMicros() - start);
        windowBytes = static_cast<double>(r.transaction->bytesUsed);
    }
    state.counters["window_MiB"] = windowBytes / (1 << 20);
    state.counters["last_ms"] = micros / 1000.0;
}

}  // namespace

BENCHMARK_CAPTURE(ReadPath, WithChecks, Repairs::all)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(ReadPath, AdtsOff, Repairs::adtsOff)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(ReadPath, PesOff, Repairs::pesOff)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(ReadPath, NoRepairs, Repairs::none)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PlainLibavformat)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Revalidation)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();

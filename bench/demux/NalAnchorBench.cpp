// The NAL anchor search on its worst input: a window in which every third
// offset starts a chain that closes at the end. Each offset's reachability of
// the end is judged once, so the time per byte stays flat as the window grows
// (a walk from every offset would make it grow with the window).
#include "io/NalChainChecks.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

void BM_NalAnchorSearchFullWindow(benchmark::State& state) {
    std::vector<std::uint8_t> buf{0x00};  // a zero length: no unit starts here
    while (buf.size() < static_cast<std::size_t>(state.range(0))) buf.insert(buf.end(), {0x02, 0x41, 0x40});
    for (auto _ : state) {
        bool picture = false;
        benchmark::DoNotOptimize(qx::scanNalChainAnchors(buf.data(), buf.size(), 0, 1, false, false, &picture));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(buf.size()));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_NalAnchorSearchFullWindow)->RangeMultiplier(4)->Range(4096, 262144)->Complexity(benchmark::oN);

// The everyday case: an intact 64 KiB sample behind a broken length field.
void BM_NalChainCheckBrokenSample(benchmark::State& state) {
    std::vector<std::uint8_t> buf{0x7F, 0xFF, 0xFF, 0xFF, 0x06, 0x02, 0x03};
    const std::uint8_t idr[] = {0x65, 0x88, 0x84, 0x21, 0x43, 0x10};
    while (buf.size() < 65536) {
        const std::uint32_t n = 1000;
        buf.insert(buf.end(), {0, 0, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
        buf.insert(buf.end(), idr, idr + sizeof idr);
        buf.insert(buf.end(), n - sizeof idr, 0x5A);
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(qx::checkNalLengthChain(buf.data(), buf.size(), 4, false));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(buf.size()));
}
BENCHMARK(BM_NalChainCheckBrokenSample);

}  // namespace

BENCHMARK_MAIN();

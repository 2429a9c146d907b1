// The Ogg page CRC repair on its costliest everyday input: a stream of full
// pages (255 lacing values of 255 bytes) one of which has a flipped payload
// bit, so the planner checks every page and runs the syndrome scan over the
// damaged one. The scan is linear in the page, so the time per byte stays
// flat as the stream grows; a stretch measured by the next page (up to 1 MiB)
// costs the same per byte.
#include "repair/OggCrcRepair.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

void appendPage(Bytes& out, std::uint32_t sequence) {
    const std::size_t at = out.size();
    const std::uint8_t head[27] = {'O', 'g', 'g', 'S', 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,
                                   static_cast<std::uint8_t>(sequence), static_cast<std::uint8_t>(sequence >> 8),
                                   0, 0, 0, 0, 0, 0, 255};
    out.insert(out.end(), head, head + sizeof head);
    out.insert(out.end(), 255, 255);
    for (std::size_t i = 0; i < 255 * 255; ++i) out.push_back(static_cast<std::uint8_t>(i * 31 + sequence));
    const std::uint32_t crc = qxresil::oggPageChecksum(out.data() + at, out.size() - at);
    for (int i = 0; i < 4; ++i) out[at + 22 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
}

void BM_OggCrcPlanOneDamagedPage(benchmark::State& state) {
    Bytes file;
    const auto pages = static_cast<std::uint32_t>(state.range(0));
    for (std::uint32_t i = 0; i < pages; ++i) appendPage(file, i);
    file[file.size() / 2] ^= 0x10;
    const qx::PositionalReader reader = [&file](std::int64_t offset, std::uint8_t* buffer, std::uint64_t length) {
        if (offset < 0 || static_cast<std::uint64_t>(offset) >= file.size()) return std::int64_t{0};
        const std::uint64_t n = std::min<std::uint64_t>(length, file.size() - static_cast<std::uint64_t>(offset));
        std::memcpy(buffer, file.data() + offset, n);
        return static_cast<std::int64_t>(n);
    };
    const auto size = static_cast<std::int64_t>(file.size());
    for (auto _ : state) {
        const qxresil::RecoveryPlan plan = qxresil::planOggCrc(reader, size, 0, size, nullptr);
        if (plan.patches.size() != 1) state.SkipWithError("the damaged bit was not planned back");
        benchmark::DoNotOptimize(plan.patches.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_OggCrcPlanOneDamagedPage)->RangeMultiplier(4)->Range(4, 256)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();

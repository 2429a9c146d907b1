// The Matroska FLAC lacing repair's worst read-time scan: an 8 MiB window of
// damaged laced blocks of large FLAC frames (65,536 samples, about 64 KiB
// each), EBML-laced, every block with a damaged frame CRC that no lacing bit
// explains, so each block's trials all run. Once as one 8 MiB block, once as
// eight blocks of about 1 MiB; each with the trials bounded (the shipped
// limits: no trials above 1 MiB, 32 MiB of trial CRC per walk) and with the
// bounds lifted (every payload up to 8 MiB tried, no budget), the cost the
// demux thread bore before the bounds. Bytes processed: the window.
#include "repair/MkvFlacLacing.hpp"

#include "MkvFlacFile.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using qxtest::Bytes;

constexpr int kFrameSamples = 65536;

qxtest::MkvFlacFile damagedWindow(int blocks, int framesPerBlock) {
    std::vector<qxtest::FlacBlock> laced;
    std::uint64_t number = 0;
    for (int b = 0; b < blocks; ++b) {
        qxtest::FlacBlock block{qxtest::Lacing::Ebml, {}};
        for (int f = 0; f < framesPerBlock; ++f, ++number)
            block.frames.push_back(qxtest::syntheticFlacFrame(number, false, kFrameSamples, static_cast<std::uint8_t>(number)));
        // The last frame's last sample: its CRC-16 no longer closes.
        block.frames.back()[block.frames.back().size() - 3] ^= 0x01;
        laced.push_back(std::move(block));
    }
    return qxtest::writeMkvFlac(qxtest::syntheticStreamInfo(kFrameSamples), laced, 1, kFrameSamples, 48000);
}

void BM_MkvFlacLacingReadScan(benchmark::State& state) {
    const int blocks = static_cast<int>(state.range(0));
    const bool bounded = state.range(1) != 0;
    const qxtest::MkvFlacFile file = damagedWindow(blocks, 120 / blocks);
    const Bytes& bytes = file.bytes;
    const qx::PositionalReader reader = [&bytes](std::int64_t offset, std::uint8_t* buffer, std::uint64_t length) {
        if (offset < 0 || static_cast<std::uint64_t>(offset) >= bytes.size()) return std::int64_t{0};
        const std::uint64_t n = std::min<std::uint64_t>(length, bytes.size() - static_cast<std::uint64_t>(offset));
        std::memcpy(buffer, bytes.data() + offset, n);
        return static_cast<std::int64_t>(n);
    };
    const qxresil::FlacTrialBounds bounds =
        bounded ? qxresil::FlacTrialBounds{}
                : qxresil::FlacTrialBounds{qxresil::kFlacLacingMaxPayload, std::numeric_limits<std::int64_t>::max()};
    const auto size = static_cast<std::int64_t>(bytes.size());
    for (auto _ : state) {
        qxresil::FlacLacingStats stats;
        const qxresil::RecoveryPlan plan = qxresil::planMkvFlacLacing(reader, size, file.firstCluster, qxresil::kMkvFlacReadSpan,
                                                                      {1}, qxresil::kMkvFlacReadBlocks, nullptr, stats, bounds);
        if (!plan.patches.empty() || stats.undecidedBlocks != blocks) state.SkipWithError("a damaged block was not undecided");
        benchmark::DoNotOptimize(stats.checkedBlocks);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
    state.SetLabel(bounded ? "bounded" : "unbounded");
}
BENCHMARK(BM_MkvFlacLacingReadScan)
    ->ArgNames({"blocks", "bounded"})
    ->ArgsProduct({{1, 8}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

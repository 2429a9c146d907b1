// The Matroska region repair on its costliest input: a cluster of 62.5 MiB
// with a CRC-32 (1,000 blocks of 64 KiB) one of whose block size fields has a
// flipped bit, so the planner reads the cluster, computes its CRC once and
// judges the 28 single-bit changes of that size field. Each candidate's CRC
// is judged in constant time (the CRC is linear); the reference benchmark
// shows what recomputing the CRC over the payload for every candidate cost.
//
// And the legality of skipped bytes over a Matroska gap of blocks of a track
// not played: the reads and bytes read per judgement (element heads only,
// never block payloads).
#include "repair/MkvHeaderCrc.hpp"
#include "repair/MkvRegionRepair.hpp"
#include "repair/SkippedGapLegality.hpp"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kBlockFrame = 64 << 10;
// 1,000 blocks: a 62.5 MiB cluster, near the 64 MiB the planner's searches reach.
constexpr int kBlocks = 1000;

void put(Bytes& out, std::initializer_list<std::uint8_t> bytes) { out.insert(out.end(), bytes); }

void putSize(Bytes& out, std::uint64_t value, int length) {
    for (int i = length - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>((value >> (8 * i)) | (i == length - 1 ? 0x80 >> (length - 1) : 0)));
}

// EBML header, a Segment of unknown size and Tracks with tracks 1 (video) and 2 (audio).
Bytes fileHead() {
    Bytes out;
    put(out, {0x1A, 0x45, 0xDF, 0xA3, 0x8B, 0x42, 0x82, 0x88, 'm', 'a', 't', 'r', 'o', 's', 'k', 'a'});
    put(out, {0x18, 0x53, 0x80, 0x67, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    put(out, {0x16, 0x54, 0xAE, 0x6B, 0x9E});
    put(out, {0xAE, 0x8D, 0xD7, 0x81, 0x01, 0x83, 0x81, 0x01, 0x86, 0x85, 'V', '_', 'V', 'P', '9'});
    put(out, {0xAE, 0x8D, 0xD7, 0x81, 0x02, 0x83, 0x81, 0x02, 0x86, 0x85, 'A', '_', 'O', 'P', 'U'});
    return out;
}

Bytes simpleBlock(unsigned track) {
    Bytes out = {0xA3};
    putSize(out, kBlockFrame + 4, 4);
    put(out, {static_cast<std::uint8_t>(0x80 | track), 0, 0, 0x80});
    out.resize(out.size() + kBlockFrame, 0x5A);
    return out;
}

struct ClusterFile {
    Bytes bytes;
    std::int64_t damagedSizeByte = 0;
    std::int64_t payload = 0;  // the cluster's payload offset
};

// One 62.5 MiB cluster with a CRC-32, a second small cluster after it; the
// last byte of the 512th block's size field has its lowest bit flipped.
ClusterFile clusterFile() {
    ClusterFile f;
    f.bytes = fileHead();
    Bytes body = {0xE7, 0x81, 0x00};
    std::int64_t damaged = 0;
    for (int i = 0; i < kBlocks; ++i) {
        if (i == kBlocks / 2) damaged = static_cast<std::int64_t>(body.size()) + 4;
        const Bytes block = simpleBlock(1 + i % 2);
        body.insert(body.end(), block.begin(), block.end());
    }
    const auto crc = static_cast<std::uint32_t>(crc32_z(0L, body.data(), body.size()));
    put(f.bytes, {0x1F, 0x43, 0xB6, 0x75});
    putSize(f.bytes, body.size() + 6, 8);
    f.payload = static_cast<std::int64_t>(f.bytes.size());
    put(f.bytes, {0xBF, 0x84, static_cast<std::uint8_t>(crc), static_cast<std::uint8_t>(crc >> 8),
                  static_cast<std::uint8_t>(crc >> 16), static_cast<std::uint8_t>(crc >> 24)});
    f.damagedSizeByte = static_cast<std::int64_t>(f.bytes.size()) + damaged;
    f.bytes.insert(f.bytes.end(), body.begin(), body.end());
    put(f.bytes, {0x1F, 0x43, 0xB6, 0x75, 0x88, 0xE7, 0x81, 0x01, 0xEC, 0x83, 0, 0, 0});
    f.bytes[static_cast<std::size_t>(f.damagedSizeByte)] ^= 0x01;
    return f;
}

qx::PositionalReader readerOver(const Bytes& file, std::int64_t* reads = nullptr, std::int64_t* bytes = nullptr) {
    return [&file, reads, bytes](std::int64_t offset, std::uint8_t* buffer, std::uint64_t length) {
        if (reads) ++*reads;
        if (offset < 0 || static_cast<std::uint64_t>(offset) >= file.size()) return std::int64_t{0};
        const std::uint64_t n = std::min<std::uint64_t>(length, file.size() - static_cast<std::uint64_t>(offset));
        std::memcpy(buffer, file.data() + offset, n);
        if (bytes) *bytes += static_cast<std::int64_t>(n);
        return static_cast<std::int64_t>(n);
    };
}

void BM_MkvRegionPlanLargeCluster(benchmark::State& state) {
    const ClusterFile f = clusterFile();
    const auto size = static_cast<std::int64_t>(f.bytes.size());
    const qx::PositionalReader reader = readerOver(f.bytes);
    const qx::RegionQuery query;
    for (auto _ : state) {
        const qxresil::RecoveryPlan plan =
            qxresil::planMkvRegion(reader, size, size - 8, size - 4, query, nullptr, nullptr);
        if (plan.patches.size() != 1 || plan.patches[0].offset != f.damagedSizeByte - 3)
            state.SkipWithError("the flipped size bit was not planned back");
        benchmark::DoNotOptimize(plan.patches.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (size - f.payload));
}
BENCHMARK(BM_MkvRegionPlanLargeCluster)->Unit(benchmark::kMillisecond);

// The former way of judging the same candidates: the CRC-32 recomputed over
// the payload copy for each of the 28 value bits of the 4-byte size field.
void BM_MkvRegionCrcPerCandidateReference(benchmark::State& state) {
    ClusterFile f = clusterFile();
    const auto from = static_cast<std::size_t>(f.payload + 6);
    const auto byte = static_cast<std::size_t>(f.damagedSizeByte);
    for (auto _ : state) {
        std::uint32_t found = 0;
        for (int m = 0; m < 28; ++m) {
            const std::size_t at = byte - static_cast<std::size_t>(m / 8);
            const auto mask = static_cast<std::uint8_t>(1u << (m % 8));
            f.bytes[at] ^= mask;
            found ^= static_cast<std::uint32_t>(crc32_z(0L, f.bytes.data() + from, f.bytes.size() - from));
            f.bytes[at] ^= mask;
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 28 *
                            static_cast<std::int64_t>(f.bytes.size() - from));
}
BENCHMARK(BM_MkvRegionCrcPerCandidateReference)->Unit(benchmark::kMillisecond);

// What judging one candidate against the CRC costs now: the change a bit
// flip makes to the CRC of the 62.5 MiB that follow it, in constant time
// (the reference above pays a whole CRC pass per candidate).
void BM_MkvRegionCandidateCrcCheck(benchmark::State& state) {
    std::uint32_t found = 0;
    std::uint64_t trailing = 65545000;
    for (auto _ : state) {
        found ^= qxresil::crc32FlipSyndrome(0x01, trailing);
        trailing ^= 1;
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_MkvRegionCandidateCrcCheck);

// A gap of `range(0)` blocks of the audio track not played, then the head of
// the next video block.
void BM_MkvLegalGapReads(benchmark::State& state) {
    Bytes file = fileHead();
    const auto start = static_cast<std::int64_t>(file.size());
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        const Bytes block = simpleBlock(2);
        file.insert(file.end(), block.begin(), block.end());
    }
    const Bytes next = simpleBlock(1);
    const auto end = static_cast<std::int64_t>(file.size()) + 5;
    file.insert(file.end(), next.begin(), next.end());
    std::int64_t reads = 0, bytes = 0;
    const qx::PositionalReader reader = readerOver(file, &reads, &bytes);
    qx::MkvTrackCache cache;
    qx::GapQuery query{false, "va", {false, true}, &cache};
    const auto size = static_cast<std::int64_t>(file.size());
    if (!qxresil::isLegalSkippedGap(reader, size, start, end, query, nullptr)) state.SkipWithError("gap not legal");
    reads = bytes = 0;
    for (auto _ : state) benchmark::DoNotOptimize(qxresil::isLegalSkippedGap(reader, size, start, end, query, nullptr));
    const auto n = static_cast<double>(state.iterations());
    state.counters["reads"] = static_cast<double>(reads) / n;
    state.counters["bytesRead"] = static_cast<double>(bytes) / n;
    state.counters["gapBytes"] = static_cast<double>(end - start);
}
BENCHMARK(BM_MkvLegalGapReads)->Arg(4)->Arg(64);

}  // namespace

BENCHMARK_MAIN();

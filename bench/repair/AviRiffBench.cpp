// What every open of an AVI pays for the index check: the RIFF walk and the
// idx1 sampling (32 samples, early mode selection) of a 1 GiB AVI, a sparse
// file of 102,400 chunks of 10 KiB with a 1.6 MB idx1 at its end. Beside it,
// the whole-chain chunk-size planner on the same file (every chunk header of
// "movi" and the whole idx1), which runs only when a sample disagreed. The
// counters give the reads and bytes read per run.
#include "repair/AviRepairs.hpp"
#include "repair/AviRiff.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kChunks = 102400;
// Taking off the 8-byte chunk header makes each chunk exactly 10,240 bytes on disk. The size is
// even, so RIFF needs no padding byte and chunk i starts at a plain multiple.
constexpr std::uint32_t kChunkData = 10 * 1024 - 8;

// Stores byte by byte, so neither the host's byte order nor the alignment of p matters: 10,232
// (0x27F8) becomes F8 27 00 00.
void putLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Writes the sparse AVI once; its path.
const std::string& sparseAvi() {
    // Built on the first call only, and the outcome is kept: after a failure every later call
    // returns the same empty path, which runOverSparseAvi reports as an error.
    static const std::string path = [] {
        const std::string p = std::string(P_tmpdir) + "/brimlo-avi-riff-bench-" + std::to_string(getpid()) + ".avi";
        const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return std::string();
        const std::int64_t movi = 12 + 12;  // after the RIFF header and a hdrl list holding its type only
        // The list size counts the 4-byte "movi" type plus all chunks, 1,048,576,004 bytes, but
        // not the list's own 8-byte header. That header is added separately when idx1 is placed,
        // at 1,048,576,036.
        const std::int64_t moviData = 4 + std::int64_t{kChunks} * (8 + kChunkData);
        const std::int64_t idx1 = movi + 8 + moviData;
        const std::int64_t end = idx1 + 8 + std::int64_t{kChunks} * 16;
        std::vector<std::uint8_t> head(static_cast<std::size_t>(movi + 12));
        std::memcpy(head.data(), "RIFF", 4);
        putLe32(head.data() + 4, static_cast<std::uint32_t>(end - 8));
        std::memcpy(head.data() + 8, "AVI LIST", 8);
        putLe32(head.data() + 16, 4);
        // Writes two neighbouring fields at once: the type of the first list, and at offset 24 the
        // tag that opens the movi list.
        std::memcpy(head.data() + 20, "hdrlLIST", 8);
        putLe32(head.data() + movi + 4, static_cast<std::uint32_t>(moviData));
        std::memcpy(head.data() + movi + 8, "movi", 4);
        bool ok = ::pwrite(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size());
        std::vector<std::uint8_t> index(8 + std::size_t{kChunks} * 16);
        std::memcpy(index.data(), "idx1", 4);
        putLe32(index.data() + 4, kChunks * 16);
        // Only the 8-byte headers are written. The data between them stays as holes that read as
        // zeros, which keeps the file small on disk while its offsets are those of a full one.
        for (std::uint32_t i = 0; i < kChunks && ok; ++i) {
            const std::int64_t at = movi + 12 + std::int64_t{i} * (8 + kChunkData);
            std::uint8_t h[8];
            std::memcpy(h, i % 2 ? "01wb" : "00dc", 4);
            putLe32(h + 4, kChunkData);
            ok = ::pwrite(fd, h, 8, at) == 8;
            std::uint8_t* e = index.data() + 8 + std::size_t{i} * 16;
            std::memcpy(e, h, 4);
            putLe32(e + 4, 0x10);
            // Offsets count from the "movi" type word, not from the start of the file: the first
            // chunk is at 36, so its entry holds 36 - 24 - 8 = 4, and the second holds 10,244. The
            // sampling benchmark expects this relative form.
            putLe32(e + 8, static_cast<std::uint32_t>(at - movi - 8));
            putLe32(e + 12, kChunkData);
        }
        ok = ok && ::pwrite(fd, index.data(), index.size(), idx1) == static_cast<ssize_t>(index.size());
        ::close(fd);
        if (!ok) {
            ::unlink(p.c_str());
            return std::string();
        }
        std::atexit([] { ::unlink(sparseAvi().c_str()); });
        return p;
    }();
    return path;
}

// Counts what the code under test asks of the file. The function from reader() captures this
// object's address, so the object must stay in place and outlive it. A call counts as a read even
// if it fails; bytes grow only by what was delivered.
struct CountingReader {
    int fd = -1;
    std::int64_t reads = 0;
    std::int64_t bytes = 0;
    qx::PositionalReader reader() {
        return [this](std::int64_t offset, std::uint8_t* buffer, std::uint64_t length) -> std::int64_t {
            ++reads;
            const ssize_t n = ::pread(fd, buffer, length, offset);
            if (n > 0) bytes += n;
            // Failure is returned as a negative errno, so it stays distinct from 0, the end of the
            // file.
            return n < 0 ? -errno : n;
        };
    }
};

// Shared frame of both benchmarks. File creation, opening and the size query come before the timed
// loop, so an iteration measures only run.
template <typename Run>
void runOverSparseAvi(benchmark::State& state, Run run) {
    const std::string& path = sparseAvi();
    CountingReader counting;
    counting.fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (counting.fd < 0) {
        state.SkipWithError("the sparse AVI could not be written");
        return;
    }
    const std::int64_t size = ::lseek(counting.fd, 0, SEEK_END);
    const qx::PositionalReader reader = counting.reader();
    for (auto _ : state) run(state, reader, size);
    // Totals build up over all iterations; kAvgIterations divides them, giving the cost of one
    // run.
    state.counters["reads"] = benchmark::Counter(static_cast<double>(counting.reads), benchmark::Counter::kAvgIterations);
    state.counters["bytes"] = benchmark::Counter(static_cast<double>(counting.bytes), benchmark::Counter::kAvgIterations);
    state.counters["file_MiB"] = static_cast<double>(size) / (1 << 20);
    ::close(counting.fd);
}

void BM_AviWalkAndSampleIdx1(benchmark::State& state) {
    runOverSparseAvi(state, [](benchmark::State& s, const qx::PositionalReader& reader, std::int64_t size) {
        qxresil::AviLayout layout;
        if (!qxresil::walkAviRiff(reader, size, layout)) s.SkipWithError("no movi found");
        int relative = 0, absolute = 0, idOnly = 0, lengthOnly = 0;
        const int n = qxresil::sampleAviIdx1(reader, size, layout, relative, absolute, &idOnly, &lengthOnly, 32, true);
        // Guards the measurement: all 32 samples must be taken and match as relative offsets,
        // otherwise the time would belong to a different path through the sampler.
        if (n != 32 || relative != 32) s.SkipWithError("the samples missed");
        benchmark::DoNotOptimize(n);
    });
}
BENCHMARK(BM_AviWalkAndSampleIdx1)->Unit(benchmark::kMicrosecond);

void BM_AviWholeChainChunkSize(benchmark::State& state) {
    runOverSparseAvi(state, [](benchmark::State& s, const qx::PositionalReader& reader, std::int64_t size) {
        const qxresil::RecoveryPlan plan = qxresil::planAviChunkSize(reader, size);
        // Headers and index agree throughout this file, so the planner must find nothing to patch.
        // An empty plan shows that the time is that of a full check without repairs.
        if (!plan.empty()) s.SkipWithError("a sound file was planned");
        benchmark::DoNotOptimize(plan.patches.data());
    });
}
BENCHMARK(BM_AviWholeChainChunkSize)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

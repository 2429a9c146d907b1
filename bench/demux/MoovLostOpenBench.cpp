// The whole open of a recording whose movie box is lost: a copy of the small
// H.264 clip (2 s, 320x240, no B-frames, parameter sets in band) cut before
// its movie box, opened by the demuxer (failed open, diagnosis, frame
// carving, synthetic movie box, reopen) and drained, beside the complete clip
// opened and drained the same way; and the same clip coded with B-frames, cut
// likewise, whose order is inferred and proved by a private decode of every
// frame. Media: the test fixtures; then build/bench/moov_lost_open_bench.
#include "DrainPackets.hpp"

#include "demux/Demuxer.hpp"
#include "repair/ContainerRepairs.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::string fixture(const char* name) {
    const char* dir = std::getenv("BRIMLO_FIXTURES");
    return std::string(dir ? dir : BRIMLO_FIXTURES_DEFAULT) + "/" + name;
}

// A copy of the clip cut where its movie box begins; empty when it has none.
std::string cutCopy(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t at = 0;
    while (at + 8 <= bytes.size()) {
        const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data() + at);
        const std::uint32_t size = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                                   (std::uint32_t{b[2]} << 8) | b[3];
        if (std::memcmp(b + 4, "moov", 4) == 0) break;
        if (size < 8) return {};
        at += size;
    }
    if (at + 8 > bytes.size()) return {};
    const std::string out = (fs::temp_directory_path() / ("moov-lost-" + std::to_string(::getpid()) + ".mp4")).string();
    std::ofstream(out, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(at));
    return out;
}

void OpenAndDrain(benchmark::State& state, const std::string& path) {
    qxresil::installContainerRepairs();
    qx::Demuxer demuxer;
    std::int64_t packets = 0;
    for (auto _ : state) {
        if (demuxer.open(path, false) != 0) {
            state.SkipWithError("open failed");
            return;
        }
        packets += drainPackets(demuxer.formatContext());
        demuxer.close();
    }
    state.SetItemsProcessed(packets);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(fs::file_size(path)));
}

void CompleteFile(benchmark::State& state) {
    const std::string path = fixture("carve_h264_inband.mp4");
    if (!fs::exists(path)) return state.SkipWithError("missing fixture");
    OpenAndDrain(state, path);
}

void MovieBoxLost(benchmark::State& state) {
    const std::string whole = fixture("carve_h264_inband.mp4");
    if (!fs::exists(whole)) return state.SkipWithError("missing fixture");
    const std::string path = cutCopy(whole);
    if (path.empty()) return state.SkipWithError("no movie box to cut");
    OpenAndDrain(state, path);
    fs::remove(path);
}

void BFramesCompleteFile(benchmark::State& state) {
    const std::string path = fixture("carve_h264_bframes.mp4");
    if (!fs::exists(path)) return state.SkipWithError("missing fixture");
    OpenAndDrain(state, path);
}

void BFramesMovieBoxLost(benchmark::State& state) {
    const std::string whole = fixture("carve_h264_bframes.mp4");
    if (!fs::exists(whole)) return state.SkipWithError("missing fixture");
    const std::string path = cutCopy(whole);
    if (path.empty()) return state.SkipWithError("no movie box to cut");
    OpenAndDrain(state, path);
    fs::remove(path);
}

BENCHMARK(CompleteFile)->Unit(benchmark::kMillisecond);
BENCHMARK(MovieBoxLost)->Unit(benchmark::kMillisecond);
BENCHMARK(BFramesCompleteFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BFramesMovieBoxLost)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

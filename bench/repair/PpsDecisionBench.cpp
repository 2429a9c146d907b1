// How long the demux thread waits for the H.264 entropy decision: the first
// key packet of a copy of the small in-band H.264 clip whose in-band PPS copies
// carry the flipped entropy flag is read through the demuxer, which runs the
// two private trials on "qx.pps-trial" and waits for them (budget 1.5 s per
// trial, a stop noticed within 50 ms). Beside it: the same read of the intact
// clip, where no candidate exists and no trial runs.
#include "DemuxDriver.hpp"
#include "repair/ContainerRepairs.hpp"
#include "repair/PpsEntropyCandidate.hpp"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/packet.h>
}

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string clipPath() { return std::string(BRIMLO_FIXTURES_DEFAULT) + "/carve_h264_inband.mp4"; }

// A copy with every in-band copy of the record's PPS flipped in its flag.
std::string damagedCopy() {
    static const std::string path = [] {
        std::ifstream in(clipPath(), std::ios::binary);
        std::vector<std::uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::vector<std::uint8_t> copy{0x00, 0x00, 0x00, 0x04, 0x68};
        std::size_t flipped = 0;
        for (std::size_t i = 0; i + 8 <= b.size(); ++i) {
            if (!std::equal(copy.begin(), copy.end(), b.begin() + static_cast<std::ptrdiff_t>(i))) continue;
            const auto bit = qx::locateH264PpsEntropyBit(b.data() + i + 4, 4);
            if (!bit) continue;
            b[i + 4 + bit->byteIndex] ^= bit->mask;
            ++flipped;
        }
        const std::string out =
            (std::filesystem::temp_directory_path() / ("pps-decision-" + std::to_string(::getpid()) + ".mp4")).string();
        std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
        std::fprintf(stderr, "pps_decision_bench: %zu in-band copies flipped in %s\n", flipped, out.c_str());
        return out;
    }();
    static const struct Remove {
        const std::string& file;
        ~Remove() { std::filesystem::remove(file); }
    } remove{path};
    return path;
}

// One open per iteration; only the first packet read is timed.
void readFirstPacket(benchmark::State& state, const std::string& path) {
    qxresil::installContainerRepairs();
    AVPacket* pkt = av_packet_alloc();
    for (auto _ : state) {
        state.PauseTiming();
        qxtest::DemuxDriver driver;
        if (driver.open(path).result != 0) {
            state.SkipWithError("the clip did not open");
            break;
        }
        state.ResumeTiming();
        const int r = driver.demuxer().readPacket(pkt);
        state.PauseTiming();
        if (r != 1) state.SkipWithError("no first packet");
        av_packet_unref(pkt);
        driver.close();
        state.ResumeTiming();
    }
    av_packet_free(&pkt);
}

void BM_FirstPacketWithEntropyDecision(benchmark::State& state) { readFirstPacket(state, damagedCopy()); }
void BM_FirstPacketIntact(benchmark::State& state) { readFirstPacket(state, clipPath()); }

BENCHMARK(BM_FirstPacketWithEntropyDecision)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirstPacketIntact)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

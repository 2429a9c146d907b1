// Demux throughput of a Dolby Vision dual-layer 1080p title (profile 7, the
// layers as two streams) read packet by packet through the demuxer with
// joining (each base packet carrying the enhancement packet of its time),
// against the same file without the signalling (joining off) and against
// Debian's ffmpeg stream-copying it to the null muxer
// (ffmpeg -i F -map 0 -c copy -f null -, a process per iteration).
//
// The title is the 1080p HEVC Main 10 clip with its video muxed twice by
// Debian's ffmpeg (MP4 and MPEG-TS), the second copy made the enhancement
// layer of the first ('dvcC' records and 'vdep'; 0xB0 descriptors): an
// enhancement layer as large as its base, so the joiner moves twice the bytes
// of a usual one. Media: cmake --build build --target fixtures-bench, then
// build/bench/dovi_join_bench.
#include "ReadPathWatch.hpp"

#include "demux/Demuxer.hpp"
#include "io/DoviElAttachment.hpp"

#include "brimlo/testing/Mp4Edit.hpp"
#include "brimlo/testing/TsForge.hpp"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace mp4 = brimlo::testing::mp4;
namespace ts = brimlo::testing::ts;

// A configuration record (24 bytes): version 1.0, profile 7 level 1, then
// the rpu, el and bl flags in `flags` and the compatibility id in `compat`.
Bytes record(std::uint8_t flags, std::uint8_t compat) {
    Bytes r(24, 0);
    r[0] = 1;
    r[2] = 0x0E;
    r[3] = flags;
    r[4] = compat;
    return r;
}

Bytes readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool writeAll(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

struct Title {
    std::string plain;   // the two video streams without signalling: joining off
    std::string joined;  // the same with the dual-layer signalling
};

// Tracks 1 and 2 (PIDs 0x100 and 0x101) are the video copies, 3 the audio.
Title makeTitle(const char* container) {
    const std::string ext = container;
    const std::vector<std::string> maps = {"-map", "0:v", "-map", "0:v", "-map", "0:a"};
    std::vector<std::string> options = maps;
    if (ext == "ts") options.insert(options.end(), {"-f", "mpegts"});
    Title t;
    t.plain = brimlo::bench::remuxedClip(("brimlo_dovi_layers_1080p." + ext).c_str(), options, "hevc10_1080p.mp4");
    if (t.plain.empty()) return {};
    Bytes file = readAll(t.plain);
    bool ok = false;
    if (ext == "mp4") {
        ok = mp4::appendToSampleEntry(file, 1, mp4::box("dvcC", record(0x09, 0x60))) &&
             mp4::appendToSampleEntry(file, 2, mp4::box("dvcC", record(0x0E, 0x00))) &&
             mp4::addTrackReference(file, 2, "vdep", {1});
    } else {
        const Bytes base{0x01, 0x00, 0x0E, 0x09, 0x60};
        const Bytes enhancement{0x01, 0x00, 0x0E, 0x0E, 0x08, 0x07, 0x00};  // dependency_pid 0x100
        bool each = true;
        const int copies = ts::rewritePmtCopies(file, 188, 0, [&](Bytes& section) {
            each = each && ts::addEsDescriptor(section, 0x100, {0xB0, base}) &&
                   ts::addEsDescriptor(section, 0x101, {0xB0, enhancement});
        });
        ok = each && copies > 0;
    }
    t.joined = (std::filesystem::temp_directory_path() / ("brimlo_dovi_p7_dual_1080p." + ext)).string();
    if (!ok || !writeAll(t.joined, file)) return {};
    return t;
}

const Title& title(const char* container) {
    static const Title mp4Title = makeTitle("mp4");
    static const Title tsTitle = makeTitle("ts");
    return std::string(container) == "mp4" ? mp4Title : tsTitle;
}

// Share of base packets that arrived carrying an enhancement packet (read
// once, outside the timing).
double pairedShare(const std::string& path) {
    qx::Demuxer demuxer;
    if (demuxer.open(path, false) != 0) return -1;
    AVPacket* pkt = av_packet_alloc();
    std::int64_t base = 0, paired = 0;
    while (demuxer.readPacket(pkt) == 1) {
        if (pkt->stream_index == demuxer.videoIndex()) {
            ++base;
            if (qx::doviCarriesEnhancement(pkt)) ++paired;
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    return base ? static_cast<double>(paired) / static_cast<double>(base) : 0;
}

void JoiningOn(benchmark::State& state, const char* container) {
    const std::string& path = title(container).joined;
    brimlo::bench::readThroughDemuxer(state, path);
    if (!path.empty()) state.counters["paired"] = pairedShare(path);
}

void JoiningOff(benchmark::State& state, const char* container) {
    const std::string& path = title(container).plain;
    brimlo::bench::readThroughDemuxer(state, path);
    if (!path.empty()) state.counters["paired"] = pairedShare(path);
}

void DebianFfmpeg(benchmark::State& state, const char* container) {
    const std::string& path = title(container).joined;
    if (path.empty()) {
        state.SkipWithError("missing media: build the fixtures-bench target");
        return;
    }
    for (auto _ : state) {
        if (!brimlo::bench::runFfmpeg(
                {"-nostdin", "-v", "error", "-i", path, "-map", "0", "-c", "copy", "-f", "null", "-"})) {
            state.SkipWithError("ffmpeg failed");
            break;
        }
    }
}

}  // namespace

BENCHMARK_CAPTURE(JoiningOn, mp4, "mp4")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(JoiningOff, mp4, "mp4")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(DebianFfmpeg, mp4, "mp4")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(JoiningOn, ts, "ts")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(JoiningOff, ts, "ts")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(DebianFfmpeg, ts, "ts")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();

// The GOP readback's cost from a hardware-path failure to the hand-over: the
// GOP re-read from the file through a source view (a private demuxer context
// seeking to its key packet) and its replay into the software candidate, for
// a failure early in a GOP and one at its last packet. Reports the bytes read
// from the file. Compare with Debian's ffmpeg decoding the same GOP from a
// seek to its key frame:
//   ffmpeg -v error -ss <key s> -i FILE -frames:v <n> -f null -
// Usage: gop_readback_bench [--file=PATH] [benchmark flags]; the default is
// the 1080p H.264 MP4 of the bench fixtures.
#include "GopReadbackSupport.hpp"

#include "core/session/RealCoreComponents.hpp"
#include "core/threads/GopReadback.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string gFile = BRIMLO_BENCH_FIXTURES_DEFAULT "/h264_1080p.mp4";

void BM_GopReadbackToHandOver(benchmark::State& state) {
    static const readbacktest::FileVideo video = readbacktest::readFileVideo(gFile);
    const int key = video.keyIndex(2), next = video.keyIndex(3);
    if (key < 0 || next <= key) {
        state.SkipWithError("no third GOP in the file");
        return;
    }
    const int trigger = state.range(0) == 0 ? key + 6 : next - 1;
    const auto identity = [](const AVPacket& p) {
        return qx::PacketIdentity{p.pos, p.pts, p.dts, p.size, p.stream_index};
    };
    qx::GopRereadRequest q;
    q.view = readbacktest::viewOver(video.bytes);
    q.format = av_find_input_format("mov");
    q.key = identity(*video.packets[key]);
    q.trigger = identity(*video.packets[trigger]);
    q.codecPar = video.par.get();
    q.timeBase = video.timeBase;
    q.layout = qx::readbackLayoutOf(*video.par);
    q.liveTrigger = video.packets[trigger].get();
    const bool replay = state.range(1) != 0;
    const auto components = qx::makeRealCoreComponents();
    std::int64_t bytesRead = 0, pictures = 0;
    for (auto _ : state) {
        const qx::GopReread reread = qx::rereadGop(q);
        if (!reread.matched) {
            state.SkipWithError("the GOP did not match");
            return;
        }
        bytesRead = reread.bytesRead;
        if (!replay) continue;
        auto candidate = components->makeSoftwareVideoDecoder();
        candidate->setup(video.par.get(), video.timeBase.num, video.timeBase.den);
        pictures = 0;
        for (const qx::PacketPtr& p : reread.packets)
            if (candidate->decodePacket(p.get()).buffer) ++pictures;
        candidate->shutdown();
    }
    state.counters["packets"] = trigger - key + 1;
    state.counters["pictures"] = static_cast<double>(pictures);
    state.counters["MiB_read"] = static_cast<double>(bytesRead) / (1024.0 * 1024.0);
    state.counters["GOP_MiB"] = [&] {
        double total = 0;
        for (int i = key; i <= trigger; ++i) total += video.packets[i]->size;
        return total / (1024.0 * 1024.0);
    }();
}
// Arguments: the failure early in the GOP (0) or at its end (1); the re-read
// alone (0) or with the replay (1).
BENCHMARK(BM_GopReadbackToHandOver)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--file=", 7) == 0) {
            gFile = argv[i] + 7;
            for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
            --argc;
            break;
        }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// The cost of the read path's per-packet checks on a clean fragmented MP4: the
// 1080p H.264 clip remuxed (stream copy) into fragments, read packet by packet
// through the demuxer's read path, where every video packet's length chain is
// checked, beside plain libavformat reading the same file in the same run.
// The watch finds nothing on a clean file, so the difference is its cost
// (and that of the read path's other per-packet bookkeeping).
//
// The same clip with a segment index and a random access box carries the
// fragment anchor checks' anchors: read through the read path and by plain
// libavformat, and the fragment checks alone, called at every packet's
// position as the read path calls them (the gate, the walk and the check of
// each fragment once), so their share of a plain read shows on its own.
// Media: cmake --build build --target fixtures-bench, then
// build/bench/fmp4_watch_bench.
#include "ReadPathWatch.hpp"

#include "repair/Fmp4FragmentCheck.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string& fragmentedClip() {
    static const std::string path = brimlo::bench::remuxedClip(
        "brimlo_h264_1080p_frag.mp4", {"-movflags", "frag_keyframe+empty_moov+default_base_moof"});
    return path;
}

const std::string& anchoredClip() {
    static const std::string path = brimlo::bench::remuxedClip(
        "brimlo_h264_1080p_frag_sidx.mp4", {"-movflags", "frag_keyframe+empty_moov+default_base_moof+global_sidx"});
    return path;
}

void ReadPath(benchmark::State& state) { brimlo::bench::readThroughDemuxer(state, fragmentedClip()); }
void PlainLibavformat(benchmark::State& state) { brimlo::bench::readThroughLibavformat(state, fragmentedClip()); }
void AnchoredReadPath(benchmark::State& state) { brimlo::bench::readThroughDemuxer(state, anchoredClip()); }
void AnchoredPlainLibavformat(benchmark::State& state) {
    brimlo::bench::readThroughLibavformat(state, anchoredClip());
}

void AnchoredFragmentChecksAlone(benchmark::State& state) {
    const std::string& path = anchoredClip();
    AVFormatContext* ctx = nullptr;
    if (path.empty() || avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) != 0) {
        state.SkipWithError("missing media: build the fixtures-bench target");
        return;
    }
    std::vector<std::int64_t> positions;
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(ctx, pkt) >= 0) {
        positions.push_back(pkt->pos);
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        state.SkipWithError("open failed");
        return;
    }
    const qx::PositionalReader reader = [fd](std::int64_t offset, std::uint8_t* buffer, std::uint64_t length) {
        return static_cast<std::int64_t>(::pread(fd, buffer, length, offset));
    };
    std::int64_t plans = 0;
    for (auto _ : state) {
        qxresil::Fmp4FragmentCheckState checks;
        for (const std::int64_t pos : positions) {
            if (pos < 0 || pos < checks.checkedUpTo) continue;
            qxresil::RecoveryPlan plan;
            qxresil::planFmp4FragmentCheck(reader, st.st_size, pos, checks, nullptr, &plan);
            plans += plan.empty() ? 0 : 1;
        }
    }
    ::close(fd);
    if (plans) state.SkipWithError("a clean clip got a plan");
    state.SetItemsProcessed(static_cast<std::int64_t>(positions.size()) * state.iterations());
}

}  // namespace

BENCHMARK(ReadPath)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PlainLibavformat)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(AnchoredReadPath)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(AnchoredPlainLibavformat)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(AnchoredFragmentChecksAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();

// The cost of the read path's NAL chain watch on a clean fragmented MP4: the
// 1080p H.264 clip remuxed (stream copy) into fragments, read packet by packet
// through the demuxer's read path, where every video packet's length chain is
// checked, beside plain libavformat reading the same file in the same run.
// The watch finds nothing on a clean file, so the difference is its cost
// (and that of the read path's other per-packet bookkeeping). Media: cmake
// --build build --target fixtures-bench, then build/bench/fmp4_watch_bench.
#include "DrainPackets.hpp"

#include "demux/Demuxer.hpp"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

std::string media(const char* name) {
    const char* dir = std::getenv("BRIMLO_BENCH_FIXTURES");
    return std::string(dir ? dir : BRIMLO_BENCH_FIXTURES_DEFAULT) + "/" + name;
}

// Stream-copies in into a fragmented MP4 at out; false on any failure.
bool remuxFragmented(const std::string& in, const std::string& out) {
    AVFormatContext* src = nullptr;
    if (avformat_open_input(&src, in.c_str(), nullptr, nullptr) != 0) return false;
    AVFormatContext* dst = nullptr;
    bool ok = avformat_find_stream_info(src, nullptr) >= 0 &&
              avformat_alloc_output_context2(&dst, nullptr, "mp4", out.c_str()) >= 0;
    for (unsigned i = 0; ok && i < src->nb_streams; ++i) {
        AVStream* st = avformat_new_stream(dst, nullptr);
        ok = st && avcodec_parameters_copy(st->codecpar, src->streams[i]->codecpar) >= 0;
        if (ok) {
            st->codecpar->codec_tag = 0;
            st->time_base = src->streams[i]->time_base;
        }
    }
    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
    ok = ok && avio_open(&dst->pb, out.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(dst, &options) >= 0;
    av_dict_free(&options);
    AVPacket* pkt = av_packet_alloc();
    while (ok && av_read_frame(src, pkt) >= 0) {
        av_packet_rescale_ts(pkt, src->streams[pkt->stream_index]->time_base,
                             dst->streams[pkt->stream_index]->time_base);
        pkt->pos = -1;
        ok = av_interleaved_write_frame(dst, pkt) >= 0;
    }
    av_packet_free(&pkt);
    if (ok) ok = av_write_trailer(dst) >= 0;
    if (dst && dst->pb) avio_closep(&dst->pb);
    avformat_free_context(dst);
    avformat_close_input(&src);
    return ok;
}

// The fragmented copy, made once per run.
const std::string& fragmentedClip() {
    static const std::string path = [] {
        const std::string out = (std::filesystem::temp_directory_path() / "brimlo_h264_1080p_frag.mp4").string();
        return remuxFragmented(media("h264_1080p.mp4"), out) ? out : std::string();
    }();
    return path;
}

void ReadPath(benchmark::State& state) {
    const std::string& path = fragmentedClip();
    if (path.empty()) {
        state.SkipWithError("missing media: build the fixtures-bench target");
        return;
    }
    qx::Demuxer demuxer;
    AVPacket* pkt = av_packet_alloc();
    std::int64_t packets = 0;
    for (auto _ : state) {
        if (demuxer.open(path, false) != 0) {
            state.SkipWithError("open failed");
            break;
        }
        while (demuxer.readPacket(pkt) == 1) {
            ++packets;
            av_packet_unref(pkt);
        }
        demuxer.close();
    }
    av_packet_free(&pkt);
    state.SetItemsProcessed(packets);
}

void PlainLibavformat(benchmark::State& state) {
    const std::string& path = fragmentedClip();
    if (path.empty()) {
        state.SkipWithError("missing media: build the fixtures-bench target");
        return;
    }
    std::int64_t packets = 0;
    for (auto _ : state) {
        AVFormatContext* ctx = nullptr;
        if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) != 0) {
            state.SkipWithError("open failed");
            break;
        }
        packets += drainPackets(ctx);
        avformat_close_input(&ctx);
    }
    state.SetItemsProcessed(packets);
}

}  // namespace

BENCHMARK(ReadPath)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PlainLibavformat)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();

// Decoding speed of the hardware-path and the software decoder against
// Debian's ffmpeg.
//
//   video_decode_bench [--hw|--sw] [--runs N] [FILE...]
//        default: both decoders, 3 runs, the 1080p H.264 and HEVC clips of
//        the benchmark corpus (and its AV1 clip for the software decoder)
//
// For each file: every video packet is read with libavformat and decoded
// through QXVideoDecoder or QXFFmpegDecoder to the end (pictures in
// presentation order, as the player takes them); then
// `ffmpeg -threads N -i FILE -an -f null -` does the same decode with the same
// thread count. Both figures are frames per second of wall time including
// reading the file; the ratio is ours over ffmpeg's.
//
// The software decoder runs twice: as the player sets it up (low delay: first
// picture out of the first packet, frame threads only for AV1 within its
// memory budget), and in throughput mode (QX_SW_LOWDELAY=0, QX_SW_THREADS=N),
// which decodes with frame threads like ffmpeg does.
#include "decode/QXFFmpegDecoder.hpp"
#include "decode/QXVideoDecoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The session decodes with one thread per core, at most 16.
int sessionThreads() { return std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 16); }

struct Result {
    long frames = 0;
    double seconds = 0;
    bool ok = false;
};

Result decodeWithEngine(const std::string& path, QXVideoDecoding& decoder) {
    Result r;
    const auto t0 = Clock::now();
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) != 0) return r;
    avformat_find_stream_info(fmt, nullptr);
    const int idx = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (idx < 0) {
        avformat_close_input(&fmt);
        return r;
    }
    const AVStream* st = fmt->streams[idx];
    if (decoder.setupWithCodecParameters(st->codecpar, st->time_base.num, st->time_base.den) != 0) {
        avformat_close_input(&fmt);
        return r;
    }
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == idx && decoder.decodePacketOutput(pkt).pixelBuffer) ++r.frames;
        av_packet_unref(pkt);
    }
    while (decoder.decodePacketOutput(nullptr).pixelBuffer) ++r.frames;
    av_packet_free(&pkt);
    decoder.shutdown();
    avformat_close_input(&fmt);
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.ok = true;
    return r;
}

long countFrames(const std::string& path) {
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) != 0) return 0;
    avformat_find_stream_info(fmt, nullptr);
    const int idx = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    long n = 0;
    AVPacket* pkt = av_packet_alloc();
    while (idx >= 0 && av_read_frame(fmt, pkt) >= 0) {
        n += pkt->stream_index == idx;
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return n;
}

Result decodeWithFfmpeg(const std::string& path, int threads) {
    Result r;
    r.frames = countFrames(path);
    const std::string t = std::to_string(threads);
    std::vector<std::string> args = {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                                     "-threads",        t,          "-i",           path,       "-an",
                                     "-f",              "null",     "-"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto t0 = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return r;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return r;
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

}  // namespace

struct Mode {
    const char* name;
    bool software;
    bool throughput;  // software only: frame threads, N threads
};

int main(int argc, char** argv) {
    std::vector<std::string> files;
    bool hw = true, sw = true;
    int runs = 3;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--hw")) sw = false;
        else if (!std::strcmp(argv[i], "--sw")) hw = false;
        else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::clamp(std::atoi(argv[++i]), 1, 50);
        else files.emplace_back(argv[i]);
    }
    if (files.empty()) {
        files = {BRIMLO_BENCH_FIXTURES_DEFAULT "/h264_1080p.mp4", BRIMLO_BENCH_FIXTURES_DEFAULT "/hevc10_1080p.mp4"};
        if (sw) files.push_back(BRIMLO_BENCH_FIXTURES_DEFAULT "/av1_1080p.mkv");
    }
    const int threads = sessionThreads();
    std::vector<Mode> modes;
    if (hw) modes.push_back({"QXVideoDecoder", false, false});
    if (sw) {
        modes.push_back({"QXFFmpegDecoder(low delay)", true, false});
        modes.push_back({"QXFFmpegDecoder(throughput)", true, true});
    }
    int failures = 0;
    for (const auto& f : files) {
        for (const Mode& m : modes) {
            if (m.throughput) {
                setenv("QX_SW_LOWDELAY", "0", 1);
                setenv("QX_SW_THREADS", std::to_string(threads).c_str(), 1);
            } else {
                unsetenv("QX_SW_LOWDELAY");
                unsetenv("QX_SW_THREADS");
            }
            // Best of the runs each, alternating, so neither a cold cache nor
            // a burst of load elsewhere on the machine decides.
            Result ours, theirs;
            for (int run = 0; run < runs; ++run) {
                std::unique_ptr<QXVideoDecoding> decoder;
                if (m.software) decoder = std::make_unique<QXFFmpegDecoder>();
                else decoder = std::make_unique<QXVideoDecoder>();
                Result a = decodeWithEngine(f, *decoder);
                if (a.ok && (!ours.ok || a.seconds < ours.seconds)) ours = a;
                Result b = decodeWithFfmpeg(f, threads);
                if (b.ok && (!theirs.ok || b.seconds < theirs.seconds)) theirs = b;
            }
            if (!ours.ok || !theirs.ok) {
                std::printf("%s: %s failed\n", f.c_str(), ours.ok ? "ffmpeg" : m.name);
                ++failures;
                continue;
            }
            const double ourFps = ours.frames / ours.seconds;
            const double theirFps = theirs.frames / theirs.seconds;
            std::printf("%s (threads %d): %s %ld frames %.1f fps | ffmpeg %ld frames %.1f fps | ratio %.3f\n", f.c_str(),
                        threads, m.name, ours.frames, ourFps, theirs.frames, theirFps, ourFps / theirFps);
            std::fflush(stdout);
        }
    }
    return failures ? 1 : 0;
}

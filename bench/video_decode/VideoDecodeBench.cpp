// Decoding speed of the hardware-path decoder against Debian's ffmpeg.
//
//   video_decode_bench [FILE...]     (default: the 1080p H.264 and HEVC clips
//                                     of the benchmark corpus)
//
// For each file: every video packet is read with libavformat and decoded
// through QXVideoDecoder to the end (pictures in presentation order, as the
// player takes them); then `ffmpeg -threads N -i FILE -an -f null -` does the
// same decode with the same thread count. Both figures are frames per second
// of wall time including reading the file; the ratio is ours over ffmpeg's.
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

Result decodeWithEngine(const std::string& path) {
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
    QXVideoDecoder decoder;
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

int main(int argc, char** argv) {
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) files.emplace_back(argv[i]);
    if (files.empty())
        files = {BRIMLO_BENCH_FIXTURES_DEFAULT "/h264_1080p.mp4", BRIMLO_BENCH_FIXTURES_DEFAULT "/hevc10_1080p.mp4"};
    const int threads = sessionThreads();
    int failures = 0;
    for (const auto& f : files) {
        // Best of three runs each, so a cold cache does not decide.
        Result ours, theirs;
        for (int run = 0; run < 3; ++run) {
            Result a = decodeWithEngine(f);
            if (a.ok && (!ours.ok || a.seconds < ours.seconds)) ours = a;
            Result b = decodeWithFfmpeg(f, threads);
            if (b.ok && (!theirs.ok || b.seconds < theirs.seconds)) theirs = b;
        }
        if (!ours.ok || !theirs.ok) {
            std::printf("%s: %s failed\n", f.c_str(), ours.ok ? "ffmpeg" : "QXVideoDecoder");
            ++failures;
            continue;
        }
        const double ourFps = ours.frames / ours.seconds;
        const double theirFps = theirs.frames / theirs.seconds;
        std::printf("%s (threads %d): QXVideoDecoder %ld frames %.1f fps | ffmpeg %ld frames %.1f fps | ratio %.3f\n",
                    f.c_str(), threads, ours.frames, ourFps, theirs.frames, theirFps, ourFps / theirFps);
    }
    return failures ? 1 : 0;
}

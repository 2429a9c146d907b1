// What the decode thread's packet checks cost beside the decode itself: a
// 1080p ProRes clip (made at start by Debian's ffmpeg, or FILE) decoded by
// the software decoder as the player sets it up, with the checks off and on
// in paired runs (off, on, off, on, ...), beside `ffmpeg -i F -f null -`;
// and the checks alone over the same packets, whose time per frame against
// the decode's per frame is the robust figure when the machine is loaded.
//
//   packet_checks_bench [--runs N] [--frames N] [FILE]
#include "core/threads/PacketRepair.hpp"
#include "decode/QXFFmpegDecoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// Weighs the packet checks against a full decode. A clip, given or generated, is read into memory
// once, so file reading stays out of the in-process timings; every run then replays the same
// packets through a fresh decoder, without and with the checks, and spawns ffmpeg on the file.
// Medians of these runs are printed, followed by the cost of the checks alone set against the
// decode time without them. Loading must yield at least one packet before any timing, because the
// per-packet figures divide by the packet count.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Spawns args[0], which has to be a full path since posix_spawn does not search PATH, and waits
// for it. True only for a normal exit with status 0. The time covers process start to exit and is
// also stored after a failed command, but not when the spawn itself fails.
bool run(std::vector<std::string> args, double* seconds = nullptr) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto t0 = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    const bool ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (seconds) *seconds = since(t0);
    return ok;
}

// Owns the copied stream parameters and the packets, so it is handed round by reference: a copy
// would hold the same pointers and free them a second time.
struct Clip {
    AVCodecParameters* par = nullptr;
    AVRational timeBase{1, 1000000};
    std::vector<AVPacket*> packets;
    ~Clip() {
        for (AVPacket* p : packets) av_packet_free(&p);
        avcodec_parameters_free(&par);
    }
};

bool readClip(const std::string& path, Clip& clip) {
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) != 0) return false;
    avformat_find_stream_info(fmt, nullptr);
    const int idx = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (idx >= 0) {
        clip.par = avcodec_parameters_alloc();
        avcodec_parameters_copy(clip.par, fmt->streams[idx]->codecpar);
        clip.timeBase = fmt->streams[idx]->time_base;
        AVPacket* pkt = av_packet_alloc();
        while (av_read_frame(fmt, pkt) >= 0) {
            // The clone holds its own reference to the data, which therefore outlives the unref
            // below.
            if (pkt->stream_index == idx) clip.packets.push_back(av_packet_clone(pkt));
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
    }
    // Closing frees the streams, which is why the parameters and time base were copied out above.
    avformat_close_input(&fmt);
    return idx >= 0 && !clip.packets.empty();
}

qx::PacketRepair::Setup setupFor(const Clip& clip) {
    qx::PacketRepair::Setup s;
    s.codec = qx::repairCodecFor(clip.par->codec_id);
    return s;
}

// Decodes every packet; with checks, each first goes through the packet repair. Seconds of wall time.
double decodeAll(const Clip& clip, bool checks, long& frames) {
    QXFFmpegDecoder decoder;
    if (decoder.setupWithCodecParameters(clip.par, clip.timeBase.num, clip.timeBase.den) != 0) return -1;
    qx::PacketRepair repair;
    repair.resetForSession(setupFor(clip), nullptr);
    AVPacket* pkt = av_packet_alloc();
    frames = 0;
    // The clock starts after decoder and repair are set up and stops once the decoder is drained,
    // before shutdown.
    const auto t0 = Clock::now();
    for (const AVPacket* p : clip.packets) {
        // A new reference for every pass leaves the clip's own packets for the next run; its small
        // cost falls on both modes alike.
        av_packet_ref(pkt, p);
        const bool key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
        if (!checks || !repair.process(*pkt, pkt->pts, key, 0).dropped)
            frames += decoder.decodePacketOutput(pkt).pixelBuffer != nullptr;
        av_packet_unref(pkt);
    }
    while (decoder.decodePacketOutput(nullptr).pixelBuffer) ++frames;
    const double seconds = since(t0);
    av_packet_free(&pkt);
    decoder.shutdown();
    return seconds;
}

// The checks alone over every packet, rounds times; seconds per packet.
double checksAlone(const Clip& clip, int rounds) {
    qx::PacketRepair repair;
    repair.resetForSession(setupFor(clip), nullptr);
    AVPacket* pkt = av_packet_alloc();
    const auto t0 = Clock::now();
    for (int r = 0; r < rounds; ++r)
        for (const AVPacket* p : clip.packets) {
            av_packet_ref(pkt, p);
            // The key flag is fixed to true here, whereas decodeAll takes it from the packet. The
            // measured time also includes making and dropping the packet reference.
            repair.process(*pkt, pkt->pts, true, 0);
            av_packet_unref(pkt);
        }
    const double seconds = since(t0);
    av_packet_free(&pkt);
    return seconds / (static_cast<double>(rounds) * static_cast<double>(clip.packets.size()));
}

// For an even count this takes the upper middle value: of 4 sorted values the third, of 5 also the
// third. An empty list gives 0, which main uses to leave out the ffmpeg line.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5, frames = 150;
    std::string file;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--frames" && i + 1 < argc) frames = std::max(1, std::atoi(argv[++i]));
        else file = a;
    }
    // Stays empty when FILE was given, so the removal at the end only touches a clip made here.
    std::filesystem::path made;
    if (file.empty()) {
        made = std::filesystem::temp_directory_path() / ("packet_checks_bench_" + std::to_string(getpid()) + ".mov");
        const std::string n = std::to_string(frames);
        if (!run({"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                  "testsrc2=size=1920x1080:rate=25", "-frames:v", n, "-c:v", "prores_ks", "-profile:v", "2",
                  made.string()})) {
            std::fprintf(stderr, "could not make the ProRes clip with ffmpeg\n");
            return 1;
        }
        file = made.string();
    }
    Clip clip;
    if (!readClip(file, clip)) {
        std::fprintf(stderr, "no video in %s\n", file.c_str());
        return 1;
    }
    std::printf("%s: %zu packets, %dx%d %s\n", file.c_str(), clip.packets.size(), clip.par->width, clip.par->height,
                avcodec_get_name(clip.par->codec_id));
    std::ifstream load("/proc/loadavg");
    std::string loadavg;
    std::getline(load, loadavg);
    std::printf("load before: %s\n", loadavg.c_str());

    std::vector<double> off, on, ff;
    long framesOff = 0, framesOn = 0;
    // Running the three back to back in each round spreads a change in machine load over all of
    // them. The picture counts are overwritten each time and show the last round.
    for (int r = 0; r < runs; ++r) {
        off.push_back(decodeAll(clip, false, framesOff));
        on.push_back(decodeAll(clip, true, framesOn));
        double s = 0;
        if (run({"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", file, "-an", "-f", "null",
                 "-"},
                &s))
            ff.push_back(s);
    }
    const double n = static_cast<double>(clip.packets.size());
    const double mOff = median(off), mOn = median(on), mFf = median(ff);
    std::printf("decode, checks off : %.3f s median of %d (%.1f fps, %ld pictures)\n", mOff, runs, n / mOff, framesOff);
    std::printf("decode, checks on  : %.3f s median of %d (%.1f fps, %ld pictures)  on/off %.3f\n", mOn, runs, n / mOn,
                framesOn, mOn / mOff);
    if (mFf > 0) std::printf("ffmpeg -f null     : %.3f s median of %d (%.1f fps)\n", mFf, runs, n / mFf);
    const double perPacket = checksAlone(clip, 20);
    // Example: 150 packets at a median of 0.6 s make 4000 us per frame; checks of 2 us per packet
    // are then 0.05 %.
    std::printf("checks alone       : %.1f us per frame = %.3f %% of the decode's %.1f us per frame\n", perPacket * 1e6,
                100.0 * perPacket / (mOff / n), mOff / n * 1e6);
    std::ifstream load2("/proc/loadavg");
    std::getline(load2, loadavg);
    std::printf("load after: %s\n", loadavg.c_str());
    if (!made.empty()) std::filesystem::remove(made);
    return 0;
}

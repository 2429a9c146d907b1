// Opening and reading an intact file to its end through qx::Demuxer (the
// engine's own I/O, the container repairs installed as the player installs
// them, repairs on unless QX_RESILIENT=0) beside plain libavformat opening
// the same path with its own file protocol, in every container the player
// names: the 1080p H.264 + AAC clip stream-copied by Debian's ffmpeg where
// the container holds both streams, its video copied and its audio re-encoded
// where only the video fits (MPEG-PS), a clip encoded for the container where
// the video does not fit (Ogg, RealMedia) and the audio alone for the raw
// audio formats. Both sides open and read the file once per round, the
// rounds interleaved (ours, then libavformat), so a shared machine's load
// falls on both alike; the medians of the rounds' wall time and of the
// process's CPU time (every thread; on a loaded machine the steadier of the
// two) are printed with their ratios. The packet counts must match; a row
// whose counts differ is marked.
//
//   build/bench/container_read_bench [ROUNDS] [--only=ours|libavf] [CONTAINER...]
//
// --only reads one side alone (for a profiler: perf record on one side of
// the pair); the other side's columns then read 0. ROUNDS defaults to 5; the containers (mp4 fmp4-sidx mkv ts m2ts ps ogg avi
// asf flv rm aac ac3) default to all. Media: cmake --build build --target
// fixtures-bench; the derived clips are made once into
// $TMPDIR/brimlo-container-read (delete the folder to remake them).
#include "DrainPackets.hpp"
#include "ReadPathWatch.hpp"

#include "demux/Demuxer.hpp"
#include "repair/ContainerRepairs.hpp"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Container {
    const char* key;
    const char* label;
    const char* file;                  // the clip's name in the clips folder
    std::vector<std::string> options;  // ffmpeg's output options after the input (empty: the fixture itself)
    const char* fixture = nullptr;     // a fixture used as it is
};

const std::vector<Container>& containers() {
    static const std::vector<Container> list = {
        {"mp4", "MP4", "", {}, "h264_1080p.mp4"},
        {"fmp4-sidx",
         "fragmented MP4, sidx",
         "h264_1080p_frag_sidx.mp4",
         {"-c", "copy", "-movflags", "frag_keyframe+empty_moov+default_base_moof+global_sidx", "-f", "mp4"}},
        {"mkv", "Matroska", "h264_1080p.mkv", {"-c", "copy", "-f", "matroska"}},
        {"ts", "MPEG-TS, AAC", "h264_1080p.ts", {"-c", "copy", "-f", "mpegts"}},
        {"m2ts", "M2TS", "h264_1080p.m2ts", {"-c", "copy", "-f", "mpegts", "-mpegts_m2ts_mode", "1"}},
        // libavformat's program stream probe takes this H.264 for MP3 audio: MPEG-2, as on discs.
        {"ps",
         "MPEG-PS (MPEG-2 video)",
         "mpeg2_1080p.mpg",
         {"-c:v", "mpeg2video", "-q:v", "4", "-g", "15", "-c:a", "mp2", "-b:a", "192k", "-f", "mpeg"}},
        // Theora at 1080p takes minutes to encode on a loaded machine.
        {"ogg",
         "Ogg (Theora 720p)",
         "theora_720p.ogg",
         {"-vf", "scale=1280:720", "-c:v", "libtheora", "-q:v", "6", "-c:a", "libvorbis", "-f", "ogg"}},
        {"avi", "AVI", "h264_1080p.avi", {"-c", "copy", "-f", "avi"}},
        {"asf", "ASF", "h264_1080p.asf", {"-c", "copy", "-f", "asf"}},
        {"flv", "FLV", "h264_1080p.flv", {"-c", "copy", "-f", "flv"}},
        // RealMedia packets are at most 64 KiB: the coarsest quantiser keeps 1080p key frames under it.
        {"rm", "RealMedia (RV20)", "rv20_1080p.rm", {"-c:v", "rv20", "-qscale:v", "31", "-c:a", "ac3", "-f", "rm"}},
        {"aac", "raw AAC (ADTS)", "aac_10s.aac", {"-vn", "-c:a", "copy", "-f", "adts"}},
        {"ac3", "AC-3", "ac3_10s.ac3", {"-vn", "-c:a", "ac3", "-b:a", "384k", "-f", "ac3"}},
    };
    return list;
}

// The clip of `c`, made from the 1080p fixture when missing; empty on failure.
std::string clipOf(const Container& c) {
    if (c.fixture) {
        const std::string path = brimlo::bench::benchMedia(c.fixture);
        return fs::exists(path) ? path : std::string();
    }
    const fs::path dir = fs::temp_directory_path() / "brimlo-container-read";
    const fs::path path = dir / c.file;
    std::error_code ec;
    if (fs::exists(path, ec) && fs::file_size(path, ec) > 0) return path.string();
    fs::create_directories(dir, ec);
    const std::string source = brimlo::bench::benchMedia("h264_1080p.mp4");
    if (!fs::exists(source)) return {};
    const std::string tmp = path.string() + ".tmp";
    std::vector<std::string> args = {"-nostdin", "-v", "error", "-y", "-i", source, "-map_metadata", "-1"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(tmp);
    std::fprintf(stderr, "making %s\n", path.c_str());
    if (!brimlo::bench::runFfmpeg(std::move(args))) {
        fs::remove(tmp, ec);
        return {};
    }
    fs::rename(tmp, path, ec);
    return ec ? std::string() : path.string();
}

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// CPU time of the whole process (every thread), in milliseconds.
double processCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One open and read to the end through the demuxer's read path; the packets, or -1.
std::int64_t readOurs(qx::Demuxer& demuxer, const std::string& path, AVPacket* pkt) {
    if (demuxer.open(path, false) != 0) return -1;
    std::int64_t packets = 0;
    while (demuxer.readPacket(pkt) == 1) {
        ++packets;
        av_packet_unref(pkt);
    }
    demuxer.close();
    return packets;
}

std::int64_t readPlain(const std::string& path) {
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) != 0) return -1;
    const std::int64_t packets = drainPackets(ctx);
    avformat_close_input(&ctx);
    return packets;
}

double loadAverage() {
    double one = -1;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &one) != 1) one = -1;
        std::fclose(f);
    }
    return one;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    bool oursOnly = false, plainOnly = false;
    std::vector<std::string> wanted;
    for (int i = 1; i < argc; ++i) {
        if (i == 1 && std::atoi(argv[i]) > 0)
            rounds = std::atoi(argv[i]);
        else if (std::strcmp(argv[i], "--only=ours") == 0)
            oursOnly = true;
        else if (std::strcmp(argv[i], "--only=libavf") == 0)
            plainOnly = true;
        else
            wanted.emplace_back(argv[i]);
    }
    qxresil::installContainerRepairs();
    const char* resilient = std::getenv("QX_RESILIENT");
    std::printf("open + read to the end, median of %d rounds; repairs %s; load average %.1f\n", rounds,
                resilient && std::strcmp(resilient, "0") == 0 ? "off (QX_RESILIENT=0)" : "on", loadAverage());
    std::printf("%-24s %6s %8s %9s %9s %7s | %9s %9s %7s\n", "container", "MiB", "packets", "ours ms", "libavf ms",
                "ratio", "ours cpu", "libavf cpu", "ratio");

    qx::Demuxer demuxer;
    AVPacket* pkt = av_packet_alloc();
    int over = 0, failed = 0;
    for (const Container& c : containers()) {
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), c.key) == wanted.end()) continue;
        const std::string path = clipOf(c);
        if (path.empty()) {
            std::printf("%-24s missing media (build the fixtures-bench target; Debian's ffmpeg)\n", c.label);
            ++failed;
            continue;
        }
        std::vector<double> ours, plain, oursCpu, plainCpu;
        std::int64_t ourPackets = 0, plainPackets = 0;
        for (int r = 0; r < rounds; ++r) {
            if (!plainOnly) {
                const auto t0 = Clock::now();
                const double c0 = processCpuMs();
                ourPackets = readOurs(demuxer, path, pkt);
                ours.push_back(msSince(t0));
                oursCpu.push_back(processCpuMs() - c0);
            }
            if (!oursOnly) {
                const auto t0 = Clock::now();
                const double c0 = processCpuMs();
                plainPackets = readPlain(path);
                plain.push_back(msSince(t0));
                plainCpu.push_back(processCpuMs() - c0);
            }
        }
        if (oursOnly) plainPackets = ourPackets;
        if (plainOnly) ourPackets = plainPackets;
        const double a = median(ours), b = median(plain);
        const double ratio = b > 0 ? a / b : 0;
        const double ac = median(oursCpu), bc = median(plainCpu);
        if (ratio > 1.10) ++over;
        const bool same = ourPackets == plainPackets && ourPackets > 0;
        if (!same) ++failed;
        std::printf("%-24s %6.1f %8lld %9.2f %9.2f %6.2fx | %9.2f %9.2f %6.2fx%s%s\n", c.label,
                    static_cast<double>(fs::file_size(path)) / (1 << 20), static_cast<long long>(plainPackets), a, b,
                    ratio, ac, bc, bc > 0 ? ac / bc : 0, ratio > 1.10 ? "  over 1.10x" : "",
                    same ? "" : ("  packets differ: ours " + std::to_string(ourPackets)).c_str());
    }
    av_packet_free(&pkt);
    std::printf("%d over 1.10x, %d failed; load average %.1f\n", over, failed, loadAverage());
    return failed ? 1 : 0;
}

// Decoding speed of the hardware-path and the software decoder against
// Debian's ffmpeg.
//
//   video_decode_bench [--hw|--sw] [--runs N] [FILE...]
//        default: both decoders, 3 runs, the 1080p H.264 and HEVC clips of
//        the benchmark corpus (and its AV1 clip for the software decoder)
//   video_decode_bench --dovi [--runs N] [--size WxH] [--keep DIR]
//        a 1080p (or WxH) profile 8.1 Dolby Vision clip (240 frames, one RPU
//        each, made at start by Debian's x265 and ffmpeg) through
//        QXDoviDecoder over the software decoder, beside that decoder alone;
//        the last line gives the wrapper's share of the wrapped decode's
//        time. --keep leaves the clip in DIR with its 'dvvC' box (added by
//        brimlo-dovi-fixture), so that a player takes it as Dolby Vision.
//   video_decode_bench --dovi7 [--runs N] [--keep DIR]
//        a 1080p profile 7 dual-layer clip (two MP4 tracks: a 1920x1080 base
//        layer and a 960x540 enhancement layer with one RPU per frame that
//        asks for it; 240 frames, made at start by Debian's x265 and ffmpeg
//        and brimlo-dovi-fixture), read through the demuxer that pairs the
//        layers: the base layer alone through the software decoder, then
//        QXDoviDecoder over it with the enhancement decoder on the hardware
//        path and in software, beside `ffmpeg -i F -f null -` (the base layer)
//        and with `-map 0:v` (both layers); the enhancement layer's share of
//        the wrapped decode's time is given for each. --keep leaves the clip
//        in DIR.
//   video_decode_bench --checks [--runs N] [FILE...]
//        the video packet checks the decode thread runs before the decoder
//        (Motion JPEG Huffman counts and segment lengths, VP8 start codes,
//        VP9 key-frame headers and superframe indexes): the software decoder
//        (low delay, as the player sets it up) with the checks on and off in
//        paired runs over the 1080p Motion JPEG and VP9 clips of the benchmark
//        corpus, beside `ffmpeg -i F -f null -`; with the time spent inside
//        the checks, measured around each call, as a share of the decode
//   video_decode_bench --av1 [--runs N] [FILE...]
//        10-bit AV1 at 1080p and 4K (benchmark corpus): the software decoder's
//        direct dav1d path (planar output, as the player sets it up) against
//        its libavcodec path and the hardware-path stand-in, each beside
//        `ffmpeg -c:v libdav1d`; with CPU seconds of both sides and the
//        direct path's peak pool slots and their memory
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
#include "decode/DoviEnhancementDecoder.hpp"
#include "decode/QXDirectPicturePool.hpp"
#include "decode/QXDoviDecoder.hpp"
#include "decode/QXFFmpegDecoder.hpp"
#include "decode/QXVideoDecoder.hpp"

#include "demux/Demuxer.hpp"
#include "dovi/DoviAttachmentKeys.hpp"
#include "io/DoviConfigRecord.hpp"
#include "repair/MotionJpegPacketRepair.hpp"
#include "repair/Vp8StartCodeRepair.hpp"
#include "repair/Vp9PacketRepair.hpp"

#include <brimlo/testing/DoviRpuWriter.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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
    double cpuSeconds = 0;
    bool ok = false;
    std::uint64_t peakSlots = 0;  // direct AV1 path only
    std::size_t slotBytes = 0;
    double checkSeconds = 0;      // inside the packet checks
    long repairs = 0;             // records they found
};

// The packet check the decode thread runs for a codec; null for others.
qx::PacketValidator packetCheckFor(AVCodecID codec) {
    switch (codec) {
    case AV_CODEC_ID_MJPEG: return qxresil::checkMotionJpegPacket;
    case AV_CODEC_ID_VP8: return qxresil::checkVp8Packet;
    case AV_CODEC_ID_VP9: return qxresil::checkVp9Packet;
    default: return nullptr;
    }
}

double cpuSecondsOf(int who) {
    rusage u{};
    getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// dovi: the decoder is wrapped in QXDoviDecoder with this configuration
// record (null: the bare decoder).
Result decodeWithEngine(const std::string& path, std::unique_ptr<QXVideoDecoding> decoder,
                        const AVDOVIDecoderConfigurationRecord* dovi, bool checks = false) {
    Result r;
    const auto t0 = Clock::now();
    const double cpu0 = cpuSecondsOf(RUSAGE_SELF);
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) != 0) return r;
    avformat_find_stream_info(fmt, nullptr);
    const int idx = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (idx < 0) {
        avformat_close_input(&fmt);
        return r;
    }
    const AVStream* st = fmt->streams[idx];
    const auto* software = dynamic_cast<const QXFFmpegDecoder*>(decoder.get());
    if (dovi) {
        decoder = QXDoviDecoder::create(std::move(decoder), st->codecpar, st->time_base, *dovi, false);
        if (!decoder) {
            avformat_close_input(&fmt);
            return r;
        }
    }
    if (decoder->setupWithCodecParameters(st->codecpar, st->time_base.num, st->time_base.den) != 0) {
        avformat_close_input(&fmt);
        return r;
    }
    const qx::PacketValidator check = checks ? packetCheckFor(st->codecpar->codec_id) : nullptr;
    qx::PacketRepairRecords records;
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == idx && check) {
            const auto c0 = Clock::now();
            records.clear();
            check(pkt->data, static_cast<std::size_t>(pkt->size), records);
            r.checkSeconds += std::chrono::duration<double>(Clock::now() - c0).count();
            r.repairs += static_cast<long>(records.size());
        }
        if (pkt->stream_index == idx && decoder->decodePacketOutput(pkt).pixelBuffer) ++r.frames;
        av_packet_unref(pkt);
    }
    while (decoder->decodePacketOutput(nullptr).pixelBuffer) ++r.frames;
    av_packet_free(&pkt);
    if (software && software->directPicturePool()) {
        r.peakSlots = software->directPicturePool()->stats().peakSlots;
        const QXDirectPoolCensus c = software->directPicturePool()->census();
        r.slotBytes = c.slots ? c.bytes / c.slots : 0;
    }
    decoder->shutdown();
    avformat_close_input(&fmt);
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.cpuSeconds = cpuSecondsOf(RUSAGE_SELF) - cpu0;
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

Result decodeWithFfmpeg(const std::string& path, int threads, bool allVideo = false, bool dav1d = false) {
    Result r;
    r.frames = countFrames(path);
    const std::string t = std::to_string(threads);
    std::vector<std::string> args = {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                                     "-threads",        t};
    if (dav1d) args.insert(args.end(), {"-c:v", "libdav1d"});
    args.insert(args.end(), {"-i", path});
    if (allVideo) args.insert(args.end(), {"-map", "0:v"});
    args.insert(args.end(), {"-an", "-f", "null", "-"});
    const double cpu0 = cpuSecondsOf(RUSAGE_CHILDREN);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto t0 = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return r;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return r;
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.cpuSeconds = cpuSecondsOf(RUSAGE_CHILDREN) - cpu0;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

bool runCommand(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The colour offsets of the bench clips' RPUs: black and neutral chroma
// (0, 1/2, 1/2 in units of 2^28), so that the kept clips show the pattern.
void watchableOffsets(brimlo::testing::dovi::Rpu& rpu) { rpu.color.yccOffset = {0, 1u << 27, 1u << 27}; }

// A 10-bit profile 8.1 clip of `frames` frames at `size` (WxH) in dir:
// Debian's x265 encodes ffmpeg's test pattern with one RPU per frame (level
// 1, 2 and 5 metadata, changing every frame) and Debian's ffmpeg puts it in
// MP4. Empty on failure.
std::string makeDoviClip(const std::string& dir, int frames, const std::string& size) {
    namespace dv = brimlo::testing::dovi;
    const std::string rpus = dir + "/rpu.bin", hevc = dir + "/clip.hevc", mp4 = dir + "/dovi_p81.mp4";
    FILE* f = std::fopen(rpus.c_str(), "wb");
    if (!f) return {};
    for (int i = 0; i < frames; ++i) {
        dv::Rpu rpu = dv::profile81();
        watchableOffsets(rpu);
        rpu.dmV1 = {dv::level1(0, 2000 + i, 1000), dv::level2(2081, {2048, 2048, 2048, 2048, 2048}, 0),
                    dv::level5(0, 0, 0, 0)};
        const dv::Bytes record = dv::nalPayload(dv::body(rpu));
        std::fwrite("\0\0\0\1", 1, 4, f);
        std::fwrite(record.data(), 1, record.size(), f);
    }
    std::fclose(f);
    const std::string n = std::to_string(frames);
    const std::string pipeline =
        "/usr/bin/ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=" + size + ":rate=24 -frames:v " + n +
        " -pix_fmt yuv420p10le -strict -1 -f yuv4mpegpipe - | /usr/bin/x265 --y4m --input - --preset ultrafast "
        "--output-depth 10 --frames " +
        n + " --dolby-vision-profile 8.1 --dolby-vision-rpu " + rpus +
        " --vbv-bufsize 20000 --vbv-maxrate 20000 --hdr10 --master-display "
        "'G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1)' --max-cll 1000,400 "
        "--log-level error -o " +
        hevc;
    if (!runCommand({"/bin/sh", "-c", pipeline})) return {};
    if (!runCommand({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-r", "24", "-i", hevc, "-c", "copy",
                     "-tag:v", "hvc1", mp4}))
        return {};
    return mp4;
}

// A 1080p profile 7 dual-layer clip of `frames` frames in dir: a 10-bit
// 1920x1080 base layer and a 10-bit 960x540 enhancement layer carrying one
// RPU per frame that asks for the enhancement layer (x265 writes the RPUs
// into the layer it encodes; no B pictures, since the raw streams carry no
// presentation times for ffmpeg to keep), muxed by ffmpeg as two MP4 tracks, then given
// their Dolby Vision configuration boxes and the enhancement track's 'vdep'
// reference by brimlo-dovi-fixture. Empty on failure.
std::string makeDoviProfile7Clip(const std::string& dir, int frames) {
    namespace dv = brimlo::testing::dovi;
    const std::string rpus = dir + "/rpu7.bin", bl = dir + "/bl.hevc", el = dir + "/el.hevc",
                      layers = dir + "/layers.mp4", mp4 = dir + "/dovi_p7_1080p.mp4";
    FILE* f = std::fopen(rpus.c_str(), "wb");
    if (!f) return {};
    for (int i = 0; i < frames; ++i) {
        dv::Rpu rpu = dv::profile81();
        rpu.disableResidual = false;
        rpu.nlq.fill({512, 1u << 23, 1u << 12, 0});
        watchableOffsets(rpu);
        rpu.dmV1 = {dv::level1(0, 2000 + i, 1000)};
        const dv::Bytes record = dv::nalPayload(dv::body(rpu));
        std::fwrite("\0\0\0\1", 1, 4, f);
        std::fwrite(record.data(), 1, record.size(), f);
    }
    std::fclose(f);
    const std::string n = std::to_string(frames);
    auto encode = [&](const std::string& size, const std::string& filter, const std::string& extra,
                      const std::string& out) {
        return runCommand(
            {"/bin/sh", "-c",
             "/usr/bin/ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=" + size + ":rate=24" + filter +
                 " -frames:v " + n +
                 " -pix_fmt yuv420p10le -strict -1 -f yuv4mpegpipe - | /usr/bin/x265 --y4m --input - "
                 "--preset ultrafast --output-depth 10 --keyint 24 --no-scenecut --bframes 0 --no-progress --frames " +
                 n + " " + extra + " --log-level error -o " + out});
    };
    if (!encode("1920x1080", "", "", bl)) return {};
    // The enhancement layer is a residual: the pattern squeezed to an eighth
    // around the neutral code (a whole picture as residual floods the
    // rebuilt picture with one colour).
    if (!encode("960x540", ",format=yuv420p10le,lutyuv=y=448+val/8:u=448+val/8:v=448+val/8",
                "--dolby-vision-profile 8.1 --dolby-vision-rpu " + rpus +
                    " --vbv-bufsize 20000 --vbv-maxrate 20000 --hdr10 --master-display "
                    "'G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1)' --max-cll 1000,400",
                el))
        return {};
    if (!runCommand({"/usr/bin/ffmpeg",
                     "-nostdin",
                     "-loglevel",
                     "error",
                     "-y",
                     "-r",
                     "24",
                     "-i",
                     bl,
                     "-r",
                     "24",
                     "-i",
                     el,
                     "-map",
                     "0",
                     "-map",
                     "1",
                     "-c",
                     "copy",
                     "-tag:v",
                     "hvc1",
                     layers}))
        return {};
    // dv_version 1.0; profile 7, level 6; rpu, el, bl flags; compatibility id 6 (base) and 0.
    const std::string pad(38, '0');
    if (!runCommand({BRIMLO_DOVI_FIXTURE_TOOL, "mp4", layers, mp4, "entry:1:dvcC:01000e0960" + pad,
                     "entry:2:dvcC:01000e0e00" + pad, "tref:2:vdep:1"}))
        return {};
    return mp4;
}

struct DualResult {
    Result decode;
    long withEnhancement = 0;  // pictures that left with their enhancement picture
};

// The clip read through the demuxer (which pairs the layers) and decoded by
// the software decoder, bare or wrapped with the enhancement decoder that
// makeEnhancement makes.
DualResult decodeDualLayer(const std::string& path, bool wrap, const qx::DoviEnhancementDecoderMaker& makeEnhancement) {
    DualResult r;
    const auto t0 = Clock::now();
    qx::Demuxer demuxer;
    if (demuxer.open(path, true) != 0 || demuxer.videoIndex() < 0) return r;
    const AVStream* st = demuxer.formatContext()->streams[demuxer.videoIndex()];
    std::unique_ptr<QXVideoDecoding> decoder = std::make_unique<QXFFmpegDecoder>();
    if (wrap) {
        const auto record = qx::doviConfigRecord(st->codecpar);
        if (!record) return r;
        decoder =
            QXDoviDecoder::create(std::move(decoder), st->codecpar, st->time_base, *record, false, makeEnhancement);
        if (!decoder) return r;
    }
    if (decoder->setupWithCodecParameters(st->codecpar, st->time_base.num, st->time_base.den) != 0) return r;
    auto take = [&](const QXDecodedVideoOutput& o) {
        if (!o.pixelBuffer) return false;
        ++r.decode.frames;
        r.withEnhancement += o.pixelBuffer->attachments().get(qx::kDoviEnhancementAttachmentKey).has_value();
        return true;
    };
    AVPacket* pkt = av_packet_alloc();
    while (demuxer.readPacket(pkt) == 1) {
        if (pkt->stream_index == demuxer.videoIndex()) take(decoder->decodePacketOutput(pkt));
        av_packet_unref(pkt);
    }
    while (take(decoder->decodePacketOutput(nullptr))) {}
    av_packet_free(&pkt);
    decoder->shutdown();
    r.decode.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.decode.ok = true;
    return r;
}

int runProfile7(int runs, const std::string& keep) {
    char dir[] = "/tmp/dovi7-decode-bench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    const std::string clip = makeDoviProfile7Clip(dir, 240);
    if (clip.empty()) {
        std::printf("could not make the profile 7 clip (x265 and ffmpeg from Debian, brimlo-dovi-fixture)\n");
        std::filesystem::remove_all(dir);
        return 1;
    }
    const qx::DoviEnhancementDecoderMaker hardware = qx::makeDoviEnhancementDecoder;
    const qx::DoviEnhancementDecoderMaker software = [](const qx::DoviEnhancementDecoderRequest& request) {
        qx::DoviEnhancementDecoderRequest r = request;
        r.preferSoftware = true;
        return qx::makeDoviEnhancementDecoder(r);
    };
    struct DualMode {
        const char* name;
        bool wrap;
        const qx::DoviEnhancementDecoderMaker* make;
        DualResult best;
    };
    std::vector<DualMode> modes = {{"base layer alone: QXFFmpegDecoder(low delay)", false, &hardware, {}},
                                   {"QXDoviDecoder, enhancement on the hardware path", true, &hardware, {}},
                                   {"QXDoviDecoder, enhancement on QXFFmpegDecoder", true, &software, {}}};
    Result ffBase, ffBoth;
    const int threads = sessionThreads();
    for (int run = 0; run < runs; ++run) {
        for (DualMode& m : modes) {
            DualResult a = decodeDualLayer(clip, m.wrap, *m.make);
            if (a.decode.ok && (!m.best.decode.ok || a.decode.seconds < m.best.decode.seconds)) m.best = a;
        }
        Result b = decodeWithFfmpeg(clip, threads);
        if (b.ok && (!ffBase.ok || b.seconds < ffBase.seconds)) ffBase = b;
        Result c = decodeWithFfmpeg(clip, threads, true);
        if (c.ok && (!ffBoth.ok || c.seconds < ffBoth.seconds)) ffBoth = c;
    }
    int failures = 0;
    for (const DualMode& m : modes) {
        if (!m.best.decode.ok) {
            std::printf("%s: failed\n", m.name);
            ++failures;
            continue;
        }
        std::printf("%s: %ld frames (%ld with the enhancement picture) %.3f s %.1f fps", m.name, m.best.decode.frames,
                    m.best.withEnhancement, m.best.decode.seconds, m.best.decode.frames / m.best.decode.seconds);
        if (m.wrap && modes[0].best.decode.ok)
            std::printf(" | enhancement layer's share %.1f %%",
                        100.0 * (m.best.decode.seconds - modes[0].best.decode.seconds) / m.best.decode.seconds);
        std::printf("\n");
    }
    if (ffBase.ok) std::printf("ffmpeg -f null (base layer): %.3f s %.1f fps\n", ffBase.seconds, 240 / ffBase.seconds);
    if (ffBoth.ok)
        std::printf("ffmpeg -map 0:v -f null (both layers): %.3f s, %.1f base frames/s\n", ffBoth.seconds,
                    240 / ffBoth.seconds);
    if (!keep.empty()) {
        std::error_code error;
        std::filesystem::copy_file(clip, keep + "/dovi_p7_1080p.mp4",
                                   std::filesystem::copy_options::overwrite_existing, error);
        if (error)
            std::printf("the clip could not be kept in %s: %s\n", keep.c_str(), error.message().c_str());
        else
            std::printf("clip kept as %s/dovi_p7_1080p.mp4\n", keep.c_str());
    }
    std::filesystem::remove_all(dir);
    return failures || !ffBase.ok ? 1 : 0;
}

}  // namespace

struct Mode {
    const char* name;
    bool software;
    bool throughput;    // software only: frame threads, N threads
    bool dovi = false;  // through QXDoviDecoder
    bool planar = false;  // software only: the direct AV1 path may hand out planar pictures
};

// The packet checks on and off, paired run by run, beside ffmpeg.
int runPacketChecks(std::vector<std::string> files, int runs) {
    if (files.empty())
        files = {BRIMLO_BENCH_FIXTURES_DEFAULT "/mjpeg_1080p.avi", BRIMLO_BENCH_FIXTURES_DEFAULT "/vp9_1080p.webm"};
    const int threads = sessionThreads();
    int failures = 0;
    for (const auto& f : files) {
        Result on, off, theirs;
        double checkShare = 1;
        std::vector<double> ratios;
        for (int run = 0; run < runs; ++run) {
            // Off and on in turn, the order swapped every run.
            Result pair[2];
            for (int k = 0; k < 2; ++k) {
                const bool checks = (k + run) % 2 == 1;
                pair[checks] = decodeWithEngine(f, std::make_unique<QXFFmpegDecoder>(), nullptr, checks);
            }
            if (!pair[0].ok || !pair[1].ok) break;
            ratios.push_back(pair[1].seconds / pair[0].seconds);
            if (!off.ok || pair[0].seconds < off.seconds) off = pair[0];
            if (!on.ok || pair[1].seconds < on.seconds) on = pair[1];
            checkShare = std::min(checkShare, pair[1].checkSeconds / pair[1].seconds);
            Result b = decodeWithFfmpeg(f, threads);
            if (b.ok && (!theirs.ok || b.seconds < theirs.seconds)) theirs = b;
        }
        if (!on.ok || !off.ok || !theirs.ok) {
            std::printf("%s: failed\n", f.c_str());
            ++failures;
            continue;
        }
        std::sort(ratios.begin(), ratios.end());
        std::printf("%s: checks off %.1f fps | checks on %.1f fps (%ld repairs) | ffmpeg %.1f fps\n", f.c_str(),
                    off.frames / off.seconds, on.frames / on.seconds, on.repairs, theirs.frames / theirs.seconds);
        std::printf("    paired on/off time ratio: median %.4f (min %.4f, max %.4f over %zu runs); inside the "
                    "checks: %.3f %% of the decode (%.1f us/packet)\n",
                    ratios[ratios.size() / 2], ratios.front(), ratios.back(), ratios.size(), 100.0 * checkShare,
                    1e6 * on.checkSeconds / std::max(1L, on.frames));
        std::fflush(stdout);
    }
    return failures ? 1 : 0;
}

int main(int argc, char** argv) {
    std::vector<std::string> files;
    bool hw = true, sw = true, dovi = false, dovi7 = false, av1 = false, checks = false;
    int runs = 3;
    std::string keep, size = "1920x1080";
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--dovi"))
            dovi = true;
        else if (!std::strcmp(argv[i], "--dovi7"))
            dovi7 = true;
        else if (!std::strcmp(argv[i], "--keep") && i + 1 < argc)
            keep = argv[++i];
        else if (!std::strcmp(argv[i], "--size") && i + 1 < argc)
            size = argv[++i];
        else if (!std::strcmp(argv[i], "--av1"))
            av1 = true;
        else if (!std::strcmp(argv[i], "--checks"))
            checks = true;
        else if (!std::strcmp(argv[i], "--hw"))
            sw = false;
        else if (!std::strcmp(argv[i], "--sw"))
            hw = false;
        else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc)
            runs = std::clamp(std::atoi(argv[++i]), 1, 50);
        else
            files.emplace_back(argv[i]);
    }
    if (!keep.empty()) {
        // Made before the clips, so a bad folder costs nothing.
        std::error_code error;
        std::filesystem::create_directories(keep, error);
        if (error || !std::filesystem::is_directory(keep)) {
            std::printf("--keep %s: not a folder that can be made (%s)\n", keep.c_str(), error.message().c_str());
            return 1;
        }
    }
    if (dovi7) return runProfile7(runs, keep);
    if (checks) return runPacketChecks(files, runs);
    // The Dolby Vision decoder against its bare base decoder on a profile 8.1
    // clip made here (its MP4 has no configuration box: the record is given).
    AVDOVIDecoderConfigurationRecord record{};
    record.dv_version_major = 1;
    record.dv_profile = 8;
    record.dv_level = 4;
    record.rpu_present_flag = 1;
    record.bl_present_flag = 1;
    record.dv_bl_signal_compatibility_id = 1;
    char dir[] = "/tmp/dovi-decode-bench-XXXXXX";
    if (dovi) {
        if (!mkdtemp(dir)) return 1;
        const std::string clip = makeDoviClip(dir, 240, size);
        if (clip.empty()) {
            std::printf("could not make the profile 8.1 clip (x265 and ffmpeg from Debian)\n");
            return 1;
        }
        files = {clip};
        if (!keep.empty()) {
            // dv_version 1.0; profile 8, level 9 (up to 2160p60); rpu and bl flags; compatibility id 1.
            const std::string kept = keep + "/dovi_p81_" + size + ".mp4";
            if (runCommand({BRIMLO_DOVI_FIXTURE_TOOL, "mp4", clip, kept, "entry:1:dvvC:0100104d10" + std::string(38, '0')}))
                std::printf("clip kept as %s\n", kept.c_str());
        }
    }
    if (av1 && files.empty())
        files = {BRIMLO_BENCH_FIXTURES_DEFAULT "/av1_10bit_1080p.mkv", BRIMLO_BENCH_FIXTURES_DEFAULT "/av1_10bit_4k.mkv"};
    if (files.empty()) {
        files = {BRIMLO_BENCH_FIXTURES_DEFAULT "/h264_1080p.mp4", BRIMLO_BENCH_FIXTURES_DEFAULT "/hevc10_1080p.mp4"};
        if (sw) files.push_back(BRIMLO_BENCH_FIXTURES_DEFAULT "/av1_1080p.mkv");
    }
    const int threads = sessionThreads();
    std::vector<Mode> modes;
    if (dovi) {
        modes.push_back({"QXFFmpegDecoder(low delay)", true, false});
        modes.push_back({"QXDoviDecoder(QXFFmpegDecoder, low delay)", true, false, true});
        hw = sw = false;
    }
    if (av1) {
        modes.push_back({"QXFFmpegDecoder(direct dav1d, planar)", true, false, false, true});
        modes.push_back({"QXFFmpegDecoder(libavcodec)", true, false});
        modes.push_back({"QXVideoDecoder(stand-in)", false, false});
        hw = sw = false;
    }
    if (hw) modes.push_back({"QXVideoDecoder", false, false});
    if (sw) {
        modes.push_back({"QXFFmpegDecoder(low delay)", true, false});
        modes.push_back({"QXFFmpegDecoder(throughput)", true, true});
    }
    int failures = 0;
    for (const auto& f : files) {
        double bare = 0, wrapped = 0;  // best seconds of the two Dolby Vision modes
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
                if (m.software) {
                    auto software = std::make_unique<QXFFmpegDecoder>();
                    software->planarOutputEnabled = m.planar;
                    decoder = std::move(software);
                } else {
                    decoder = std::make_unique<QXVideoDecoder>();
                }
                Result a = decodeWithEngine(f, std::move(decoder), m.dovi ? &record : nullptr);
                if (a.ok && (!ours.ok || a.seconds < ours.seconds)) ours = a;
                Result b = decodeWithFfmpeg(f, threads, false, av1);
                if (b.ok && (!theirs.ok || b.seconds < theirs.seconds)) theirs = b;
            }
            if (!ours.ok || !theirs.ok) {
                std::printf("%s: %s failed\n", f.c_str(), ours.ok ? "ffmpeg" : m.name);
                ++failures;
                continue;
            }
            const double ourFps = ours.frames / ours.seconds;
            const double theirFps = theirs.frames / theirs.seconds;
            std::printf("%s (threads %d): %s %ld frames %.1f fps | ffmpeg %ld frames %.1f fps | ratio %.3f\n",
                        f.c_str(), threads, m.name, ours.frames, ourFps, theirs.frames, theirFps, ourFps / theirFps);
            if (av1)
                std::printf("    cpu: ours %.1f s (%.2f ms/frame) | ffmpeg %.1f s (%.2f ms/frame)\n", ours.cpuSeconds,
                            1000.0 * ours.cpuSeconds / std::max(1L, ours.frames), theirs.cpuSeconds,
                            1000.0 * theirs.cpuSeconds / std::max(1L, theirs.frames));
            if (ours.peakSlots)
                std::printf("    pool: peak %llu slots, %.1f MiB each, %.1f MiB at peak\n",
                            static_cast<unsigned long long>(ours.peakSlots), ours.slotBytes / 1048576.0,
                            ours.peakSlots * ours.slotBytes / 1048576.0);
            std::fflush(stdout);
            (m.dovi ? wrapped : bare) = ours.seconds;
        }
        if (dovi && bare > 0 && wrapped > 0)
            std::printf("%s: the Dolby Vision decoder's share of the wrapped decode: %.1f %%\n", f.c_str(),
                        100.0 * (wrapped - bare) / wrapped);
    }
    if (dovi) std::filesystem::remove_all(dir);
    return failures ? 1 : 0;
}

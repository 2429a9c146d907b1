// What audio playback costs the CPU: decoding to the output's layout and the
// output's render path, per second of audio, and a real-time run of the whole
// chain on the null unit (process CPU over wall time). Beside them, Debian's
// ffmpeg decoding the same file. The goal: under 2% of one core in steady
// state.
//
//   bench/audio_pipeline_bench [--benchmark_filter=...]
// Media: the base corpus (BRIMLO_FIXTURES or the build tree's fixtures/).
#include "audio-out/QXAudioOutput.hpp"
#include "decode/QXAudioDecoder.hpp"

#include "platform/AudioHardware.hpp"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::string fixture(const char* name) {
    const char* dir = std::getenv("BRIMLO_FIXTURES");
    return std::string(dir ? dir : BRIMLO_FIXTURES_DEFAULT) + "/" + name;
}

double cpuSeconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// All packets of the file's audio stream, read once.
struct Stream {
    AVCodecParameters* par = nullptr;
    std::vector<AVPacket*> packets;
    explicit Stream(const std::string& path) {
        AVFormatContext* fmt = nullptr;
        if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return;
        avformat_find_stream_info(fmt, nullptr);
        const int si = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (si >= 0) {
            par = avcodec_parameters_alloc();
            avcodec_parameters_copy(par, fmt->streams[si]->codecpar);
            AVPacket* pkt = av_packet_alloc();
            while (av_read_frame(fmt, pkt) >= 0) {
                if (pkt->stream_index == si) packets.push_back(av_packet_clone(pkt));
                av_packet_unref(pkt);
            }
            av_packet_free(&pkt);
        }
        avformat_close_input(&fmt);
    }
    ~Stream() {
        for (auto* p : packets) av_packet_free(&p);
        avcodec_parameters_free(&par);
    }
};

// Decoding to stereo float at 48 kHz: CPU per second of audio.
void BM_Decode(benchmark::State& state, const char* name) {
    Stream s(fixture(name));
    if (!s.par) {
        state.SkipWithError("fixture missing");
        return;
    }
    QXAudioDecoder dec;
    std::vector<float> pcm;
    double audioSeconds = 0;
    for (auto _ : state) {
        dec.setupWithCodecParameters(s.par, 3);
        pcm.clear();
        for (auto* p : s.packets) dec.decodePacket(p, pcm);
        while (dec.decodePacket(nullptr, pcm) == 1) {
        }
        audioSeconds += double(pcm.size() / 2) / 48000.0;
    }
    state.counters["cpu_per_audio_s"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK_CAPTURE(BM_Decode, aac, "aac.aac")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, ac3, "ac3.ac3")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, flac, "flac.flac")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, opus, "opus.opus")->Unit(benchmark::kMillisecond);

// The render path: writes and 512-frame render callbacks on a manual unit.
void BM_RenderRing(benchmark::State& state) {
    platform::AudioHardware::shared().forceNullOutput();  // no device probing in the figures
    platform::AudioOutputUnit* unit = nullptr;
    auto out = QXAudioOutput::create([&] {
        auto u = platform::AudioOutputUnit::createManual();
        unit = u.get();
        return u;
    });
    out->setup();
    out->start();
    std::vector<float> pcm(512 * 2, 0.25f), device(512 * 2);
    std::int64_t frames = 0;
    for (auto _ : state) {
        out->writePCM(pcm.data(), 512, 2, 1.0, out->currentEpoch());
        unit->pull(512, device.data());
        frames += 512;
    }
    state.counters["cpu_per_audio_s"] =
        benchmark::Counter(double(frames) / 48000.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RenderRing);

// The whole chain in real time on the null unit: decode, write, render.
void BM_NullUnitSteadyState(benchmark::State& state) {
    Stream s(fixture("aac.aac"));
    if (!s.par) {
        state.SkipWithError("fixture missing");
        return;
    }
    platform::AudioHardware::shared().forceNullOutput();
    for (auto _ : state) {
        auto out = QXAudioOutput::create([] { return platform::AudioOutputUnit::createNull(); });
        out->setup();
        QXAudioDecoder dec;
        dec.setupWithCodecParameters(s.par, out->outputChannelMask());
        out->start();
        std::vector<float> pcm;
        const double cpu0 = cpuSeconds(RUSAGE_SELF);
        const auto wall0 = std::chrono::steady_clock::now();
        // 6 s of audio: the ring's half second fills first, then the writer
        // keeps pace with the unit.
        for (int loop = 0; loop < 3; ++loop) {
            dec.flush();
            for (auto* p : s.packets) {
                pcm.clear();
                if (dec.decodePacket(p, pcm) == 1)
                    out->writePCM(pcm.data(), int(pcm.size() / 2), 2, 1.0, out->currentEpoch());
            }
        }
        while (out->bufferedFrames() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        const double cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
        out->stop();
        state.counters["percent_of_core"] = 100.0 * cpu / wall;
        state.counters["wall_s"] = wall;
    }
}
BENCHMARK(BM_NullUnitSteadyState)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Debian's ffmpeg decoding the same file to nothing, for comparison.
void BM_DebianFfmpegDecode(benchmark::State& state) {
    const std::string path = fixture("aac.aac");
    for (auto _ : state) {
        const double before = cpuSeconds(RUSAGE_CHILDREN);
        std::vector<std::string> args = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", path, "-f", "null", "-"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("ffmpeg not found");
            return;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        state.counters["cpu_per_audio_s"] = (cpuSeconds(RUSAGE_CHILDREN) - before) / 2.0;
    }
}
BENCHMARK(BM_DebianFfmpegDecode)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// The whole open of a recording whose movie box is lost: a copy of the small
// H.264 clip (2 s, 320x240, no B-frames, parameter sets in band) cut before
// its movie box, opened by the demuxer (failed open, diagnosis, frame
// carving, synthetic movie box, reopen) and drained, beside the complete clip
// opened and drained the same way; and the same clip coded with B-frames, cut
// likewise, whose order is inferred and proved by a private decode of every
// frame. Then a long recording (1080p H.264 with its parameter sets in band,
// about 200 MB, made once per run with Debian's ffmpeg in the temporary
// folder) cut before its movie box: the open-failure planning alone (MB/s
// over the file, and its time), the whole open, and how soon an open returns
// after a stop that arrives while it plans; and a 200 MB file with nothing
// to repair, whose open fails. Media: the test fixtures and
// ffmpeg on the PATH; then build/bench/moov_lost_open_bench.
#include "DrainPackets.hpp"

#include "demux/Demuxer.hpp"
#include "repair/ContainerRepairs.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::string fixture(const char* name) {
    const char* dir = std::getenv("BRIMLO_FIXTURES");
    return std::string(dir ? dir : BRIMLO_FIXTURES_DEFAULT) + "/" + name;
}

// A copy of the clip cut where its movie box begins; empty when it has none.
std::string cutCopy(const std::string& path, const std::string& name = "moov-lost") {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t at = 0;
    while (at + 8 <= bytes.size()) {
        const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data() + at);
        const std::uint32_t size = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                                   (std::uint32_t{b[2]} << 8) | b[3];
        if (std::memcmp(b + 4, "moov", 4) == 0) break;
        if (size < 8) return {};
        at += size;
    }
    if (at + 8 > bytes.size()) return {};
    const std::string out = (fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + ".mp4")).string();
    std::ofstream(out, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(at));
    return out;
}

void OpenAndDrain(benchmark::State& state, const std::string& path) {
    qxresil::installContainerRepairs();
    qx::Demuxer demuxer;
    std::int64_t packets = 0;
    for (auto _ : state) {
        if (demuxer.open(path, false) != 0) {
            state.SkipWithError("open failed");
            return;
        }
        packets += drainPackets(demuxer.formatContext());
        demuxer.close();
    }
    state.SetItemsProcessed(packets);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(fs::file_size(path)));
}

void CompleteFile(benchmark::State& state) {
    const std::string path = fixture("carve_h264_inband.mp4");
    if (!fs::exists(path)) return state.SkipWithError("missing fixture");
    OpenAndDrain(state, path);
}

void MovieBoxLost(benchmark::State& state) {
    const std::string whole = fixture("carve_h264_inband.mp4");
    if (!fs::exists(whole)) return state.SkipWithError("missing fixture");
    const std::string path = cutCopy(whole);
    if (path.empty()) return state.SkipWithError("no movie box to cut");
    OpenAndDrain(state, path);
    fs::remove(path);
}

void BFramesCompleteFile(benchmark::State& state) {
    const std::string path = fixture("carve_h264_bframes.mp4");
    if (!fs::exists(path)) return state.SkipWithError("missing fixture");
    OpenAndDrain(state, path);
}

void BFramesMovieBoxLost(benchmark::State& state) {
    const std::string whole = fixture("carve_h264_bframes.mp4");
    if (!fs::exists(whole)) return state.SkipWithError("missing fixture");
    const std::string path = cutCopy(whole);
    if (path.empty()) return state.SkipWithError("no movie box to cut");
    OpenAndDrain(state, path);
    fs::remove(path);
}

// The long recording cut before its movie box, made on first use and removed
// at exit; empty when ffmpeg failed. About 270 s of 1080p at 6 Mbit/s (some
// 6,800 frames): 8 s are encoded (the test pattern under moving noise, the
// parameter sets before every key frame, no B-frames) and looped 34 times
// without re-encoding.
const std::string& longCutRecording() {
    static const std::string path = [] {
        const fs::path dir = fs::temp_directory_path() / ("moov-lost-long-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        const std::string part = (dir / "part.mp4").string(), whole = (dir / "whole.mp4").string();
        const std::string encode =
            "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=8 "
            "-vf noise=alls=12:allf=t -an -c:v libx264 -preset ultrafast -g 50 -bf 0 -b:v 6M -maxrate 6M "
            "-bufsize 6M -pix_fmt yuv420p -x264-params threads=3:repeat-headers=1 " + part;
        const std::string loop = "ffmpeg -nostdin -hide_banner -loglevel error -y -stream_loop 33 -i " + part +
                                 " -c copy " + whole;
        if (std::system(encode.c_str()) != 0 || std::system(loop.c_str()) != 0) return std::string();
        const std::string cut = cutCopy(whole, (dir / "cut").string());
        fs::remove(part);
        fs::remove(whole);
        return cut;
    }();
    static const struct Remover {
        ~Remover() {
            if (!path.empty()) fs::remove_all(fs::path(path).parent_path());
        }
    } remover;
    return path;
}

// The long recording with the repairs installed; null (the benchmark skipped)
// when it could not be made.
const std::string* longRecordingFor(benchmark::State& state) {
    const std::string& path = longCutRecording();
    if (path.empty()) {
        state.SkipWithError("could not make the long recording (ffmpeg)");
        return nullptr;
    }
    qxresil::installContainerRepairs();
    return &path;
}

double msSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Drops the file's pages from the page cache, so the next read comes from the disk.
void dropCachedPages(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// The demuxer's open-failure planning alone, as the failed open runs it
// (the file's diagnosis first, outside the timing); arg 1: from the disk,
// not the page cache.
void LongMovieBoxLostPlanning(benchmark::State& state) {
    const std::string* recording = longRecordingFor(state);
    if (!recording) return;
    const std::string& path = *recording;
    const bool uncached = state.range(0) != 0;
    qx::Demuxer demuxer;
    demuxer.diagnoseOpenFailure(path);
    double worstMs = 0;
    std::string kind;
    for (auto _ : state) {
        if (uncached) {
            state.PauseTiming();
            dropCachedPages(path);
            state.ResumeTiming();
        }
        const auto t0 = std::chrono::steady_clock::now();
        const qxresil::RecoveryPlan plan = demuxer.planOpenRecovery(path, {});
        worstMs = std::max(worstMs, msSince(t0));
        kind = plan.kind;
    }
    if (kind != "mp4-carve-h264") return state.SkipWithError(("unexpected plan: " + kind).c_str());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(fs::file_size(path)));
    state.counters["file_MB"] = static_cast<double>(fs::file_size(path)) / 1e6;
    state.counters["worst_plan_ms"] = worstMs;
}

// The whole open: failed attempt, diagnosis, planning, reopen over the
// synthetic movie box.
void LongMovieBoxLostOpen(benchmark::State& state) {
    const std::string* recording = longRecordingFor(state);
    if (!recording) return;
    const std::string& path = *recording;
    qx::Demuxer demuxer;
    double frames = 0;
    for (auto _ : state) {
        if (demuxer.open(path, false) != 0) return state.SkipWithError("open failed");
        state.PauseTiming();
        if (demuxer.openRecoveryKind() != "mp4-carve-h264") return state.SkipWithError("not opened by carving");
        const AVFormatContext* ctx = demuxer.formatContext();
        frames = ctx && ctx->nb_streams > 0 ? static_cast<double>(ctx->streams[0]->nb_frames) : 0;
        demuxer.close();
        state.ResumeTiming();
    }
    state.counters["frames"] = frames;
}

// A stop at a point of the planning (arg: percent of the open's time to the
// end of planning): the time from the stop to the open's return.
void LongMovieBoxLostStop(benchmark::State& state) {
    const std::string* recording = longRecordingFor(state);
    if (!recording) return;
    const std::string& path = *recording;
    // How long an open takes to fail and plan, without the reopen.
    qx::Demuxer probe;
    const auto p0 = std::chrono::steady_clock::now();
    probe.diagnoseOpenFailure(path);
    probe.planOpenRecovery(path, {});
    const double planMs = msSince(p0);
    const auto delay = std::chrono::microseconds(static_cast<std::int64_t>(planMs * 10.0 * static_cast<double>(state.range(0))));
    double worstMs = 0, sumMs = 0;
    int stoppedWhilePlanning = 0;
    for (auto _ : state) {
        qx::Demuxer demuxer;
        std::chrono::steady_clock::time_point stopAt{};
        std::thread stopper([&] {
            std::this_thread::sleep_for(delay);
            stopAt = std::chrono::steady_clock::now();
            demuxer.requestAbort();
        });
        const int r = demuxer.open(path, false);
        const auto returnedAt = std::chrono::steady_clock::now();
        stopper.join();
        const double ms = std::chrono::duration<double, std::milli>(returnedAt - stopAt).count();
        if (r == AVERROR_EXIT && ms >= 0) {
            ++stoppedWhilePlanning;
            worstMs = std::max(worstMs, ms);
            sumMs += ms;
        }
    }
    if (stoppedWhilePlanning == 0) return state.SkipWithError("no open was stopped");
    state.counters["plan_ms"] = planMs;
    state.counters["stop_to_return_ms_worst"] = worstMs;
    state.counters["stop_to_return_ms_mean"] = sumMs / stoppedWhilePlanning;
}

// Nothing to repair: a 200 MB file of an ftyp box and an mdat of noise that
// runs to its end. Every planner of the chain looks and declines; the open
// fails with its diagnosis.
void LongNothingPlayable(benchmark::State& state) {
    const fs::path path = fs::temp_directory_path() / ("nothing-" + std::to_string(::getpid()) + ".mp4");
    {
        std::ofstream out(path, std::ios::binary);
        const std::uint8_t head[] = {0, 0, 0, 20, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 2, 0,
                                     'i', 's', 'o', 'm', 0x0C, 0x80, 0, 8, 'm', 'd', 'a', 't'};
        out.write(reinterpret_cast<const char*>(head), sizeof head);
        std::mt19937_64 noise(5);
        std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
        for (int i = 0; i < 200; ++i) {
            for (auto& word : block) word = noise();
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
    }
    qxresil::installContainerRepairs();
    int result = 0;
    for (auto _ : state) {
        qx::Demuxer demuxer;
        result = demuxer.open(path.string(), false);
        if (result == 0) break;
        benchmark::DoNotOptimize(demuxer.openDiagnosis().hint());
    }
    fs::remove(path);
    if (result == 0) state.SkipWithError("the noise opened");
}

BENCHMARK(CompleteFile)->Unit(benchmark::kMillisecond);
BENCHMARK(MovieBoxLost)->Unit(benchmark::kMillisecond);
BENCHMARK(BFramesCompleteFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BFramesMovieBoxLost)->Unit(benchmark::kMillisecond);
BENCHMARK(LongMovieBoxLostPlanning)->Unit(benchmark::kMillisecond)->Arg(0)->Arg(1)->Iterations(5)->UseRealTime();
BENCHMARK(LongMovieBoxLostOpen)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(LongNothingPlayable)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(LongMovieBoxLostStop)->Unit(benchmark::kMillisecond)->Arg(20)->Arg(50)->Arg(80)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

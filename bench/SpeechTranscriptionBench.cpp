// Speech transcription speed as a multiple of real time: seconds of audio
// recognised per second of wall time, by one recogniser on one core and by one
// recogniser per core working at once (the sum over all of them). The audio is
// the spoken fixture repeated with pauses to 40 s.
#include "platform/SpeechRecognizer.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

// Appends whole copies, each with its pause, until 40 s is reached, so the clip may run over: a 9
// s fixture makes 10 s a turn and stops after four. A fixture that can't be read gives an empty
// clip, which the callers take as a reason to skip.
std::vector<std::int16_t> longClip() {
    std::ifstream in(std::string(BRIMLO_FIXTURES_DEFAULT) + "/speech/speech.s16", std::ios::binary);
    std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::int16_t> once(bytes.size() / 2);
    std::memcpy(once.data(), bytes.data(), once.size() * 2);
    std::vector<std::int16_t> clip;
    // Without the empty check a missing fixture would yield 40 s of pure silence, and the callers
    // would time that.
    while (!once.empty() && clip.size() < 40u * 16000u) {
        clip.insert(clip.end(), once.begin(), once.end());
        clip.insert(clip.end(), 16000, 0);  // a second's pause
    }
    return clip;
}

std::unique_ptr<platform::speech::Recognizer> recognizer() {
    auto made = platform::speech::Recognizer::make("en_US");
    if (auto* r = std::get_if<std::unique_ptr<platform::speech::Recognizer>>(&made)) return std::move(*r);
    return nullptr;
}

void BM_TranscribeOneCore(benchmark::State& state) {
    const auto clip = longClip();
    auto r = recognizer();
    if (!r || clip.empty()) {
        state.SkipWithError("no speech model or fixture");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(r->recognize(clip.data(), clip.size(), {}));
    const double audioSeconds = static_cast<double>(clip.size()) / 16000.0;
    // A rate counter is divided by the elapsed time, here wall time: 40 s of audio recognised in 5
    // s reports 8.
    state.counters["x_realtime"] =
        benchmark::Counter(audioSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_TranscribeAllCores(benchmark::State& state) {
    const auto clip = longClip();
    // hardware_concurrency may return 0 when the count is unknown.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::unique_ptr<platform::speech::Recognizer>> recognizers;
    for (unsigned i = 0; i < cores; ++i) recognizers.push_back(recognizer());
    if (!recognizers.front() || clip.empty()) {
        state.SkipWithError("no speech model or fixture");
        return;
    }
    for (auto _ : state) {
        std::vector<std::thread> threads;
        // Each thread has its own recogniser and goes through the whole clip, which they share
        // read-only. The captured reference names the vector's element, so it outlives the loop
        // step.
        for (auto& r : recognizers) threads.emplace_back([&] { benchmark::DoNotOptimize(r->recognize(clip.data(), clip.size(), {})); });
        for (auto& t : threads) t.join();
    }
    // Every core recognises the full clip, so 8 cores on 40 s count as 320 s.
    const double audioSeconds = static_cast<double>(clip.size()) / 16000.0 * cores;
    state.counters["cores"] = cores;
    state.counters["x_realtime"] =
        benchmark::Counter(audioSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_TranscribeOneCore)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
// Wall time is needed because the work runs on threads other than the one timed.
BENCHMARK(BM_TranscribeAllCores)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK_MAIN();

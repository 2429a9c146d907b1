// Caption translation time per minute of film with the installed English to
// Spanish pair, over one batch of 200 speech cues without punctuation (3.9 s
// each: 13 minutes of film):
// - separated: Session::translate, each cue followed by a full-stop line, one
//   run of the pipeline for the batch (each cue translated as if alone);
// - joined: the cues one per line with nothing between them, one run for the
//   batch (the form that let the pair move words across cues), rebuilt here
//   from the session's stages for comparison;
// - per cue: one run of the pipeline per cue, timed over the first 20 cues.
// Counter s_per_film_min: wall seconds per minute of film.
#include "ProcessPipeline.hpp"
#include "platform/TranslationSession.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

namespace {

using platform::translation::Session;

constexpr std::size_t kCues = 200;
constexpr double kCueSeconds = 3.9;

// Recognised speech: lower case, no punctuation, cut into cues of 5 to 9 words
// wherever the count falls, as a recogniser's cues fall mid-sentence.
std::vector<std::string> speechCues(std::size_t count) {
    static const char* kSpeech =
        "good morning and welcome to the city library today we will read a story about a small boat "
        "that sailed across the sea with three children and their old dog the children wanted to find "
        "an island where the trees were tall and the water was clear every morning they woke up early "
        "and looked at the sky to see if the weather was good for sailing later in the afternoon the wind "
        "became strong and the boat moved very fast the dog was afraid but the children laughed and sang "
        "songs about the sun and the moon when the night came they saw the lights of a town on the coast "
        "so they decided to stop there and buy bread and fruit for the next day of their journey";
    std::vector<std::string> words;
    std::istringstream in(kSpeech);
    for (std::string word; in >> word;) words.push_back(word);
    static const std::size_t kLengths[] = {7, 5, 9, 6, 8};
    std::vector<std::string> cues;
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::string cue;
        for (std::size_t n = 0; n < kLengths[i % 5]; ++n) {
            if (!cue.empty()) cue += ' ';
            cue += words[at++ % words.size()];
        }
        cues.push_back(std::move(cue));
    }
    return cues;
}

std::unique_ptr<Session> session() {
    auto made = Session::make("en", "es");
    if (auto* s = std::get_if<std::unique_ptr<Session>>(&made)) return std::move(*s);
    return nullptr;
}

void report(benchmark::State& state, double seconds, std::size_t cues) {
    const double filmMinutes = static_cast<double>(cues) * kCueSeconds / 60.0;
    state.counters["s_per_film_min"] = seconds / static_cast<double>(state.iterations()) / filmMinutes;
    state.counters["cues"] = static_cast<double>(cues);
}

void BM_Separated(benchmark::State& state) {
    auto s = session();
    if (!s) {
        state.SkipWithError("the English to Spanish pair is not installed");
        return;
    }
    const auto cues = speechCues(kCues);
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto result = s->translate(cues);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!std::holds_alternative<std::vector<std::string>>(result)) state.SkipWithError("translation failed");
        benchmark::DoNotOptimize(result);
    }
    report(state, seconds, cues.size());
}

void BM_Joined(benchmark::State& state) {
    auto s = session();
    if (!s) {
        state.SkipWithError("the English to Spanish pair is not installed");
        return;
    }
    const auto cues = speechCues(kCues);
    std::string input;
    for (const auto& cue : cues) input += cue + "\n";
    input += ".\n";
    std::vector<std::vector<std::string>> pipeline;
    pipeline.push_back({"apertium-destxt", "-n"});
    pipeline.insert(pipeline.end(), s->stages().begin(), s->stages().end());
    pipeline.push_back({"apertium-retxt"});
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto run = platform::translation::runPipeline(pipeline, input, [] { return false; });
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!run || !run->succeeded) state.SkipWithError("translation failed");
        benchmark::DoNotOptimize(run);
    }
    report(state, seconds, cues.size());
}

void BM_PerCue(benchmark::State& state) {
    auto s = session();
    if (!s) {
        state.SkipWithError("the English to Spanish pair is not installed");
        return;
    }
    const auto cues = speechCues(20);
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (const auto& cue : cues) {
            auto result = s->translate({cue});
            if (!std::holds_alternative<std::vector<std::string>>(result)) state.SkipWithError("translation failed");
            benchmark::DoNotOptimize(result);
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    report(state, seconds, cues.size());
}

}  // namespace

BENCHMARK(BM_Separated)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Joined)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_PerCue)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK_MAIN();

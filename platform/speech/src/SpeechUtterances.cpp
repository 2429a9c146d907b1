#include "SpeechUtterances.hpp"

#include <algorithm>
#include <cmath>

namespace platform::speech {

namespace {
constexpr double kFrameSeconds = 0.01;
// Pauses between the sentences of one speaker stay inside an utterance: the
// recogniser hears a longer stretch better.
constexpr double kJoinPauseSeconds = 1.0;
constexpr double kPadSeconds = 0.2;
// Long enough for a sentence, short enough that a stop is seen soon.
constexpr double kLongestSeconds = 10.0;
// Below this RMS (of 32768) a frame is quiet whatever the floor.
constexpr double kAbsoluteQuiet = 250.0;
constexpr double kAboveFloor = 3.0;
constexpr double kLoudFloor = 2000.0;
}  // namespace

std::vector<SampleRange> findUtterances(const std::int16_t* samples, std::size_t count, double sampleRate) {
    std::vector<SampleRange> out;
    const auto frame = static_cast<std::size_t>(std::max(1.0, std::round(sampleRate * kFrameSeconds)));
    const std::size_t frames = count / frame + (count % frame ? 1 : 0);
    if (frames == 0) return out;
    std::vector<double> rms(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        const std::size_t b = f * frame;
        const std::size_t e = std::min(count, b + frame);
        double sum = 0;
        for (std::size_t i = b; i < e; ++i) sum += static_cast<double>(samples[i]) * samples[i];
        rms[f] = std::sqrt(sum / static_cast<double>(e - b));
    }
    std::vector<double> sorted = rms;
    const std::size_t p10 = sorted.size() / 10;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(p10), sorted.end());
    // A clip that is loud throughout (music, crowds) still counts as speech.
    const double threshold = std::max(kAbsoluteQuiet, std::min(sorted[p10] * kAboveFloor, kLoudFloor));

    const auto joinFrames = static_cast<std::size_t>(kJoinPauseSeconds / kFrameSeconds);
    const auto padFrames = static_cast<std::size_t>(kPadSeconds / kFrameSeconds);
    const auto longestFrames = static_cast<std::size_t>(kLongestSeconds / kFrameSeconds);
    std::vector<std::pair<std::size_t, std::size_t>> runs;  // frame ranges of speech
    for (std::size_t f = 0; f < frames;) {
        if (rms[f] < threshold) {
            ++f;
            continue;
        }
        std::size_t e = f;
        while (e < frames && rms[e] >= threshold) ++e;
        if (!runs.empty() && f - runs.back().second < joinFrames) runs.back().second = e;
        else runs.emplace_back(f, e);
        f = e;
    }
    for (auto [b, e] : runs) {
        b = b > padFrames ? b - padFrames : 0;
        e = std::min(frames, e + padFrames);
        for (std::size_t s = b; s < e; s += longestFrames) {
            const std::size_t stop = std::min(e, s + longestFrames);
            SampleRange range{s * frame, std::min(count, stop * frame)};
            if (!out.empty() && range.begin < out.back().end) range.begin = out.back().end;
            if (range.begin < range.end) out.push_back(range);
        }
    }
    return out;
}

}  // namespace platform::speech

// Cuts a clip into utterances at pauses, so that each recognition result is
// one stretch of speech: frames of 10 ms whose loudness stands out from the
// clip's quiet floor, joined across pauses shorter than 1 s, padded by
// 0.2 s and never longer than 10 s.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::speech {

struct SampleRange {
    std::size_t begin = 0;
    std::size_t end = 0;  // one past the last sample
    bool operator==(const SampleRange&) const = default;
};

std::vector<SampleRange> findUtterances(const std::int16_t* samples, std::size_t count, double sampleRate);

}  // namespace platform::speech

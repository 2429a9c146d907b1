#include "SpeechUtterances.hpp"

#include <gtest/gtest.h>

#include <cmath>

using platform::speech::findUtterances;
using platform::speech::SampleRange;

namespace {
// Tone bursts at the given seconds in an otherwise silent clip.
std::vector<std::int16_t> bursts(double seconds, const std::vector<std::pair<double, double>>& on) {
    std::vector<std::int16_t> s(static_cast<std::size_t>(seconds * 16000), 0);
    for (auto [a, b] : on)
        for (auto i = static_cast<std::size_t>(a * 16000); i < static_cast<std::size_t>(b * 16000); ++i)
            s[i] = static_cast<std::int16_t>(8000 * std::sin(i * 0.2));
    return s;
}
}  // namespace

TEST(SpeechUtterances, SilenceHasNoUtterance) {
    std::vector<std::int16_t> silent(16000 * 3, 0);
    EXPECT_TRUE(findUtterances(silent.data(), silent.size(), 16000).empty());
    EXPECT_TRUE(findUtterances(nullptr, 0, 16000).empty());
}

TEST(SpeechUtterances, PausesSplitShortGapsJoinAndPaddingStaysInside) {
    // 0.5-1.5 s and 1.7-2.0 s join (gap 0.2 s); 3.5-4.0 s stands alone.
    auto s = bursts(5.0, {{0.5, 1.5}, {1.7, 2.0}, {3.5, 4.0}});
    auto u = findUtterances(s.data(), s.size(), 16000);
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(u[0], (SampleRange{static_cast<std::size_t>(0.3 * 16000), static_cast<std::size_t>(2.2 * 16000)}));
    EXPECT_EQ(u[1], (SampleRange{static_cast<std::size_t>(3.3 * 16000), static_cast<std::size_t>(4.2 * 16000)}));
    // Speech up to the very end of the clip is padded no further than the clip.
    auto tail = bursts(1.0, {{0.0, 1.0}});
    auto t = findUtterances(tail.data(), tail.size(), 16000);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0], (SampleRange{0, tail.size()}));
}

TEST(SpeechUtterances, LongSpeechIsCutIntoPiecesOfAtMostTenSeconds) {
    auto s = bursts(25.0, {{0.0, 25.0}});
    auto u = findUtterances(s.data(), s.size(), 16000);
    ASSERT_EQ(u.size(), 3u);
    for (const auto& r : u) EXPECT_LE(r.end - r.begin, 10u * 16000u);
    EXPECT_EQ(u.front().begin, 0u);
    EXPECT_EQ(u.back().end, s.size());
    EXPECT_EQ(u[0].end, u[1].begin);
}

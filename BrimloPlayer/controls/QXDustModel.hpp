// The particle strip's bins: per bin of about two points, how dense and how
// bright its grains are and which colour they take, built from the thumbnailer's
// colour strip. The keyframe index gives a data rate per bin (more data per
// second glows brighter and denser); the sampled key colours, blurred along the
// strip, give the colour; a sample that arrives while the user watches blooms
// in from warm white over colorBloomS instead of popping.
//
// Pure functions; any thread.
#pragma once

#include "BrimloPlayerZovudArod/QXThumbDustSnapshot.hpp"
#include "controls/QXDamageBand.hpp"
#include "controls/QXDustTuning.hpp"

#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

using QXDustRGB = std::array<float, 3>;

struct QXDustBins {
    int count = 0;
    std::vector<float> alive;       // share of unplayed grains that live in the bin
    std::vector<float> bright;      // brightness 0...1
    std::vector<QXDustRGB> color;   // target colour, linear
    int coveredBins = 0;
    float dynRange = 1;             // data-rate spread, 95th over 5th percentile
    float depth = 0;                // 0...1: how strongly density follows the rate
    bool settling = false;          // some colour sample is still blooming in
};

namespace QXDustModel {

// When each colour sample (by key time) first appeared, in media-clock seconds.
using SampleBorn = std::unordered_map<std::int64_t, double>;

struct Sample {
    double pos = 0;     // microseconds
    QXDustRGB rgb{};    // linear
    double sigma = 0;   // microseconds
    float amp = 0;
};

// The default bin colour, linear.
inline constexpr QXDustRGB kWarmWhite{1.0f, 0.94f, 0.86f};

QXDustBins makeBins(const QXThumbDustSnapshot* snapshot, std::int64_t durationUs, int binCount,
                    const QXDustTuning& tuning, bool reduceMotion, const SampleBorn& sampleBorn, double now);

// Seconds since the sample first appeared; +infinity with reduce motion on or
// when its birth is unknown.
double sampleAge(std::int64_t keyUs, bool reduceMotion, const SampleBorn& sampleBorn, double now);

// Six-sector HSV to RGB.
QXDustRGB hsvColor(float hue, float sat, float value);

float srgbToLinear(float c);

// Per-bin damage class (the highest class touching the bin); empty without
// bins, bands or a positive duration.
std::vector<std::uint8_t> damageBins(const std::vector<QXDamageBand>& bands, int binCount, std::int64_t durationUs);

}  // namespace QXDustModel

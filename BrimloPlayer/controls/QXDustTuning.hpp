// The 49 tuning values of the particle timeline, with their defaults and the
// experiment overrides of QX_DUST_TUNE ("zone=20,sizePt=1.4": comma-separated
// name=value items; a malformed item or an unknown name is skipped, a later
// item for the same name wins). Overridden values are kept within sane ranges
// so an experiment cannot make the strip allocate without bound.
//
// Every particle host loads its own copy when it is made, so a host sees the
// environment as it was then. Value type; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

struct QXDustTuning {
    float grainsPerPt = 5.5f;   // grains per point of width
    float spread = 6.4f;        // largest distance of an unplayed grain from the centre line
    float spreadBias = 2.0f;    // exponent of the rest-distance distribution
    float zone = 15.0f;         // width of the played-to-unplayed ramp at the playhead
    float sizePt = 1.09f;       // base grain diameter
    float restA = 0.26f;        // base brightness of unplayed cloud grains
    float railFrac = 0.5f;      // share of grains on the rail (0...0.9 used)
    float railHalf = 2.0f;      // half-height of the rail band
    float railA = 0.45f;        // base brightness of rail grains
    float lift = 0.8f;          // brightness gain with the hover amount
    float peak = 1.9f;          // brightness gain with the pointer highlight
    float glowTau = 7.0f;       // exponential length of the pointer profile
    float glowTail = 0.25f;     // weight of the profile's Gaussian tail
    float glowTailR = 20.0f;    // radius of that tail
    float hlG = 0.375f;         // pointer highlight gain
    float glowOver = 2.2f;      // gain inside tanh of the extended-range boost
    float swell = 0.5f;         // widening of the played band under the pointer
    float unplayedGain = 0.7f;  // brightness gain of unplayed grains
    float playedGain = 0.8f;    // brightness gain (and cap) of played grains
    float whitenK = 1.0f;       // whitening per unit of pointer glow
    float whitenMax = 0.7f;     // largest whitening
    float haloR = 5.0f;         // halo radius
    float haloA = 1.0f;         // halo amplitude before normalisation
    float emberP = 0.06f;       // chance that a cloud grain is an ember
    float emberBase = 1.22f;    // ember brightness away from the pointer
    float emberK = 2.3f;        // ember brightness at full pull
    float unify = 5.0f;         // brightness gain of unplayed grains near the pointer
    float crest = 2.34f;        // crest height of played grains at the playhead
    float settleA = 2.2f;       // brightness gain of played grains
    float pressPk = 0.34f;      // pointer-strength gain of a press
    float aMin = 0.62f;         // density of covered bins at the lowest data rate
    float aMax = 1.0f;          // density of covered bins at the highest data rate
    float fogSize = 1.3f;       // size factor of unplayed grains
    float settleHalf = 2.0f;    // half-height of the played band
    float settleSize = 0.25f;   // size gain of played grains
    float gain = 0.8f;          // overall brightness gain
    float sizeJitter = 0.6f;    // random spread of grain sizes
    float haze = 0.12f;         // density of bins no colour sample covers
    float flatLo = 1.25f;       // rate spread at or below which density ignores the rate
    float flatHi = 3.0f;        // rate spread at or above which density follows it fully
    float edrRef = 4.0f;        // cap of the usable extended-range headroom
    float layerH = 64.0f;       // height of the particle layer
    float colorSatMin = 0.37f;  // lowest saturation of sample colours
    float colorSatMax = 0.95f;  // highest saturation of sample colours
    float colorBlurPt = 8.0f;   // width of the colour blur along the strip
    float playedWhite = 0.2f;   // whitening of played grains
    float playedChroma = 1.45f; // chroma gain of played grains
    float colorEaseS = 0.35f;   // time constant of displayed colours chasing targets
    float colorBloomS = 0.8f;   // fade-in time of newly arrived colour samples

    static constexpr std::size_t kCount = 49;

    // The field names in order; each is also its key in QX_DUST_TUNE.
    static const std::array<std::string_view, kCount>& names();
    // The field at index i (0...48), in declaration order.
    float& at(std::size_t i);
    float at(std::size_t i) const;
    // The field named name, or null.
    float* field(std::string_view name);

    // The defaults overridden by QX_DUST_TUNE when it is present.
    static QXDustTuning load();
    // Applies one QX_DUST_TUNE value to this tuning, then clampToSaneRanges.
    void applyOverrides(std::string_view overrides);
    // Non-finite values back to their defaults; every value within +-1000 and
    // the ones that size allocations or shader work within their own bounds.
    void clampToSaneRanges();

    static constexpr float kMaxGrainsPerPt = 50.0f;
    static constexpr float kMaxLayerH = 512.0f;
};

static_assert(sizeof(QXDustTuning) == QXDustTuning::kCount * sizeof(float));

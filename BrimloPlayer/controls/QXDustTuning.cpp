/*
 * Turns comma-separated name=value text into writes to the tuning's floats and then bounds the
 * result. An item is split in applyOverrides, its number parsed, and its name looked up by field,
 * which hands back a pointer straight into the struct; at treats that struct as a flat array, so
 * the name table and the field declarations share one order. Bounding runs once after the last
 * item, so only final values are judged.
 */
#include "controls/QXDustTuning.hpp"

#include "platform/Env.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <clocale>
#include <cstdlib>
#include <string>

namespace {
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The whole text as a C-locale floating-point number (decimal or hexadecimal,
// exponent, infinity and not-a-number spellings), or nothing.
bool parseNumber(std::string_view text, float& out) {
    if (text.empty()) return false;
    // Made on first use and kept for the life of the process. In a locale with a decimal comma,
    // plain strtof would stop at the point of "1.4" and the item would be dropped; it serves only
    // when newlocale fails.
    static locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
    std::string s(text);
    char* end = nullptr;
    errno = 0;
    float v = cLocale ? strtof_l(s.c_str(), &end, cLocale) : std::strtof(s.c_str(), &end);
    // The number must fill the whole text: "20" passes, while "20px" stops early and is refused
    // with out untouched.
    if (end != s.c_str() + s.size()) return false;
    out = v;  // out-of-range values saturate like any float conversion
    return true;
}
}  // namespace

const std::array<std::string_view, QXDustTuning::kCount>& QXDustTuning::names() {
    // Entry i must name the i-th declared float ("zone" is index 3). The size assertion in the
    // header cannot notice a changed order, which would send an override to another field.
    static const std::array<std::string_view, kCount> kNames = {
        "grainsPerPt", "spread", "spreadBias", "zone", "sizePt", "restA", "railFrac", "railHalf", "railA", "lift",
        "peak", "glowTau", "glowTail", "glowTailR", "hlG", "glowOver", "swell", "unplayedGain", "playedGain",
        "whitenK", "whitenMax", "haloR", "haloA", "emberP", "emberBase", "emberK", "unify", "crest", "settleA",
        "pressPk", "aMin", "aMax", "fogSize", "settleHalf", "settleSize", "gain", "sizeJitter", "haze", "flatLo",
        "flatHi", "edrRef", "layerH", "colorSatMin", "colorSatMax", "colorBlurPt", "playedWhite", "playedChroma",
        "colorEaseS", "colorBloomS"};
    return kNames;
}

float& QXDustTuning::at(std::size_t i) { return reinterpret_cast<float*>(this)[i]; }
float QXDustTuning::at(std::size_t i) const { return reinterpret_cast<const float*>(this)[i]; }

float* QXDustTuning::field(std::string_view name) {
    const auto& n = names();
    for (std::size_t i = 0; i < kCount; ++i)
        if (n[i] == name) return &at(i);
    return nullptr;
}

void QXDustTuning::applyOverrides(std::string_view overrides) {
    while (!overrides.empty()) {
        std::size_t comma = overrides.find(',');
        std::string_view item = overrides.substr(0, comma);
        // With no comma left, item already holds the whole rest, and the empty view ends the loop.
        overrides = comma == std::string_view::npos ? std::string_view{} : overrides.substr(comma + 1);
        if (item.empty()) continue;
        std::size_t eq = item.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view name = item.substr(0, eq);
        std::string_view value = item.substr(eq + 1);
        if (name.empty() || value.empty()) continue;
        name = trimmed(name);
        value = trimmed(value);
        float v = 0;
        if (!parseNumber(value, v)) continue;
        if (float* f = field(name)) *f = v;
    }
    clampToSaneRanges();
}

void QXDustTuning::clampToSaneRanges() {
    // An experiment may push a value anywhere sensible, but not where the
    // strip would allocate without bound (grainsPerPt, layerH) or compute with
    // non-finite numbers: those fall back to the default or to the range's edge.
    const QXDustTuning defaults;
    for (std::size_t i = 0; i < kCount; ++i) {
        float& v = at(i);
        // This test comes before the clamp because std::clamp lets not-a-number through. Infinity
        // also gets the default, while 5000 becomes 1000.
        if (!std::isfinite(v)) v = defaults.at(i);
        v = std::clamp(v, -1000.0f, 1000.0f);
    }
    grainsPerPt = std::clamp(grainsPerPt, 0.0f, kMaxGrainsPerPt);
    layerH = std::clamp(layerH, 1.0f, kMaxLayerH);
    spreadBias = std::clamp(spreadBias, 0.01f, 100.0f);
    edrRef = std::clamp(edrRef, 0.0f, 64.0f);
    colorSatMin = std::clamp(colorSatMin, 0.0f, 1.0f);
    colorSatMax = std::clamp(colorSatMax, 0.0f, 1.0f);
    emberP = std::clamp(emberP, 0.0f, 1.0f);
    haloR = std::clamp(haloR, 0.0f, 256.0f);
    sizePt = std::clamp(sizePt, 0.0f, 64.0f);
    // Lengths the simulation divides by.
    zone = std::max(zone, 0.01f);
    // An override of 0 or -5 ends as 0.01; the upper limit stays the 1000 set in the loop.
    glowTau = std::max(glowTau, 0.01f);
    spread = std::max(spread, 0.01f);
}

QXDustTuning QXDustTuning::load() {
    QXDustTuning t;
    if (auto overrides = platform::env::value("QX_DUST_TUNE")) t.applyOverrides(*overrides);
    return t;
}

/*
 * Turns a file's keyframes and thumbnail colours into per-bin density, brightness and colour for
 * the grains, and marks its damaged spans on the same bins. makeBins first averages the data rate
 * per bin, then spreads each measured colour over its neighbours, and finally writes only the bins
 * that a cover reaches. Colours born recently fade in from warm white, so the result depends on
 * the time passed in. The functions keep no state between calls.
 */
#include "controls/QXDustModel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace QXDustModel {

namespace {
// Expects x in 0...1, which its callers ensure; 0.25 gives about 0.16.
float smoothstep(float x) { return x * x * (3 - 2 * x); }

// Int(x) of a double that may lie outside int range: saturates instead of overflowing.
long long truncated(double x) {
    // NaN compares unequal to itself and becomes 0. The limits below are halved so that a caller
    // can still subtract 1 without overflow.
    if (!(x == x)) return 0;
    if (x >= 9.0e18) return std::numeric_limits<long long>::max() / 2;
    if (x <= -9.0e18) return std::numeric_limits<long long>::min() / 2;
    return static_cast<long long>(x);
}
}  // namespace

// Infinity stands for "fully bloomed": it fails the age test in makeBins, so samples without a
// recorded birth show their full colour at once.
double sampleAge(std::int64_t keyUs, bool reduceMotion, const SampleBorn& sampleBorn, double now) {
    if (reduceMotion || sampleBorn.empty()) return std::numeric_limits<double>::infinity();
    auto it = sampleBorn.find(keyUs);
    if (it == sampleBorn.end()) return std::numeric_limits<double>::infinity();
    return now - it->second;
}

QXDustRGB hsvColor(float hue, float sat, float v) {
    const int whole = static_cast<int>(hue * 6);
    // Hue 1 wraps to sector 0, the same red as hue 0.
    const int sector = ((whole % 6) + 6) % 6;
    const float f = hue * 6 - static_cast<float>(whole);
    const float p = v * (1 - sat);
    const float q = v * (1 - sat * f);
    const float t = v * (1 - sat * (1 - f));
    switch (sector) {
    case 0: return {v, t, p};
    case 1: return {q, v, p};
    case 2: return {p, v, t};
    case 3: return {p, q, v};
    case 4: return {t, p, v};
    default: return {v, p, q};
    }
}

float srgbToLinear(float c) { return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f); }

QXDustBins makeBins(const QXThumbDustSnapshot* snapshot, std::int64_t durationUs, int binCount,
                    const QXDustTuning& tuning, bool reduceMotion, const SampleBorn& sampleBorn, double now) {
    QXDustBins bins;
    const int n = std::max(0, binCount);
    bins.count = n;
    // These defaults remain in every bin that no cover reaches, and are the whole answer without a
    // snapshot, bins or a duration.
    bins.alive.assign(n, tuning.haze);
    bins.bright.assign(n, 0.5f);
    bins.color.assign(n, kWarmWhite);
    if (!snapshot || n == 0 || durationUs <= 0) return bins;

    // Microseconds per bin: 100 s over 500 bins gives 200,000.
    const double e = static_cast<double>(durationUs) / n;
    const auto binIndex = [&](double us) { return truncated(us / e); };
    // Each helper clamps only its own end, so a span past the last bin gives a first index above
    // the last (510 against 499) and its loop does not run.
    const auto firstBin = [&](double us) { return static_cast<int>(std::max<long long>(0, binIndex(us))); };
    const auto lastBin = [&](double us) { return static_cast<int>(std::min<long long>(n - 1, binIndex(us))); };

    // Data rate per bin from consecutive keyframes.
    std::vector<double> rateSum(n, 0), weight(n, 0);
    const std::size_t keyCount = snapshot->keyCount();
    if (keyCount >= 2) {
        QXThumbDustKey prev = snapshot->key(0);
        for (std::size_t i = 1; i < keyCount; ++i) {
            const QXThumbDustKey cur = snapshot->key(i);
            const double t0 = static_cast<double>(prev.timeUs), t1 = static_cast<double>(cur.timeUs);
            const double bytes = static_cast<double>(cur.bytePos) - static_cast<double>(prev.bytePos);
            // Pairs whose time or byte position does not advance give no usable rate and are
            // skipped.
            if (t0 < t1 && bytes > 0) {
                const double rate = bytes / (t1 - t0);
                for (int b = firstBin(t0); b <= lastBin(t1); ++b) {
                    const double overlap = std::min(e * (b + 1), t1) - std::max(e * b, t0);
                    if (overlap > 0) {
                        // Weighted by time: with 200,000 µs bins, keys at 100,000 and 500,000 add
                        // 100,000, 200,000 and 100,000 µs of their rate to bins 0, 1 and 2.
                        rateSum[b] += rate * overlap;
                        weight[b] += overlap;
                    }
                }
            }
            prev = cur;
        }
    }
    // An empty entry means no rate is known, which is later drawn as medium rather than as the
    // lowest.
    std::vector<std::optional<double>> meanRate(n);
    std::vector<double> rates;
    for (int b = 0; b < n; ++b)
        if (weight[b] > 0) {
            meanRate[b] = rateSum[b] / weight[b];
            rates.push_back(*meanRate[b]);
        }

    bool haveStats = false;
    double p5 = 0, p95 = 0;
    // Percentiles keep a few extreme bins from setting the scale. With fewer than 8 rates the
    // range is fixed at 0 to 1 byte per microsecond and depth keeps its initial value.
    if (rates.size() >= 8) {
        std::sort(rates.begin(), rates.end());
        const float last = static_cast<float>(rates.size() - 1);
        p5 = rates[static_cast<std::size_t>(last * 0.05f)];
        p95 = rates[static_cast<std::size_t>(last * 0.95f)];
        haveStats = true;
        if (p5 > 0 && p5 < p95) {
            bins.dynRange = static_cast<float>(p95 / p5);
            const float x = std::clamp((bins.dynRange - tuning.flatLo) / std::max(tuning.flatHi - tuning.flatLo, 0.001f),
                                       0.0f, 1.0f);
            bins.depth = smoothstep(x);
        }
    } else if (!rates.empty()) {
        p5 = 0;
        p95 = 1;
        haveStats = true;
    }

    const double h = snapshot->sweepSpacingUs() < 1 ? 2'500'000.0 : static_cast<double>(snapshot->sweepSpacingUs()) * 0.5;
    const double sigmaBase = std::max(h, e * tuning.colorBlurPt * 0.25);

    // Saturation range of the measured colours.
    const std::size_t coverCount = snapshot->coverCount();
    std::vector<float> sats;
    for (std::size_t i = 0; i < coverCount; ++i) {
        const auto c = snapshot->cover(i);
        if (c.valid > 0.5f && c.sat >= 0.06f) sats.push_back(c.sat);
    }
    float sLo = 0.08f, sHi = 0.5f;
    if (sats.size() >= 12) {
        std::sort(sats.begin(), sats.end());
        const float last = static_cast<float>(sats.size() - 1);
        sLo = sats[static_cast<std::size_t>(last * 0.1f)];
        // The minimum gap keeps the division by sHi - sLo below from reaching zero.
        sHi = std::max(sats[static_cast<std::size_t>(last * 0.9f)], sLo + 0.02f);
    }

    std::vector<bool> covered(n, false);
    std::vector<Sample> samples;
    samples.reserve(coverCount);
    for (std::size_t i = 0; i < coverCount; ++i) {
        const auto c = snapshot->cover(i);
        const double a = static_cast<double>(c.startUs), z = static_cast<double>(c.endUs);
        // Done before the colour check, so a grey or invalid cover still marks its bins as
        // covered. Widening by h bridges gaps between neighbouring covers.
        for (int b = firstBin(a - h); b <= lastBin(z + h); ++b) covered[b] = true;
        if (!(c.valid > 0.5f && c.sat >= 0.06f)) continue;
        const float s = std::clamp((c.sat - sLo) / (sHi - sLo), 0.0f, 1.0f);
        QXDustRGB colour = hsvColor(c.hue, tuning.colorSatMin + s * (tuning.colorSatMax - tuning.colorSatMin), 1);
        // Blending and averaging below work on linear light, so the conversion has to come first.
        for (float& ch : colour) ch = srgbToLinear(ch);
        const double age = sampleAge(c.keyUs, reduceMotion, sampleBorn, now);
        float w = 1;
        if (tuning.colorBloomS > 0 && age < tuning.colorBloomS) {
            // Tells the caller that these colours still change with time.
            bins.settling = true;
            w = smoothstep(static_cast<float>(std::max(age / tuning.colorBloomS, 0.0)));
        }
        Sample smp;
        smp.pos = (a + z) / 2;
        // A new sample starts warm white, a quarter as wide and at 0.05 strength. Halfway through
        // the bloom w is 0.5: half the colour shift and 0.625 of the width.
        for (int k = 0; k < 3; ++k) smp.rgb[k] = kWarmWhite[k] + (colour[k] - kWarmWhite[k]) * w;
        smp.sigma = sigmaBase * (0.75 * w + 0.25);
        smp.amp = std::max(w, 0.05f);
        samples.push_back(smp);
    }
    if (coverCount == 0) return bins;

    // Colour splat: Gaussian-weighted samples over a faint warm-white floor.
    std::vector<std::array<double, 3>> colourSum(n, {kWarmWhite[0] * 0.02, kWarmWhite[1] * 0.02, kWarmWhite[2] * 0.02});
    // The floor has the same 0.02 weight in both sums, so the division is never by zero and a bin
    // without colour samples comes out exactly warm white.
    std::vector<double> weightSum(n, 0.02);
    for (const Sample& smp : samples) {
        if (!(smp.amp > 0) || !(smp.sigma > 0)) continue;
        // At three sigma the weight has dropped to exp(-9), about 0.0001, so farther bins are left
        // out.
        for (int b = firstBin(smp.pos - 3 * smp.sigma); b <= lastBin(smp.pos + 3 * smp.sigma); ++b) {
            const double z = (e * (b + 0.5) - smp.pos) / smp.sigma;
            const double g = smp.amp * std::exp(-z * z);
            for (int k = 0; k < 3; ++k) colourSum[b][k] += smp.rgb[k] * g;
            weightSum[b] += g;
        }
    }
    for (int b = 0; b < n; ++b) {
        if (!covered[b]) continue;
        for (int k = 0; k < 3; ++k) bins.color[b][k] = static_cast<float>(colourSum[b][k] / weightSum[b]);
        float o = 0.5f;
        if (haveStats && meanRate[b] && p5 < p95)
            o = static_cast<float>(std::clamp((*meanRate[b] - p5) / (p95 - p5), 0.0, 1.0));
        bins.bright[b] = o;
        // Depth scales the swing around the middle: o = 0.9 at depth 0.5 gives 0.7 of the way from
        // aMin to aMax, while depth 0 puts every covered bin halfway.
        bins.alive[b] = tuning.aMin + (bins.depth * (o - 0.5f) + 0.5f) * (tuning.aMax - tuning.aMin);
        ++bins.coveredBins;
    }
    return bins;
}

std::vector<std::uint8_t> damageBins(const std::vector<QXDamageBand>& bands, int binCount, std::int64_t durationUs) {
    if (binCount <= 0 || bands.empty() || durationUs <= 0) return {};
    std::vector<std::uint8_t> out(binCount, 0);
    const double d = static_cast<double>(durationUs) / 1'000'000.0;
    for (const QXDamageBand& band : bands) {
        const long long lo = std::max<long long>(0, std::min<long long>(binCount - 1, truncated(band.from / d * binCount)));
        // The end is exclusive: in 100 s over 500 bins, a band from 10 to 10.5 s covers bins 50 to
        // 52.
        const long long hi =
            std::max<long long>(0, std::min<long long>(binCount - 1, truncated(std::ceil(band.until / d * binCount)) - 1));
        // Clamped before narrowing, since 256 would otherwise wrap to 0.
        const auto cls = static_cast<std::uint8_t>(std::clamp(band.cls, 0, 255));
        // Where bands overlap the highest class wins, whatever their order.
        for (long long b = lo; b <= hi; ++b) out[b] = std::max(out[b], cls);
    }
    return out;
}

}  // namespace QXDustModel

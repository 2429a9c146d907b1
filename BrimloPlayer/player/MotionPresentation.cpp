/*
 * Derives the chip's label width, tooltips and accessibility text from the motion state and the
 * string tables. The status texts rule out missing media, unavailability and bypassed content, in
 * that order, before they look at on or off, so the first match decides. The full tooltip adds the
 * source rate to the status text when that rate is known.
 */
#include "player/MotionPresentation.hpp"

#include "support/LocalizedText.hpp"

#include <cstdio>

namespace {

// Characters of value printed with "%.0f".
std::size_t wholeNumberLength(double value) {
    const int n = std::snprintf(nullptr, 0, "%.0f", value);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

constexpr double kFullCoverage = 0.9;  // from here on the chip counts as fully interpolating

}  // namespace

MotionPresentation MotionPresentation::noMedia() {
    static CachedLocalizedText noMediaStatus("chrome.memc.status.noMedia");
    MotionPresentation motion;
    motion.status = noMediaStatus.get();
    return motion;
}

std::size_t MotionPresentation::rateLabelLength() const {
    if (!hasMedia) return 0;
    // The source rate stands in while no output rate is reported. The negated test below also
    // turns away NaN.
    const double rate = outputFPS > 0 ? outputFPS : sourceFPS;
    if (!(rate > 0)) return 0;
    std::size_t length = wholeNumberLength(rate);
    if (isAvailable && !contentBypassed && sourceFPS > 0) {
        // Reserves room for the doubled rate: a 60 fps source shown at 60 gives max(2, 3) = 3
        // characters, because 120 needs three.
        const std::size_t doubled = wholeNumberLength(sourceFPS * 2);
        if (doubled > length) length = doubled;
    }
    return length;
}

std::optional<std::string> MotionPresentation::sourceFPSText() const {
    if (!hasMedia || !(sourceFPS > 0)) return std::nullopt;
    char buffer[512];  // "%.3f" of the largest finite double is about 313 characters
    std::snprintf(buffer, sizeof buffer, "%.3f", sourceFPS);
    std::string text = buffer;
    while (!text.empty() && text.back() == '0') text.pop_back();
    // The zeros go first and stop at the point, so "25.000" becomes "25." and then "25", while
    // "120.000" keeps the zero of 120.
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

std::string MotionPresentation::statusTooltip() const {
    if (!hasMedia) return localizedText("chrome.memc.tooltip.noMedia");
    if (!isAvailable) return localizedText("chrome.memc.tooltip.unavailable");
    if (contentBypassed) {
        // The engine's reason is already localized text, not a key.
        if (!unavailabilityDescription.empty()) return unavailabilityDescription;
        return localizedText("chrome.memc.tooltip.unknown");
    }
    if (visualState == VisualState::on) {
        if (isActive) {
            // Coverage of 0.85 reads as partial; exactly 0.9 already reads as active.
            return localizedText(coverage < kFullCoverage ? "chrome.memc.tooltip.partial"
                                                          : "chrome.memc.tooltip.active");
        }
        // Switched on, but no interpolated frames are being produced at the moment.
        return localizedText("chrome.memc.tooltip.on");
    }
    // Turned off for the person, not by them: the engine's status says why.
    if (!requested && !status.empty() && status == localizedText("memc.status.budget.cannotKeepUp")) return status;
    return localizedText("chrome.memc.tooltip.off");
}

std::string MotionPresentation::tooltip() const {
    const auto fps = sourceFPSText();
    if (!fps) return statusTooltip();
    const std::string status = statusTooltip();
    return fillTextFormat(localizedText("chrome.memc.tooltip.withSourceFPS"), {status, *fps});
}

std::string MotionPresentation::accessibilityValue() const {
    if (!hasMedia || !isAvailable || contentBypassed) return localizedText("chrome.a11y.unavailable");
    if (visualState != VisualState::on) return localizedText("chrome.memc.a11y.notEnabled");
    if (isActive) {
        return localizedText(coverage < kFullCoverage ? "chrome.memc.a11y.partial" : "chrome.a11y.on");
    }
    return localizedText("chrome.memc.a11y.preparing");
}

// The colours the control bar and its widgets share, the heat ramp that tints
// the volume boost, and the text of a playback rate.
//
// Colours are made once, on first use (plain values here). Main thread.
#pragma once

#include "platform/ui/Color.hpp"

#include <array>
#include <string>
#include <vector>

namespace ControlBarPalette {
using platform::ui::Color;

const Color& primaryText();       // elapsed time; hover tint of icon buttons
const Color& iconTint();          // resting tint of icon buttons and the play button
const Color& secondaryText();     // remaining time; chips that are off; bubble text
const Color& hoverGlow();         // button glow; a button's own hover background
const Color& chipFill();          // background of chips that are off
const Color& trackRemain();       // unplayed part of the progress bar and the volume track
const Color& bubbleBackground();  // hover bubble and preview card
const Color& bubbleBorder();
const Color& damagePartial();     // partly damaged stretches of the timeline
const Color& damageNone();        // stretches with nothing playable
const Color& damagePending();     // stretches not yet available
const Color& turboOrange();       // turbo ring, rate chip during turbo, turbo overlay
}  // namespace ControlBarPalette

// The rates the rate menu offers, slowest first.
inline constexpr std::array<double, 9> kPlaybackRateList = {0.25, 0.5, 1.0, 1.25, 1.5, 2.0, 3.0, 4.0, 5.0};

// "2×", "0.5×", "1.25×": no more decimals than the rate needs (two at most).
// A rate that is not finite shows as "1×" rather than an "inf" or "nan" text.
std::string rateText(double rate);

// The heat ramp from white (0) through warm white and amber to deep orange
// (1), blended in linear light; values below 0 (and NaN) are white, values at
// or above 1 are the colour at 0.9999.
platform::ui::Color heatColor(double t);
// Five colours of the ramp evenly from `from` to `to`, with the given alpha.
std::vector<platform::ui::Color> heatGradient(double from, double to, double alpha);

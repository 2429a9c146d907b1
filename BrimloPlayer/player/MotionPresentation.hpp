// What the motion chip (frame interpolation) shows, and the texts the chip and
// the interpolation menu derive from it. Immutable value; built and read on the
// main thread. Texts come from the application's string tables (LocalizedText).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

struct MotionPresentation {
    enum class VisualState : std::uint8_t { off, on };

    VisualState visualState = VisualState::off;  // whether the chip is drawn as on
    bool hasMedia = false;                       // a session with video is open
    bool isAvailable = false;                    // the engine can interpolate frames now
    bool isActive = false;                       // interpolated frames are being produced
    bool contentBypassed = false;                // requested, but this content is bypassed
    std::string status;                          // the engine's status text
    std::string unavailabilityDescription;       // why interpolation is unavailable; may be empty
    bool requested = false;                      // the user's interpolation mode is not off
    double outputFPS = 0;                        // the presented frame rate
    double sourceFPS = 0;                        // the video's own frame rate
    double coverage = 0;                         // share (0 to 1) of output frames interpolated

    // No media: off, every flag false, the localized "chrome.memc.status.noMedia"
    // (looked up once per installed string table), numbers 0.
    static MotionPresentation noMedia();

    // Characters the chip's rate label is padded to, so the label does not jump
    // when interpolation doubles the rate.
    std::size_t rateLabelLength() const;
    // The source rate with at most three decimals and no trailing zeros
    // ("23.976", "29.97", "25"); absent without media or without a rate.
    std::optional<std::string> sourceFPSText() const;
    // Localized texts of the chip.
    std::string statusTooltip() const;
    std::string tooltip() const;
    std::string accessibilityValue() const;

    bool operator==(const MotionPresentation&) const = default;
};

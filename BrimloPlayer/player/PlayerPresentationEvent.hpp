// One change reported to a player window's presentation model. Every engine
// callback and every applied command that changes something visible becomes one
// event (see ChromePresentation::reduce). Plain value, main thread.
#pragma once

#include "player/MotionPresentation.hpp"
#include "player/PlayerPresentationLifecycle.hpp"
#include "player/PlayerPresentationSnapshot.hpp"
#include "player/VolumeBoostPresentation.hpp"
#include "player/XDRPresentation.hpp"

#include <optional>
#include <string>
#include <variant>

namespace presentation_event {

struct StateChanged {
    PlayerPresentationLifecycle lifecycle;
    PlayerPresentationSnapshot snapshot;
    bool operator==(const StateChanged&) const = default;
};
struct TimelineChanged {
    double position;
    double duration;
    double rate;
    bool operator==(const TimelineChanged&) const = default;
};
struct PlaybackRateChanged {
    double rate;
    bool operator==(const PlaybackRateChanged&) const = default;
};
struct VolumeChanged {
    double percent;
    bool muted;
    VolumeBoostPresentation boost;
    bool operator==(const VolumeChanged&) const = default;
};
struct HdrChanged {
    std::optional<std::string> description;
    std::optional<std::string> detail;
    bool operator==(const HdrChanged&) const = default;
};
struct MotionChanged {
    MotionPresentation motion;
    bool operator==(const MotionChanged&) const = default;
};
struct XdrChanged {
    XDRPresentation xdr;
    bool operator==(const XdrChanged&) const = default;
};
struct TerminalFailure {
    PlayerPresentationSnapshot snapshot;
    bool operator==(const TerminalFailure&) const = default;
};
struct SessionClosed {
    bool operator==(const SessionClosed&) const = default;
};
struct RecoverableWarning {
    bool operator==(const RecoverableWarning&) const = default;
};

}  // namespace presentation_event

// The alternatives keep the documented order of the cases; equal events have
// the same case and equal payloads.
using PlayerPresentationEvent = std::variant<
    presentation_event::StateChanged,
    presentation_event::TimelineChanged,
    presentation_event::PlaybackRateChanged,
    presentation_event::VolumeChanged,
    presentation_event::HdrChanged,
    presentation_event::MotionChanged,
    presentation_event::XdrChanged,
    presentation_event::TerminalFailure,
    presentation_event::SessionClosed,
    presentation_event::RecoverableWarning>;

// One user command that changes playback (a key, a control-bar button or
// slider, a menu item, the Dock menu), and its resolution against what the
// window and its engine allow at that moment. Resolution clamps values into
// their ranges, turns relative commands into absolute ones and toggles into
// explicit on/off commands, and drops commands that cannot apply. Main thread;
// plain values.
#pragma once

#include "engine/PlayerCoreReadings.hpp"

#include <cstdint>
#include <optional>
#include <variant>

// Commands without values. The numbers are part of the interface: the control
// bar's closures and the menu actions pass them as they stand.
enum class PlayerSimpleCommand : std::uint8_t {
    playPause = 0,
    toggleMute = 1,
    toggleFullScreen = 2,
    setLoopA = 3,
    setLoopB = 4,
    clearLoop = 5,
    screenshot = 6,
    openPanel = 7,
    subtitlePanel = 8,
    mediaInfo = 9,
    toggleInterpolation = 10,
    toggleXDR = 11,
    previousFile = 12,
    nextFile = 13,
};

// The command for a number from a closure or a menu item; nothing for an unknown number.
std::optional<PlayerSimpleCommand> playerSimpleCommandFromNumber(int number);

namespace player_command {

struct SeekBy { double seconds; bool operator==(const SeekBy&) const = default; };          // negative: backward
struct SeekTo { double position; bool operator==(const SeekTo&) const = default; };         // precise
struct SeekCoarse {                                                                          // fast, key frame
    double position;
    bool forward;
    bool operator==(const SeekCoarse&) const = default;
};
struct SetRate { double rate; bool operator==(const SetRate&) const = default; };
struct ChangeVolume { double percentPoints; bool operator==(const ChangeVolume&) const = default; };
struct SetVolume { double percent; bool operator==(const SetVolume&) const = default; };
struct StepFrame { int count; bool operator==(const StepFrame&) const = default; };          // sign: direction
struct SelectSubtitleTrack { int index; bool operator==(const SelectSubtitleTrack&) const = default; };
struct SelectAudioTrack { int index; bool operator==(const SelectAudioTrack&) const = default; };
struct SetSubtitleScale { double scale; bool operator==(const SetSubtitleScale&) const = default; };
struct SetFrameInterpolation { bool on; bool operator==(const SetFrameInterpolation&) const = default; };
struct SetXDR { bool on; bool operator==(const SetXDR&) const = default; };
struct SetRotation { int value; bool operator==(const SetRotation&) const = default; };     // a menu item's tag
struct SetMirror { int value; bool operator==(const SetMirror&) const = default; };         // a menu item's tag
struct Simple { PlayerSimpleCommand command; bool operator==(const Simple&) const = default; };

}  // namespace player_command

// The alternatives keep the documented order: a command's kind code is its
// index (0 seekBy ... 14 simple), the identity the executor and its callers use.
using PlayerCommand = std::variant<
    player_command::SeekBy,
    player_command::SeekTo,
    player_command::SeekCoarse,
    player_command::SetRate,
    player_command::ChangeVolume,
    player_command::SetVolume,
    player_command::StepFrame,
    player_command::SelectSubtitleTrack,
    player_command::SelectAudioTrack,
    player_command::SetSubtitleScale,
    player_command::SetFrameInterpolation,
    player_command::SetXDR,
    player_command::SetRotation,
    player_command::SetMirror,
    player_command::Simple>;

inline int kindCode(const PlayerCommand& command) { return static_cast<int>(command.index()); }

// What the window and its engine allow at the moment a command is resolved.
struct PlayerCommandContext {
    bool hasMedia = false;
    double position = 0;
    double duration = 0;            // 0 while the core has none
    double volumePercent = 100;
    bool volumeBoostUnlocked = false;
    bool hasSiblingFiles = false;   // the folder playlist holds more than one file
    bool interpolationAvailable = false;
    bool interpolationRequested = false;
    bool xdrAvailable = false;
    bool xdrEnabled = false;
    std::optional<double> seekBase;   // a pending seek target the executor may set for seekBy
    double coarseSeekLanding = -1;    // where the last coarse seek landed, -1 when unknown
};

// What the window itself knows besides its core.
struct PlayerCommandWindowFacts {
    bool hasMediaSession = false;
    bool volumeBoostUnlocked = false;
    bool hasSiblingFiles = false;
};

// The context for one command. core: readings of the window's core, null
// without one (then every flag is false, the numbers 0 and the volume 100 %).
PlayerCommandContext makeCommandContext(const PlayerCommandWindowFacts& window, const PlayerCoreReadings* core);

// The limits resolution enforces.
inline constexpr double kMinPlaybackRate = 0.25;
inline constexpr double kMaxPlaybackRate = 5.0;
inline constexpr double kMaxVolumePercent = 100;
inline constexpr double kMaxBoostedVolumePercent = 500;
inline constexpr double kMinSubtitleScale = 0.25;
inline constexpr double kMaxSubtitleScale = 3.0;

// The command to apply, or nothing when it is to be ignored. Pure. The result
// is never a seekBy, a changeVolume or a toggle simple command.
std::optional<PlayerCommand> resolveCommand(const PlayerCommand& command, const PlayerCommandContext& context);

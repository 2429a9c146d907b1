/*
 * Turns a user command into the exact one to apply, or into nothing. makeCommandContext first
 * condenses the window's facts and the core's readings into a context, and resolveCommand then
 * visits the command with a Resolver that reads this context and changes no state. The context is
 * a snapshot, so relative commands and toggles are worked out against the values at the time it
 * was built.
 */
#include "player/PlayerCommand.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pc = player_command;

namespace {

// Into [low, high]; not a number gives low.
double limit(double value, double low, double high) {
    // The explicit test is needed because both comparisons are false for a NaN, which would
    // otherwise be returned as it is.
    if (std::isnan(value) || value < low) return low;
    if (value > high) return high;
    return value;
}

// Into [0, duration], or [0, greatest finite] while the duration is unknown;
// not a number gives 0.
double clampPosition(double position, double duration) {
    // A zero, negative or NaN duration fails this test and counts as unknown. Position 90 becomes
    // 60 with a duration of 60, but stays 90 with a duration of 0.
    const double upper = duration > 0 ? duration : std::numeric_limits<double>::max();
    if (std::isnan(position) || position < 0) return 0;
    if (position >= upper) return upper;
    return position;
}

// The unlock flag only moves the upper end: 110 gives 100 while boost is locked and stays 110 once
// it is unlocked.
double clampVolume(double percent, bool boostUnlocked) {
    const double upper = boostUnlocked ? kMaxBoostedVolumePercent : kMaxVolumePercent;
    if (std::isnan(percent) || percent < 0) return 0;
    if (percent >= upper) return upper;
    return percent;
}

using Result = std::optional<PlayerCommand>;

// Holds one overload for each alternative of PlayerCommand; std::visit does not compile if one is
// missing. It keeps only a reference, so the context must outlive it.
struct Resolver {
    const PlayerCommandContext& c;

    Result operator()(const pc::SeekBy& cmd) const {
        if (!c.hasMedia) return std::nullopt;
        const double d = cmd.seconds;
        // A pending target goes before the position, so quick steps add up: at position 10 with a
        // base of 20, a step of 5 aims at 25, not 15.
        double target = c.seekBase.value_or(c.position) + d;
        // Stepping back from a coarse seek that landed short of its target: count
        // from where playback actually is, so a repeated back step always moves back.
        if (d < 0 && c.coarseSeekLanding >= 0 && c.coarseSeekLanding <= target) {
            // With base 20, landing and position 12 and a step of -5, the target 15 would jump
            // forward; the minimum with 12 - 5 gives 7.
            target = std::min(target, c.position + d);
        }
        // A zero step is not forward. Clamping comes last, so a target of -3 ends at 0.
        return pc::SeekCoarse{clampPosition(target, c.duration), d > 0};
    }
    Result operator()(const pc::SeekTo& cmd) const {
        if (!c.hasMedia) return std::nullopt;
        return pc::SeekTo{clampPosition(cmd.position, c.duration)};
    }
    Result operator()(const pc::SeekCoarse& cmd) const {
        if (!c.hasMedia) return std::nullopt;
        return pc::SeekCoarse{clampPosition(cmd.position, c.duration), cmd.forward};
    }
    Result operator()(const pc::SetRate& cmd) const {
        // Needs no media. A rate of 0 becomes 0.25, so this command cannot pause playback.
        return pc::SetRate{limit(cmd.rate, kMinPlaybackRate, kMaxPlaybackRate)};
    }
    Result operator()(const pc::ChangeVolume& cmd) const {
        // The sum is clamped, not the step: 95 plus 10 gives 100 while boost is locked and 105
        // when unlocked.
        return pc::SetVolume{clampVolume(c.volumePercent + cmd.percentPoints, c.volumeBoostUnlocked)};
    }
    Result operator()(const pc::SetVolume& cmd) const {
        return pc::SetVolume{clampVolume(cmd.percent, c.volumeBoostUnlocked)};
    }
    Result operator()(const pc::StepFrame& cmd) const {
        if (!c.hasMedia || cmd.count == 0) return std::nullopt;
        // Only the sign is kept: a count of -4 steps back a single frame.
        return pc::StepFrame{cmd.count < 0 ? -1 : 1};
    }
    Result operator()(const pc::SelectSubtitleTrack& cmd) const {
        if (!c.hasMedia) return std::nullopt;
        return cmd;
    }
    Result operator()(const pc::SelectAudioTrack& cmd) const {
        if (!c.hasMedia) return std::nullopt;
        return cmd;
    }
    Result operator()(const pc::SetSubtitleScale& cmd) const {
        return pc::SetSubtitleScale{limit(cmd.scale, kMinSubtitleScale, kMaxSubtitleScale)};
    }
    Result operator()(const pc::SetFrameInterpolation& cmd) const {
        // Only turning on has conditions; turning off passes even when interpolation is no longer
        // available.
        if (cmd.on && !(c.hasMedia && c.interpolationAvailable)) return std::nullopt;
        return cmd;
    }
    Result operator()(const pc::SetXDR& cmd) const {
        if (cmd.on && !c.xdrAvailable) return std::nullopt;
        return cmd;
    }
    Result operator()(const pc::SetRotation& cmd) const { return cmd; }
    Result operator()(const pc::SetMirror& cmd) const { return cmd; }
    Result operator()(const pc::Simple& cmd) const {
        switch (cmd.command) {
        case PlayerSimpleCommand::playPause:
        case PlayerSimpleCommand::setLoopA:
        case PlayerSimpleCommand::setLoopB:
        case PlayerSimpleCommand::clearLoop:
        case PlayerSimpleCommand::screenshot:
        case PlayerSimpleCommand::mediaInfo:
            if (!c.hasMedia) return std::nullopt;
            return cmd;
        case PlayerSimpleCommand::previousFile:
        case PlayerSimpleCommand::nextFile:
            if (!c.hasMedia || !c.hasSiblingFiles) return std::nullopt;
            return cmd;
        case PlayerSimpleCommand::toggleInterpolation:
            // Turning off always works, even after the media is gone.
            if (c.interpolationRequested) return pc::SetFrameInterpolation{false};
            if (c.hasMedia && c.interpolationAvailable) return pc::SetFrameInterpolation{true};
            return std::nullopt;
        case PlayerSimpleCommand::toggleXDR:
            // Tested before availability, so XDR that is on can still be turned off after it stops
            // being available.
            if (c.xdrEnabled) return pc::SetXDR{false};
            if (c.xdrAvailable) return pc::SetXDR{true};
            return std::nullopt;
        case PlayerSimpleCommand::toggleMute:
        case PlayerSimpleCommand::toggleFullScreen:
        case PlayerSimpleCommand::openPanel:
        case PlayerSimpleCommand::subtitlePanel:
            return cmd;
        }
        return std::nullopt;  // a value outside the enumeration
    }
};

}  // namespace

std::optional<PlayerSimpleCommand> playerSimpleCommandFromNumber(int number) {
    // The bound is the last enumerator, so 13 passes and 14 does not. A command added after
    // nextFile needs this bound moved.
    if (number < 0 || number > static_cast<int>(PlayerSimpleCommand::nextFile)) return std::nullopt;
    return static_cast<PlayerSimpleCommand>(number);
}

// Leaves seekBase unset and coarseSeekLanding at -1; unless the caller fills them in, a seekBy
// counts from the position.
PlayerCommandContext makeCommandContext(const PlayerCommandWindowFacts& window, const PlayerCoreReadings* core) {
    PlayerCommandContext context;
    // Without a core, hasMedia stays false even if the window reports a session.
    if (!core) return context;
    context.hasMedia = window.hasMediaSession;
    context.position = core->position;
    context.duration = core->duration;
    // The core's volume is a factor: 0.5 becomes 50 percent.
    context.volumePercent = static_cast<double>(core->volume) * 100.0;
    context.volumeBoostUnlocked = window.volumeBoostUnlocked;
    context.hasSiblingFiles = window.hasSiblingFiles;
    // Bypassed content counts as unavailable, while the request below is read separately so that
    // the toggle can still turn it off.
    context.interpolationAvailable = core->frameInterpolationAvailable && !core->frameInterpolationContentBypassed;
    context.interpolationRequested = core->frameInterpolationMode != 0;
    context.xdrAvailable = window.hasMediaSession && !core->audioOnlySession && core->xdrAvailable;
    context.xdrEnabled = core->xdrEnabled;
    return context;
}

std::optional<PlayerCommand> resolveCommand(const PlayerCommand& command, const PlayerCommandContext& context) {
    return std::visit(Resolver{context}, command);
}

/*
 * Takes a player command through refusing, resolving and applying. perform drops what would fight
 * a turbo gesture, builds the context from the window's facts and the engine's readings, adds the
 * relative-seek memory, and hands what resolveCommand returns to apply, where the engine roles are
 * driven. A coarse seek writes the memory and a seek to a place clears it, so the order of
 * commands matters to the next SeekBy. Roles and callbacks are tested at each use: a window
 * without an engine loses the engine's part of a command, while the rest of it still runs.
 */
#include "ui/PlayerCommandExecutor.hpp"

#include "engine/PlayerEngineReadings.hpp"
#include "player/PlayerEnvironment.hpp"

#include "platform/Clock.hpp"

#include <type_traits>

namespace pc = player_command;

namespace {

// Commands a running turbo gesture would fight: they are dropped while it runs.
bool blockedByTurbo(const PlayerCommand& command) {
    return std::visit(
        [](const auto& c) -> bool {
            using T = std::decay_t<decltype(c)>;
            // A command type not named in these branches falls into the last one and stays allowed
            // during the gesture.
            if constexpr (std::is_same_v<T, pc::SeekBy> || std::is_same_v<T, pc::SeekTo> ||
                          std::is_same_v<T, pc::SeekCoarse> || std::is_same_v<T, pc::SetRate> ||
                          std::is_same_v<T, pc::StepFrame> || std::is_same_v<T, pc::SetFrameInterpolation>) {
                return true;
            } else if constexpr (std::is_same_v<T, pc::Simple>) {
                // The check sees the command before resolution, so the interpolation toggle must
                // be named here as well as the explicit SetFrameInterpolation above.
                return c.command == PlayerSimpleCommand::playPause ||
                       c.command == PlayerSimpleCommand::toggleInterpolation ||
                       c.command == PlayerSimpleCommand::previousFile || c.command == PlayerSimpleCommand::nextFile;
            } else {
                return false;
            }
        },
        command);
}

}  // namespace

void PlayerCommandExecutor::perform(const PlayerCommand& command) {
    // Without a turboIdle callback nothing is held back. The test comes first, so a dropped
    // command leaves the seek memory as it was.
    if (env_.turboIdle && !env_.turboIdle() && blockedByTurbo(command)) return;
    PlayerCommandContext context = this->context();
    if (const auto* seek = std::get_if<pc::SeekBy>(&command)) {
        const double now = platform::clock::uptimeSeconds();
        // Example: the last target is 65 s, sent 0.5 s ago, and the position still reads 61 s.
        // Another +5 press counts from 65, not 61. Once the position reads 66, a forward press
        // counts from 66, while a backward one still counts from 65. After 2 s, or with the memory
        // at -1, seekBase keeps what context() gave it.
        if (now - lastRelSeekAt_ < kRelativeSeekMemorySeconds && lastRelSeekTarget_ >= 0) {
            // A quick run of presses builds on the last target, not on a
            // position that has not caught up yet; a forward press after the
            // playhead overtook the last target starts from the playhead.
            context.seekBase =
                (lastRelSeekTarget_ <= context.position && seek->seconds > 0) ? context.position : lastRelSeekTarget_;
        }
        PlayerTransport* transport = roleOf(env_.transport);
        context.coarseSeekLanding = player_environment::backstepFixDisabled() || !transport
                                        ? -1
                                        : transport->lastSettledCoarseSeekLandingSeconds();
    }
    // Resolution may give nothing; then neither the engine nor the control bar reacts.
    const std::optional<PlayerCommand> resolved = resolveCommand(command, context);
    if (resolved) apply(*resolved);
}

PlayerCommandContext PlayerCommandExecutor::context() const {
    const PlayerCommandWindowFacts facts = env_.facts ? env_.facts() : PlayerCommandWindowFacts{};
    PlayerTransport* transport = roleOf(env_.transport);
    PlayerPicture* picture = roleOf(env_.picture);
    PlayerMediaStatus* media = roleOf(env_.media);
    // The readings need all three roles. If one is missing, the context is made with a null
    // pointer rather than half-filled readings.
    if (!transport || !picture || !media) return makeCommandContext(facts, nullptr);
    const PlayerCoreReadings now = readingsOf(*transport, *picture, *media);
    return makeCommandContext(facts, &now);
}

// Target and time are written together, because perform uses the target only while the time is
// fresh.
void PlayerCommandExecutor::burstEnded(double target) {
    lastRelSeekTarget_ = target;
    lastRelSeekAt_ = platform::clock::uptimeSeconds();
}

void PlayerCommandExecutor::apply(const PlayerCommand& resolved) {
    PlayerTransport* transport = roleOf(env_.transport);
    PlayerTracks* tracks = roleOf(env_.tracks);
    PlayerPicture* picture = roleOf(env_.picture);
    bool show = false;
    if (const auto* c = std::get_if<pc::SeekTo>(&resolved)) {
        // A jump to a place ends the run of presses: with -1 here, a SeekBy right after it does
        // not build on a target from before the jump.
        lastRelSeekTarget_ = -1;
        interaction();
        if (transport) transport->seekTo(c->position, true, false);
        show = true;
    } else if (const auto* c = std::get_if<pc::SeekCoarse>(&resolved)) {
        // The memory holds the place asked for, not where the seek lands, and is written even
        // without a transport.
        burstEnded(c->position);
        interaction();
        if (transport) transport->seekTo(c->position, false, c->forward);
        show = true;
    } else if (const auto* c = std::get_if<pc::SetRate>(&resolved)) {
        // The rate is reported as changed only when a transport took it, yet the control bar shows
        // either way.
        if (transport) {
            transport->setPlaybackRate(c->rate);
            changed(PlayerCommandEffect::rate);
        }
        show = true;
    } else if (const auto* c = std::get_if<pc::SetVolume>(&resolved)) {
        if (env_.setVolume) env_.setVolume(c->percent);
        show = true;
    } else if (const auto* c = std::get_if<pc::StepFrame>(&resolved)) {
        interaction();
        if (transport) transport->stepFrame(c->count);
        show = true;
    } else if (const auto* c = std::get_if<pc::SelectSubtitleTrack>(&resolved)) {
        // Passing a negative index, or the track already selected, does not count as an
        // interaction, but the selection below is still sent.
        if (c->index >= 0 && (!tracks || tracks->currentSubtitleTrackIndex() != c->index)) interaction();
        if (tracks) tracks->selectSubtitleTrackAtIndex(c->index);
    } else if (const auto* c = std::get_if<pc::SelectAudioTrack>(&resolved)) {
        if (!tracks || tracks->currentAudioTrackIndex() != c->index) {
            // Another track may be far louder: back to at most 100 %.
            interaction();
            // Runs before the switch below, so the volume range is dealt with before the new track
            // can be heard.
            if (env_.audioTrackChanging) env_.audioTrackChanging();
        }
        if (tracks) tracks->selectAudioTrackAtIndex(c->index);
    } else if (const auto* c = std::get_if<pc::SetSubtitleScale>(&resolved)) {
        if (tracks) tracks->setSubtitleScale(c->scale);
    } else if (const auto* c = std::get_if<pc::SetFrameInterpolation>(&resolved)) {
        setFrameInterpolation(c->on);
        show = true;
    } else if (const auto* c = std::get_if<pc::SetXDR>(&resolved)) {
        if (picture) picture->setXdrEnabled(c->on);
        changed(PlayerCommandEffect::xdr);
        show = true;
    } else if (const auto* c = std::get_if<pc::SetRotation>(&resolved)) {
        if (picture) picture->setRotation(c->value);
    } else if (const auto* c = std::get_if<pc::SetMirror>(&resolved)) {
        if (picture) picture->setMirror(c->value);
    } else if (const auto* c = std::get_if<pc::Simple>(&resolved)) {
        show = applySimple(c->command);
    }
    // ChangeVolume and SeekBy never come out of resolution.
    if (show && env_.showControls) env_.showControls();
}

bool PlayerCommandExecutor::applySimple(PlayerSimpleCommand command) {
    PlayerTransport* transport = roleOf(env_.transport);
    switch (command) {
    case PlayerSimpleCommand::playPause:
        if (transport) {
            // The state must be read before the toggle changes it. Here only a press at the end of
            // the media counts as an interaction.
            if (transport->state() == PlayerEngineState::ended) interaction();
            transport->togglePlayPause();
        }
        return true;
    case PlayerSimpleCommand::toggleMute:
        if (transport) transport->setMuted(!transport->isMuted());
        changed(PlayerCommandEffect::sound);
        return true;
    case PlayerSimpleCommand::setLoopA:
        if (transport) transport->setLoopPointA(transport->position());
        return true;
    case PlayerSimpleCommand::setLoopB:
        if (transport) transport->setLoopPointB(transport->position());
        return true;
    case PlayerSimpleCommand::clearLoop:
        if (transport) transport->clearLoop();
        return true;
    case PlayerSimpleCommand::toggleFullScreen:
    case PlayerSimpleCommand::screenshot:
    case PlayerSimpleCommand::openPanel:
    case PlayerSimpleCommand::subtitlePanel:
    case PlayerSimpleCommand::mediaInfo:
    case PlayerSimpleCommand::previousFile:
    case PlayerSimpleCommand::nextFile:
        if (env_.windowCommand) env_.windowCommand(command);
        return false;
    case PlayerSimpleCommand::toggleInterpolation:
    case PlayerSimpleCommand::toggleXDR: return false;  // resolved into explicit on/off commands
    }
    // Each named case returns, so only a value outside the enum gets here. Leaving out a default
    // label lets compilers warn about an unhandled command.
    return false;
}

void PlayerCommandExecutor::setFrameInterpolation(bool on) {
    PlayerPicture* picture = roleOf(env_.picture);
    if (!picture) return;
    PlayerMediaStatus* media = roleOf(env_.media);
    const bool session = env_.facts && env_.facts().hasMediaSession;
    // Mode 1 needs the request, a session, and a media role whose session is not audio only;
    // anything else gives 0. The report below goes out in both cases, so the presentation can
    // follow the mode really set.
    const int mode = on && session && media && !media->audioOnlySession() ? 1 : 0;
    picture->setFrameInterpolationMode(mode);
    changed(PlayerCommandEffect::motion);
}

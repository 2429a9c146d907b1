// A player window's command executor: the single place where a player command
// takes effect. Keys, the control bar, menus, double clicks and the
// open-document action all hand it one PlayerCommand; it refuses commands that
// would fight a running turbo gesture, completes the command context with what
// only it knows (the base of a run of relative seeks, where the last coarse
// seek landed), resolves the command and drives the engine. What the command
// changes in the window (the presentation, the volume range, the panels, the
// folder's files) goes back through its environment.
//
// Owns the relative-seek memory: the target of the last relative seek that
// reached the engine and when it was issued. One per window, owned by its
// PlayerViewController; it reaches the engine through the transport, tracks,
// picture and media-status roles. Main thread; a command that cannot apply is
// dropped silently.
#pragma once

#include "engine/PlayerCoreReadings.hpp"
#include "engine/PlayerMediaStatus.hpp"
#include "engine/PlayerPicture.hpp"
#include "engine/PlayerTracks.hpp"
#include "engine/PlayerTransport.hpp"
#include "player/PlayerCommand.hpp"

#include <functional>
#include <memory>

// What a command changed that the window's presentation shows.
enum class PlayerCommandEffect { rate, sound, motion, xdr };

class PlayerCommandExecutor {
public:
    struct Environment {
        // The window's engine roles; null while the window has none.
        std::function<PlayerTransport*()> transport;
        std::function<PlayerTracks*()> tracks;
        std::function<PlayerPicture*()> picture;
        std::function<PlayerMediaStatus*()> media;
        // What the window knows of itself: its session, the volume range, the folder's files.
        std::function<PlayerCommandWindowFacts()> facts;
        // False while a turbo gesture runs.
        std::function<bool()> turboIdle;
        // Every playback interaction: background work waits.
        std::function<void()> interaction;
        // The resolved volume, in percent of the normal range.
        std::function<void(double percent)> setVolume;
        // Another audio track is about to play: the volume range locks.
        std::function<void()> audioTrackChanging;
        // The presentation follows what the command changed.
        std::function<void(PlayerCommandEffect effect)> changed;
        // The commands the window carries out itself: full screen, screenshot,
        // the open and subtitle panels, media information, previous and next file.
        std::function<void(PlayerSimpleCommand command)> windowCommand;
        // The person should see the result: the control bar shows.
        std::function<void()> showControls;
    };

    // A relative seek within this long of the last one builds on its target.
    static constexpr double kRelativeSeekMemorySeconds = 2.0;

    explicit PlayerCommandExecutor(Environment environment) : env_(std::move(environment)) {}
    PlayerCommandExecutor(const PlayerCommandExecutor&) = delete;
    PlayerCommandExecutor& operator=(const PlayerCommandExecutor&) = delete;

    void perform(const PlayerCommand& command);
    // The context a command is resolved against, without the seek memory.
    PlayerCommandContext context() const;
    // Interpolation on (when a session with video plays) or off.
    void setFrameInterpolation(bool on);

    // The relative-seek memory; -1: none.
    double lastRelativeSeekTarget() const { return lastRelSeekTarget_; }
    // A key's seek burst ended at `target`: the next press within 2 s continues from it.
    void burstEnded(double target);
    // A coarse seek from elsewhere (the timeline's scrub): the memory goes.
    void forgetRelativeSeek() { lastRelSeekTarget_ = -1; }

private:
    void apply(const PlayerCommand& resolved);
    // True when the command shows the control bar.
    bool applySimple(PlayerSimpleCommand command);
    void changed(PlayerCommandEffect effect) const {
        if (env_.changed) env_.changed(effect);
    }
    void interaction() const {
        if (env_.interaction) env_.interaction();
    }
    template <class Role>
    static Role* roleOf(const std::function<Role*()>& role) {
        return role ? role() : nullptr;
    }

    Environment env_;
    double lastRelSeekTarget_ = -1;  // -1: none
    double lastRelSeekAt_ = 0;       // uptime seconds
};

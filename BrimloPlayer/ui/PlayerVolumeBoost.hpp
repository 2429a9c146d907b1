// A player window's volume range: up to 100 % as a rule, up to 500 % once the
// person unlocks the boost range with a second push past 100 % (an Up press,
// or the volume control pushed again) while the 4 s prompt of the first push
// stands. Holding Up never unlocks it. A new file, another audio track or a
// volume set back to 100 % locks the range again.
//
// One per window, owned by its PlayerViewController; it reaches the engine
// through the transport role and the window through its environment. Main
// thread; its prompt timer holds it weakly.
#pragma once

#include "engine/PlayerTransport.hpp"
#include "player/PlayerCommand.hpp"

#include "platform/MainExecutor.hpp"

#include <functional>
#include <memory>

class PlayerVolumeBoost : public std::enable_shared_from_this<PlayerVolumeBoost> {
public:
    struct Environment {
        // The prompt's expiry; null: a prompt never lapses.
        std::shared_ptr<platform::MainExecutor> executor;
        // The window's engine; null while the window has none.
        std::function<PlayerTransport*()> transport;
        // A volume change, as a command of the window.
        std::function<void(const PlayerCommand& command)> perform;
        // The volume, mute or boost state changed: the presentation follows.
        std::function<void()> changed;
        // A prompt appeared: the control bar shows it.
        std::function<void()> prompted;
    };

    static std::shared_ptr<PlayerVolumeBoost> create(Environment environment);
    PlayerVolumeBoost(const PlayerVolumeBoost&) = delete;
    PlayerVolumeBoost& operator=(const PlayerVolumeBoost&) = delete;

    // The resolved volume command: sets the engine's volume (unmuting above 0).
    void setVolume(double percent);
    // One volume key step (first: the press); false: the key's repeat ends.
    bool step(double deltaPercent, bool first);
    // The volume control was pushed past 100 %.
    void pushedPastFull();
    // Back to the normal range: the engine's volume at most 100 %.
    void lock();

    bool prompted() const { return prompted_; }
    bool unlocked() const { return unlocked_; }

private:
    explicit PlayerVolumeBoost(Environment environment) : env_(std::move(environment)) {}
    PlayerTransport* transport() const { return env_.transport ? env_.transport() : nullptr; }
    void prompt();
    void cancelPrompt();
    void perform(const PlayerCommand& command);
    void changed();

    Environment env_;
    bool unlocked_ = false;
    bool prompted_ = false;
    std::unique_ptr<platform::MainTimer> promptExpiry_;  // parked when no prompt stands
};

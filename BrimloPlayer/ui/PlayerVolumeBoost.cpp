/*
 * Turns volume key steps and pushes of the volume control into volume commands, gated by two
 * flags: whether the boost range is open and whether a prompt stands. The step and push handlers
 * never set the engine's volume themselves; they send a command through the environment, while
 * setVolume and lock write to the transport directly. A first push at full volume raises the
 * prompt, and a second one before the timer lapses opens the range.
 */
#include "ui/PlayerVolumeBoost.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace pc = player_command;

namespace {

// How long the boost prompt stands.
constexpr double kPromptSeconds = 4.0;
// Where a push of the volume control past 100 % lands once unlocked.
constexpr double kBoostUnlockPercent = 105;

}  // namespace

std::shared_ptr<PlayerVolumeBoost> PlayerVolumeBoost::create(Environment environment) {
    return std::shared_ptr<PlayerVolumeBoost>(new PlayerVolumeBoost(std::move(environment)));
}

void PlayerVolumeBoost::perform(const PlayerCommand& command) {
    if (env_.perform) env_.perform(command);
}

void PlayerVolumeBoost::changed() {
    if (env_.changed) env_.changed();
}

void PlayerVolumeBoost::setVolume(double percent) {
    double v = percent;
    // Within 0.01 of full counts as exactly full, so 99.995 or 100.005 becomes 100 and a rounding
    // remainder cannot leave the boost open.
    if (std::fabs(v - 100.0) < 0.01) {
        // 100 % or below locks the boost range again.
        v = 100.0;
        unlocked_ = false;
    } else {
        unlocked_ = v > 100.0;
    }
    cancelPrompt();
    if (PlayerTransport* t = transport()) {
        t->setVolume(static_cast<float>(v / 100.0));
        if (v > 0) t->setMuted(false);  // raising the volume unmutes
    }
    changed();
}

bool PlayerVolumeBoost::step(double delta, bool first) {
    PlayerTransport* t = transport();
    if (!t) return false;
    const double v = static_cast<double>(t->volume()) * 100.0;
    // Still locked, a step up stops at full: 97 plus 5 gives 100, not 102. Only a further press
    // from there reaches the prompt.
    if (delta > 0 && !unlocked_) {
        if (v < 100.0) {
            perform(pc::SetVolume{std::min(v + delta, 100.0)});
        } else if (first && prompted_) {
            // The second press while the prompt stands opens the boost range.
            unlocked_ = true;
            cancelPrompt();
            perform(pc::SetVolume{std::min(v + delta, kMaxBoostedVolumePercent)});
        } else {
            // Holding Up never unlocks the boost: the press ends here.
            prompt();
            return false;
        }
        return true;
    }
    if (delta < 0 && prompted_) cancelPrompt();
    const double limit = unlocked_ ? kMaxBoostedVolumePercent : kMaxVolumePercent;
    if ((delta > 0 && v >= limit) || (delta < 0 && v <= 0)) {
        changed();
        return false;
    }
    perform(pc::ChangeVolume{delta});
    return true;
}

void PlayerVolumeBoost::pushedPastFull() {
    PlayerTransport* t = transport();
    // An open range needs no prompt, and below full there is nothing to unlock yet.
    if (!t || t->volume() * 100.0 < 100.0 || unlocked_) return;
    if (prompted_) {
        unlocked_ = true;
        cancelPrompt();
        perform(pc::SetVolume{kBoostUnlockPercent});
        return;
    }
    prompt();
}

void PlayerVolumeBoost::lock() {
    unlocked_ = false;
    cancelPrompt();
    PlayerTransport* t = transport();
    if (t && t->volume() > 1.0f) t->setVolume(1.0f);
    changed();
}

void PlayerVolumeBoost::prompt() {
    prompted_ = true;
    // The timer is made once and armed again for each prompt, which restarts the full wait.
    if (!promptExpiry_ && env_.executor) {
        std::weak_ptr<PlayerVolumeBoost> weak = weak_from_this();
        promptExpiry_ = env_.executor->createTimer([weak] {
            auto self = weak.lock();
            if (!self || !self->prompted_) return;
            // The prompt lapses.
            self->prompted_ = false;
            self->changed();
        });
    }
    if (promptExpiry_) promptExpiry_->arm(std::chrono::microseconds(std::llround(kPromptSeconds * 1e6)));
    changed();
    if (env_.prompted) env_.prompted();
}

// Does not announce the change; callers follow it with a command or changed().
void PlayerVolumeBoost::cancelPrompt() {
    if (promptExpiry_) promptExpiry_->park();
    prompted_ = false;
}

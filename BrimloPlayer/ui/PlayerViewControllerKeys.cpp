// The window's side of the keyboard (PlayerKeyboard): what a key reaches in
// the window (the welcome screen's Return, full screen, commands, the volume
// boost's two-press unlock, the relative seek memory), and the timers the
// window's own controls use. Main thread.
#include "ui/PlayerViewController.hpp"

#include "controls/QXChromeView.hpp"
#include "platform/ui/InterfaceSettings.hpp"

#include "ui/PlayerView.hpp"

#include "platform/Clock.hpp"
#include "platform/MainExecutor.hpp"

#include <algorithm>

namespace pc = player_command;

// Creates the timer on first use and keeps it in the caller's slot. Once the slot is filled, later
// calls return that timer and ignore fire, so each slot must stay with one method. Without an
// executor the result is null and the slot stays empty, so a later call can try again.
platform::MainTimer* PlayerViewController::ensureTimer(std::unique_ptr<platform::MainTimer>& slot,
                                                       void (PlayerViewController::*fire)()) {
    if (slot) return slot.get();
    auto executor = mainExecutor();
    if (!executor) return nullptr;
    // The controller must already be owned by a shared_ptr here, or the weak pointer is empty and
    // the timer does nothing when it fires. A strong capture would let a timer the controller owns
    // keep the controller alive.
    std::weak_ptr<PlayerViewController> weak = weak_from_this();
    slot = executor->createTimer([weak, fire] {
        if (auto self = weak.lock()) ((*self).*fire)();
    });
    return slot.get();
}

PlayerKeyboard::Environment PlayerViewController::keyboardEnvironment() {
    std::weak_ptr<PlayerViewController> weak = weak_from_this();
    PlayerKeyboard::Environment environment;
    environment.executor = mainExecutor();
    // The engine is looked up on each call, so a replaced core_ is picked up; null means no engine
    // or no controller.
    environment.transport = [weak]() -> PlayerTransport* {
        auto self = weak.lock();
        return self ? self->core_.get() : nullptr;
    };
    environment.picture = [weak]() -> PlayerPicture* {
        auto self = weak.lock();
        return self ? self->core_.get() : nullptr;
    };
    // A plain pointer, unlike the weak callbacks: the defaults object must outlive the keyboard's
    // use of it.
    environment.defaults = &defaults();
    environment.perform = [weak](const PlayerCommand& command) {
        if (auto self = weak.lock()) self->perform(command);
    };
    environment.returnPressed = [weak] {
        auto self = weak.lock();
        // Return is taken only while the welcome screen is visible and no media session exists;
        // false reports that nothing was done with the key.
        if (!self || !self->welcome_ || self->welcome_->isHidden() || self->hasMediaSession_) return false;
        self->welcome_->playMostRecent();
        return true;
    };
    environment.isFullScreen = [weak] {
        auto self = weak.lock();
        return self && self->windowIsFullScreen();
    };
    environment.toggleFullScreen = [weak] {
        if (auto self = weak.lock()) self->toggleFullScreen();
    };
    environment.comparisonOffered = [weak] {
        auto self = weak.lock();
        return self && self->deps_.engineFactory && self->deps_.engineFactory->fullFeatureTier();
    };
    environment.volumeStep = [weak](double delta, bool first) {
        auto self = weak.lock();
        return self && self->volumeStep(delta, first);
    };
    environment.volumeUpReleased = [weak] {
        auto self = weak.lock();
        if (!self || !self->volumeBoostPrompted_ || self->volumeBoostUnlocked_) return;
        // The volume control shows the boost range the next press opens.
        if (self->chrome_ && !platform::ui::InterfaceSettings::reduceMotion()) self->chrome_->volSlider().playBoostHint();
    };
    environment.deferBackgroundWork = [weak] {
        if (auto self = weak.lock()) self->deferBackgroundWork();
    };
    environment.rateChanged = [weak](double rate) {
        if (auto self = weak.lock()) self->applyPresentation(presentation_event::PlaybackRateChanged{rate});
    };
    environment.relativeSeekTarget = [weak] {
        auto self = weak.lock();
        // -1 stands in when the controller is gone; otherwise this is the target the last burst
        // stored through burstEnded.
        return self ? self->lastRelSeekTarget_ : -1.0;
    };
    environment.burstEnded = [weak](double target) {
        auto self = weak.lock();
        if (!self) return;
        self->lastRelSeekTarget_ = target;
        self->lastRelSeekAt_ = platform::clock::uptimeSeconds();
    };
    return environment;
}

// Handles one volume step in percent and returns whether it issued a volume command. With the
// boost locked and a step of 5, 97 goes to 100 rather than 102. The next Up at 100 only prompts
// and returns false; a fresh press while the prompt stands unlocks the boost and asks for 105,
// capped at kMaxBoostedVolumePercent.
bool PlayerViewController::volumeStep(double delta, bool first) {
    if (!core_) return false;
    const double v = static_cast<double>(core_->volume()) * 100.0;
    if (delta > 0 && !volumeBoostUnlocked_) {
        // Below 100 the step is cut off at 100, so a single press cannot cross into the boost
        // range.
        if (v < 100.0) {
            perform(pc::SetVolume{std::min(v + delta, 100.0)});
        } else if (first && volumeBoostPrompted_) {
            // The second press while the prompt stands opens the boost range.
            volumeBoostUnlocked_ = true;
            cancelVolumeBoostPrompt();
            perform(pc::SetVolume{std::min(v + delta, kMaxBoostedVolumePercent)});
        } else {
            // Holding Up never unlocks the boost: the press ends here.
            promptVolumeBoost();
            refreshVolumePresentation();
            showControls();
            return false;
        }
        return true;
    }
    // Turning the volume down withdraws a standing prompt. Upward steps reach this point only with
    // the boost unlocked, because the branch above returns on every path.
    if (delta < 0 && volumeBoostPrompted_) cancelVolumeBoostPrompt();
    const double limit = volumeBoostUnlocked_ ? kMaxBoostedVolumePercent : kMaxVolumePercent;
    // At either end no command is issued, but the volume display is still refreshed so the press
    // gets a response.
    if ((delta > 0 && v >= limit) || (delta < 0 && v <= 0)) {
        refreshVolumePresentation();
        return false;
    }
    perform(pc::ChangeVolume{delta});
    return true;
}

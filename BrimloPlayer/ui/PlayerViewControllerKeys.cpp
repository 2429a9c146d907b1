// The player window's keyboard: the key table, the window's own repeat of the
// arrow keys (the system's auto-repeat is ignored: its pace is the system's,
// not playback's, and on X11 every repeat also sends a release), seek bursts
// that scrub paused while an arrow is held, the volume boost's two-press
// unlock, the hold-Space speed-up and the hold-C motion comparison. Keys
// combined with Ctrl (this platform's Command) belong to the menus. Main thread.
#include "ui/PlayerViewController.hpp"

#include "controls/QXChromeView.hpp"
#include "platform/ui/InterfaceSettings.hpp"

#include "ui/PlayerView.hpp"

#include "player/PlayerEnvironment.hpp"

#include "platform/Clock.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"

#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace pc = player_command;
namespace keys = player_key_code;

namespace {

constexpr double kSeekKeyStepSeconds = 5.0;
constexpr double kVolumeKeyStepPercent = 5.0;
// The seek repeat: the first repeat after this long, then steps as soon as the
// last seek settled, never closer than kSeekMinimumSpacing and never waiting
// longer than kSeekSettleWait for one that does not settle.
constexpr double kSeekRepeatDelaySeconds = 0.3;
constexpr double kSeekMinimumSpacing = 0.04;
constexpr double kSeekSettleWait = 0.3;
constexpr double kSeekSettlePoll = 0.01;
// The volume repeat: first repeat after 0.25 s, then every 0.1 s.
constexpr double kVolumeRepeatDelaySeconds = 0.25;
constexpr double kVolumeRepeatIntervalSeconds = 0.1;
// A burst target that moves less than this has reached an end of the file.
constexpr double kBurstStuckSeconds = 0.01;
// How long Space is held before the speed-up starts.
constexpr double kTurboThresholdSeconds = 0.25;
constexpr double kRateRatio = 1.25;
// Uptimes are microseconds read as seconds: differences carry rounding, and a
// wait that ends exactly on a spacing counts as reaching it.
constexpr double kTimeSlack = 1e-6;

// Rounded up: a wait of a fraction of a microsecond (0.3 s less an elapsed
// time that is 0.3 s but for rounding) must still let the clock move, or the
// step it waits for never comes due.
std::chrono::microseconds micros(double seconds) {
    return std::chrono::microseconds(static_cast<std::int64_t>(std::ceil(std::max(0.0, seconds) * 1e6)));
}

bool isOneOf(const std::string& text, std::initializer_list<const char*> options) {
    return std::any_of(options.begin(), options.end(), [&](const char* o) { return text == o; });
}

}  // namespace

platform::MainTimer* PlayerViewController::ensureTimer(std::unique_ptr<platform::MainTimer>& slot,
                                                       void (PlayerViewController::*fire)()) {
    if (slot) return slot.get();
    auto executor = mainExecutor();
    if (!executor) return nullptr;
    std::weak_ptr<PlayerViewController> weak = weak_from_this();
    slot = executor->createTimer([weak, fire] {
        if (auto self = weak.lock()) ((*self).*fire)();
    });
    return slot.get();
}

// ---------------------------------------------------------------------------
// Key down and key up

void PlayerViewController::handleKeyDown(const PlayerKeyEvent& event) {
    if (event.command) return;    // the menus' keys
    if (event.isARepeat) return;  // the window repeats by itself
    const std::uint16_t code = event.keyCode;
    const std::string& chars = event.charactersIgnoringModifiers;

    if (welcome_ && !welcome_->isHidden() && !hasMediaSession_ &&
        (code == keys::returnKey || code == keys::keypadEnter)) {
        welcome_->playMostRecent();
        return;
    }

    if (turbo_.phase != QXTurboGesture::Phase::idle) {
        // While Space is held only volume, Escape, full screen, mute and screenshots act.
        const bool passes = code == keys::down || code == keys::up || code == keys::escape ||
                            isOneOf(chars, {"f", "F", "m", "M", "s", "S"});
        if (!passes) return;
    }

    if (code == keys::c && deps_.engineFactory && deps_.engineFactory->fullFeatureTier() && core_ &&
        core_->frameInterpolationMode() == 1) {
        if (!compareActive_) {
            compareActive_ = true;
            core_->setMotionCompareEnabled(true);
            // TODO(turbo and comparison): the comparison overlay with its divider and captions.
        }
        return;  // a held C never reaches the loop command
    }

    switch (code) {
    case keys::escape:
        if (windowIsFullScreen()) toggleFullScreen();
        return;
    case keys::left: beginSeekKeyRepeat(code, -kSeekKeyStepSeconds); return;
    case keys::right: beginSeekKeyRepeat(code, kSeekKeyStepSeconds); return;
    case keys::down: beginVolumeKeyRepeat(code, -kVolumeKeyStepPercent); return;
    case keys::up: beginVolumeKeyRepeat(code, kVolumeKeyStepPercent); return;
    default: break;
    }

    if (chars == " ") {
        beginTurboGesture();
    } else if (isOneOf(chars, {"f", "F"})) {
        perform(pc::Simple{PlayerSimpleCommand::toggleFullScreen});
    } else if (chars == "[") {
        perform(pc::SetRate{(core_ ? core_->playbackRate() : 1.0) / kRateRatio});
    } else if (chars == "]") {
        perform(pc::SetRate{(core_ ? core_->playbackRate() : 1.0) * kRateRatio});
    } else if (isOneOf(chars, {"m", "M"})) {
        perform(pc::Simple{PlayerSimpleCommand::toggleMute});
    } else if (isOneOf(chars, {"a", "A"})) {
        perform(pc::Simple{PlayerSimpleCommand::setLoopA});
    } else if (isOneOf(chars, {"b", "B"})) {
        perform(pc::Simple{PlayerSimpleCommand::setLoopB});
    } else if (isOneOf(chars, {"c", "C"})) {
        perform(pc::Simple{PlayerSimpleCommand::clearLoop});
    } else if (chars == player_key_characters::home) {
        perform(pc::SeekTo{0});
    } else if (chars == player_key_characters::end) {
        perform(pc::SeekTo{core_ ? core_->duration() : 0});
    } else if (chars == ".") {
        perform(pc::StepFrame{1});
    } else if (chars == ",") {
        perform(pc::StepFrame{-1});
    } else if (isOneOf(chars, {"s", "S"})) {
        perform(pc::Simple{PlayerSimpleCommand::screenshot});
    } else if (chars == player_key_characters::pageUp) {
        perform(pc::Simple{PlayerSimpleCommand::previousFile});
    } else if (chars == player_key_characters::pageDown) {
        perform(pc::Simple{PlayerSimpleCommand::nextFile});
    }
}

void PlayerViewController::handleKeyUp(const PlayerKeyEvent& event) {
    // X11 sends a release before every auto-repeated press; the key is still
    // held, so its repeat and its gesture go on.
    if (event.isARepeat) return;
    const std::uint16_t code = event.keyCode;
    if (code == keys::space) endTurboGesture("keyUp");
    if (code == keys::c && compareActive_) {
        compareActive_ = false;
        if (core_) core_->setMotionCompareEnabled(false);
        return;
    }
    if (code == keys::up && volumeBoostPrompted_ && !volumeBoostUnlocked_) {
        // The volume control shows the boost range the next press opens.
        if (chrome_ && !platform::ui::InterfaceSettings::reduceMotion()) chrome_->volSlider().playBoostHint();
    }
    if (!repeatOwnerKeyCode_ || *repeatOwnerKeyCode_ == code) stopKeyRepeat();
}

// ---------------------------------------------------------------------------
// The repeat

void PlayerViewController::stopKeyRepeat() {
    if (repeatTimer_) repeatTimer_->park();
    repeatTimerRepeating_ = false;
    repeatAction_ = nullptr;
    repeatNextInterval_ = nullptr;
    repeatOwnerKeyCode_.reset();
    seekStepInFlight_ = false;
    if (burstStepCount_ > 1 && core_) {
        // The next press within 2 s continues from where the burst went.
        lastRelSeekTarget_ = burstTarget_;
        lastRelSeekAt_ = platform::clock::uptimeSeconds();
        if (burstWasPlaying_) core_->play();
    }
    burstWasPlaying_ = false;
    burstStepCount_ = 0;
}

void PlayerViewController::armRepeatTimer(double seconds, bool repeating) {
    platform::MainTimer* timer = ensureTimer(repeatTimer_, &PlayerViewController::repeatTimerFired);
    if (!timer) return;
    repeatTimerRepeating_ = repeating;
    timer->arm(micros(seconds), repeating ? micros(seconds) : std::chrono::microseconds{});
}

void PlayerViewController::repeatTimerFired() {
    if (!repeatOwnerKeyCode_) return;
    if (repeatTimerRepeating_) {
        if (auto action = repeatAction_) action(*this);
        return;
    }
    if (!repeatNextInterval_) {
        // The volume repeat's steady phase.
        armRepeatTimer(kVolumeRepeatIntervalSeconds, true);
        return;
    }
    // The seek repeat's adaptive cadence.
    const std::uint16_t owner = *repeatOwnerKeyCode_;
    if (auto action = repeatAction_) action(*this);
    if (!repeatAction_ || !repeatNextInterval_ || repeatOwnerKeyCode_ != owner) return;
    armRepeatTimer(std::max(0.0, repeatNextInterval_(*this)), false);
}

void PlayerViewController::beginSeekKeyRepeat(std::uint16_t keyCode, double delta) {
    if (repeatOwnerKeyCode_ && *repeatOwnerKeyCode_ != keyCode) stopKeyRepeat();
    seekStepInFlight_ = false;
    burstStepCount_ = 0;
    repeatOwnerKeyCode_ = keyCode;
    seekStep(delta);
    if (repeatOwnerKeyCode_ != keyCode) return;  // the step ended the repeat
    if (repeatTimer_) repeatTimer_->park();
    repeatAction_ = [delta](PlayerViewController& self) { self.seekStep(delta); };
    repeatNextInterval_ = [](const PlayerViewController& self) { return self.seekRepeatInterval(); };
    armRepeatTimer(kSeekRepeatDelaySeconds, false);
}

double PlayerViewController::seekRepeatInterval() const {
    const double x = seekStepInFlight_ ? platform::clock::uptimeSeconds() - seekStepIssuedAt_ + kTimeSlack : 0.0;
    if (x < kSeekMinimumSpacing) return kSeekMinimumSpacing - x;
    // Poll until the last seek settles, at most kSeekSettleWait after it was issued.
    if (core_ && x < kSeekSettleWait && !core_->seekSettled()) return std::min(kSeekSettleWait - x, kSeekSettlePoll);
    return kSeekMinimumSpacing;
}

void PlayerViewController::seekStep(double delta) {
    if (!core_) return;
    const double now = platform::clock::uptimeSeconds();
    if (seekStepInFlight_) {
        const double since = now - seekStepIssuedAt_ + kTimeSlack;
        if (since < kSeekMinimumSpacing || (since < kSeekSettleWait && !core_->seekSettled())) return;
    }
    const int n = burstStepCount_;
    burstStepCount_ = n + 1;
    if (n == 0) {
        // The press itself: one relative seek, which may build on the last one.
        perform(pc::SeekBy{delta});
        double target = lastRelSeekTarget_;
        if (target < 0) {
            target = std::min(core_->duration(), core_->position() + delta);
            if (std::isnan(target) || target < 0) target = 0;
        }
        burstTarget_ = target;
    } else {
        // A repeat: the burst scrubs paused, each step beyond the last target.
        if (n == 1 && core_->isPlaying()) {
            burstWasPlaying_ = true;
            core_->pause();
        }
        if (delta > 0) burstTarget_ = std::max(burstTarget_, core_->position());
        double target = burstTarget_ + delta;
        if (delta < 0 && !player_environment::backstepFixDisabled()) {
            const double landing = core_->lastSettledCoarseSeekLandingSeconds();
            if (landing >= 0 && target >= landing && core_->position() + delta < target) {
                target = core_->position() + delta;
            }
        }
        target = std::min(target, core_->duration());
        if (target < 0 || std::isnan(target)) target = 0;
        if (std::fabs(target - burstTarget_) < kBurstStuckSeconds) return;  // at an end: nothing left to move
        burstTarget_ = target;
        deferBackgroundWork();
        core_->seekTo(target, false, delta > 0);
    }
    seekStepInFlight_ = true;
    seekStepIssuedAt_ = now;
}

void PlayerViewController::beginVolumeKeyRepeat(std::uint16_t keyCode, double delta) {
    if (repeatOwnerKeyCode_ && *repeatOwnerKeyCode_ != keyCode) stopKeyRepeat();
    repeatOwnerKeyCode_ = keyCode;
    volumeStep(delta, true);
    if (repeatOwnerKeyCode_ != keyCode) return;  // the step ended the repeat
    if (repeatTimer_) repeatTimer_->park();
    repeatAction_ = [delta](PlayerViewController& self) { self.volumeStep(delta, false); };
    repeatNextInterval_ = nullptr;
    armRepeatTimer(kVolumeRepeatDelaySeconds, false);
}

void PlayerViewController::volumeStep(double delta, bool first) {
    if (!core_) {
        stopKeyRepeat();
        return;
    }
    const double v = static_cast<double>(core_->volume()) * 100.0;
    if (delta > 0 && !volumeBoostUnlocked_) {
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
            stopKeyRepeat();
        }
        return;
    }
    if (delta < 0 && volumeBoostPrompted_) cancelVolumeBoostPrompt();
    const double limit = volumeBoostUnlocked_ ? kMaxBoostedVolumePercent : kMaxVolumePercent;
    if ((delta > 0 && v >= limit) || (delta < 0 && v <= 0)) {
        refreshVolumePresentation();
        stopKeyRepeat();
        return;
    }
    perform(pc::ChangeVolume{delta});
}

// ---------------------------------------------------------------------------
// Hold Space: play/pause on the press, a speed-up while held

void PlayerViewController::beginTurboGesture() {
    if (!core_) return;
    stopKeyRepeat();
    std::vector<QXTurboGesture::Effect> effects;
    if (turbo_.phase == QXTurboGesture::Phase::idle) {
        const double rate = core_->playbackRate();
        if (QXTurboGesture::enabledSetting(defaults()) && core_->state() == PlayerEngineState::playing) {
            const double setting = QXTurboGesture::rateSetting(defaults());
            turbo_.phase = QXTurboGesture::Phase::charging;
            turbo_.baseRate = rate;
            turbo_.turboRate = std::clamp(rate < setting - 0.001 ? setting : rate * 2, kMinPlaybackRate, kMaxPlaybackRate);
            effects = {QXTurboGesture::TogglePlayback{}, QXTurboGesture::ScheduleThreshold{}};
        } else {
            effects = {QXTurboGesture::TogglePlayback{}};
        }
    }
    applyTurboEffects(effects, "keyDown");
}

void PlayerViewController::turboThresholdReached() {
    std::vector<QXTurboGesture::Effect> effects;
    if (turbo_.phase == QXTurboGesture::Phase::charging) {
        turbo_.phase = QXTurboGesture::Phase::active;
        effects = {QXTurboGesture::Engage{turbo_.turboRate}};
    }
    applyTurboEffects(effects, "threshold");
}

void PlayerViewController::endTurboGesture(const char* reason) {
    std::vector<QXTurboGesture::Effect> effects;
    if (turbo_.phase == QXTurboGesture::Phase::charging) effects = {QXTurboGesture::CancelThreshold{}};
    else if (turbo_.phase == QXTurboGesture::Phase::active) effects = {QXTurboGesture::Restore{turbo_.baseRate}};
    turbo_.phase = QXTurboGesture::Phase::idle;
    applyTurboEffects(effects, reason);
}

void PlayerViewController::applyTurboEffects(const std::vector<QXTurboGesture::Effect>& effects, const char* reason) {
    for (const auto& effect : effects) {
        if (const auto* engage = std::get_if<QXTurboGesture::Engage>(&effect)) {
            if (!core_) continue;
            core_->setPlaybackRate(engage->rate);
            applyPresentation(presentation_event::PlaybackRateChanged{core_->playbackRate()});
            core_->play();
            // TODO(turbo and comparison): the chrome's turbo look and the speed-up overlay.
            if (platform::log::debugEnabled()) {
                platform::log::debug("[Turbo] engage %.2f->%.2f", turbo_.baseRate, core_->playbackRate());
            }
        } else if (const auto* restore = std::get_if<QXTurboGesture::Restore>(&effect)) {
            if (turboTimer_) turboTimer_->park();
            if (core_) {
                core_->setPlaybackRate(restore->rate);
                applyPresentation(presentation_event::PlaybackRateChanged{core_->playbackRate()});
            }
            if (platform::log::debugEnabled()) platform::log::debug("[Turbo] restore %.2f (%s)", restore->rate, reason);
        } else if (std::holds_alternative<QXTurboGesture::TogglePlayback>(effect)) {
            if (!core_) continue;
            if (core_->state() == PlayerEngineState::ended) deferBackgroundWork();
            core_->togglePlayPause();
        } else if (std::holds_alternative<QXTurboGesture::ScheduleThreshold>(effect)) {
            if (platform::MainTimer* timer = ensureTimer(turboTimer_, &PlayerViewController::turboThresholdReached)) {
                timer->arm(micros(kTurboThresholdSeconds));
            }
            if (platform::log::debugEnabled()) {
                platform::log::debug("[Turbo] charging base=%.2f target=%.2f", turbo_.baseRate, turbo_.turboRate);
            }
        } else if (std::holds_alternative<QXTurboGesture::CancelThreshold>(effect)) {
            if (turboTimer_) turboTimer_->park();
            if (platform::log::debugEnabled()) platform::log::debug("[Turbo] charging cancelled (%s)", reason);
        }
    }
}

/*
 * Turns key presses and releases into seeks, volume steps, window commands, a hold-Space speed-up
 * and a hold-C comparison. keyDown picks the action, and the arrows share one repeat slot (owner
 * key, timer, action, interval function), so a new arrow ends another arrow's repeat. A held arrow
 * then runs on repeatTimerFired, which calls the stored action until a release, lost focus or a
 * session boundary empties the slot. Space drives a separate state machine in turbo_, whose
 * transitions yield effects for applyTurboEffects to carry out. At a session boundary
 * cancelRepeatForSessionBoundary must run before endGesturesForSessionBoundary, since the second
 * clears the flag that the first returns.
 */
#include "ui/PlayerKeyboard.hpp"

#include "player/PlayerEnvironment.hpp"

#include "platform/Clock.hpp"
#include "platform/Log.hpp"
#include "platform/UserDefaults.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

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
// How soon an unsettled seek is looked at again; it matters between 0.04 s and 0.3 s after a step
// was issued.
constexpr double kSeekSettlePoll = 0.01;
// The volume repeat: first repeat after 0.25 s, then every 0.1 s.
constexpr double kVolumeRepeatDelaySeconds = 0.25;
constexpr double kVolumeRepeatIntervalSeconds = 0.1;
// A burst target that moves less than this has reached an end of the file.
constexpr double kBurstStuckSeconds = 0.01;
// How long Space is held before the speed-up starts.
constexpr double kTurboThresholdSeconds = 0.25;
// One press of [ divides by this and one of ] multiplies, so the two cancel out: 1.0 becomes 0.8,
// then 1.0 again.
constexpr double kRateRatio = 1.25;
// Uptimes are microseconds read as seconds: differences carry rounding, and a
// wait that ends exactly on a spacing counts as reaching it.
constexpr double kTimeSlack = 1e-6;

// Rounded up: a wait of a fraction of a microsecond (0.3 s less an elapsed
// time that is 0.3 s but for rounding) must still let the clock move, or the
// step it waits for never comes due.
std::chrono::microseconds micros(double seconds) {
    // 0.4 µs becomes 1 µs, not 0. A negative wait becomes 0, and so does NaN, because max keeps
    // its first argument when the comparison fails.
    return std::chrono::microseconds(static_cast<std::int64_t>(std::ceil(std::max(0.0, seconds) * 1e6)));
}

// Compares whole strings and minds the case, which is why callers list both "f" and "F".
bool isOneOf(const std::string& text, std::initializer_list<const char*> options) {
    return std::any_of(options.begin(), options.end(), [&](const char* o) { return text == o; });
}

}  // namespace

// The shared_ptr is required: ensureTimer takes weak_from_this(), which would be empty for an
// object held any other way, and its timers would then fire without effect.
std::shared_ptr<PlayerKeyboard> PlayerKeyboard::create(Environment environment) {
    return std::shared_ptr<PlayerKeyboard>(new PlayerKeyboard(std::move(environment)));
}

PlayerKeyboard::PlayerKeyboard(Environment environment) : env_(std::move(environment)) {}

// Creates the timer on first use and reuses it afterwards. The handler is bound at creation, so a
// slot must be passed with the same fire method each time. Without an executor the result is null
// and callers skip arming: the press still acts, but nothing repeats.
platform::MainTimer* PlayerKeyboard::ensureTimer(std::unique_ptr<platform::MainTimer>& slot,
                                                 void (PlayerKeyboard::*fire)()) {
    if (slot) return slot.get();
    if (!env_.executor) return nullptr;
    // The timer belongs to this object, so a strong capture would be a cycle that keeps both
    // alive. The lock in the callback also keeps the keyboard alive while its handler runs.
    std::weak_ptr<PlayerKeyboard> weak = weak_from_this();
    slot = env_.executor->createTimer([weak, fire] {
        if (auto self = weak.lock()) ((*self).*fire)();
    });
    return slot.get();
}

// The flag and the window's callback follow the request even when there is no picture, so a
// comparison can still be switched off after the engine has gone.
void PlayerKeyboard::setComparison(bool on) {
    compareActive_ = on;
    if (PlayerPicture* p = picture()) p->setMotionCompareEnabled(on);
    if (env_.comparisonChanged) env_.comparisonChanged(on);
}

// ---------------------------------------------------------------------------
// Key down and key up

void PlayerKeyboard::keyDown(const PlayerKeyEvent& event) {
    if (event.command) return;    // the menus' keys
    if (event.isARepeat) return;  // the window repeats by itself
    const std::uint16_t code = event.keyCode;
    const std::string& chars = event.charactersIgnoringModifiers;

    // Asked before the Space filter below, so the window can take Return even during a speed-up.
    // If it declines while Space is held, the filter drops the key.
    if ((code == keys::returnKey || code == keys::keypadEnter) && env_.returnPressed && env_.returnPressed()) return;

    if (turbo_.phase != QXTurboGesture::Phase::idle) {
        // While Space is held only volume, Escape, full screen, mute and screenshots act.
        const bool passes = code == keys::down || code == keys::up || code == keys::escape ||
                            isOneOf(chars, {"f", "F", "m", "M", "s", "S"});
        // Left, right and C are among the dropped keys, so no seek burst or comparison can start
        // from the keyboard in the middle of a hold.
        if (!passes) return;
    }

    // May be null: rate keys then start from 1.0 and End asks for position 0.
    PlayerTransport* session = transport();
    // If one of these conditions fails, the press goes on to the character table, where c clears
    // the loop instead.
    if (code == keys::c && env_.comparisonOffered && env_.comparisonOffered() && picture() &&
        picture()->frameInterpolationMode() == 1) {
        if (!compareActive_) setComparison(true);
        return;  // a held C never reaches the loop command
    }

    switch (code) {
    case keys::escape:
        // Escape leaves full screen but does not enter it; in a normal window the key is consumed
        // without effect.
        if (env_.isFullScreen && env_.isFullScreen() && env_.toggleFullScreen) env_.toggleFullScreen();
        return;
    case keys::left: beginSeekKeyRepeat(code, -kSeekKeyStepSeconds); return;
    case keys::right: beginSeekKeyRepeat(code, kSeekKeyStepSeconds); return;
    case keys::down: beginVolumeKeyRepeat(code, -kVolumeKeyStepPercent); return;
    case keys::up: beginVolumeKeyRepeat(code, kVolumeKeyStepPercent); return;
    default: break;
    }

    // From here on keys are told apart by the character they carry, not by key code.
    if (chars == " ") {
        beginTurboGesture();
    } else if (isOneOf(chars, {"f", "F"})) {
        perform(pc::Simple{PlayerSimpleCommand::toggleFullScreen});
    } else if (chars == "[") {
        // The product or quotient is sent as it is; no limit is applied to it here.
        perform(pc::SetRate{(session ? session->playbackRate() : 1.0) / kRateRatio});
    } else if (chars == "]") {
        perform(pc::SetRate{(session ? session->playbackRate() : 1.0) * kRateRatio});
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
        perform(pc::SeekTo{session ? session->duration() : 0});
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

void PlayerKeyboard::keyUp(const PlayerKeyEvent& event) {
    // X11 sends a release before every auto-repeated press; the key is still
    // held, so its repeat and its gesture go on.
    if (event.isARepeat) return;
    const std::uint16_t code = event.keyCode;
    // No return here: the code goes on to the owner check, which leaves a volume repeat running if
    // an arrow is still held.
    if (code == keys::space) endTurboGesture("keyUp");
    if (code == keys::c && compareActive_) {
        setComparison(false);
        return;
    }
    if (code == keys::up && env_.volumeUpReleased) env_.volumeUpReleased();
    // Releasing a key that is not the owner changes nothing: press Left, press Right, release
    // Left, and Right keeps repeating. With no owner, any release that gets this far runs the
    // reset.
    if (!repeatOwnerKeyCode_ || *repeatOwnerKeyCode_ == code) stopKeyRepeat();
}

void PlayerKeyboard::focusLost() {
    // A key released in another window never reaches this one.
    if (compareActive_) setComparison(false);
    // No key code to compare here, so the repeat stops whichever key owns it.
    stopKeyRepeat();
    endTurboGesture("resignKey");
}

// ---------------------------------------------------------------------------
// The repeat

void PlayerKeyboard::stopKeyRepeat() {
    if (repeatTimer_) repeatTimer_->park();
    repeatTimerRepeating_ = false;
    repeatAction_ = nullptr;
    repeatNextInterval_ = nullptr;
    repeatOwnerKeyCode_.reset();
    seekStepInFlight_ = false;
    // A count of 1 is a single press, which was neither paused nor scrubbed and has nothing to
    // finish. From 2 on the burst has to report its target and perhaps resume.
    if (burstStepCount_ > 1) {
        if (platform::log::debugEnabled()) {
            platform::log::debug("[Keys] 连续寻址结束 %d 步 → %.2fs", burstStepCount_, burstTarget_);
        }
        if (PlayerTransport* session = transport()) {
            // The next press within 2 s continues from where the burst went.
            if (env_.burstEnded) env_.burstEnded(burstTarget_);
            // Resumes only if the burst itself paused playback; media that was already paused
            // stays so.
            if (burstWasPlaying_) session->play();
        }
    }
    burstWasPlaying_ = false;
    burstStepCount_ = 0;
}

// Unlike stopKeyRepeat this neither calls play() nor reports the burst's target, since both would
// concern the session being left. The caller gets the "was playing" answer and decides; the
// burst's counters stay until endGesturesForSessionBoundary.
bool PlayerKeyboard::cancelRepeatForSessionBoundary() {
    const bool wasPlaying = burstWasPlaying_;
    if (repeatTimer_) repeatTimer_->park();
    repeatAction_ = nullptr;
    repeatNextInterval_ = nullptr;
    repeatOwnerKeyCode_.reset();
    return wasPlaying;
}

void PlayerKeyboard::endGesturesForSessionBoundary() {
    if (compareActive_) setComparison(false);
    endTurboGesture("sessionBoundary");
    // The burst is cleared field by field, not through stopKeyRepeat, which would report the old
    // target and might start playback.
    seekStepInFlight_ = false;
    seekStepIssuedAt_ = 0;
    burstTarget_ = 0;
    burstStepCount_ = 0;
    burstWasPlaying_ = false;
}

void PlayerKeyboard::armRepeatTimer(double seconds, bool repeating) {
    platform::MainTimer* timer = ensureTimer(repeatTimer_, &PlayerKeyboard::repeatTimerFired);
    if (!timer) return;
    // Recorded for repeatTimerFired, which tells the volume repeat's steady phase from a one-shot
    // wait by this flag. A one-shot passes a zero period.
    repeatTimerRepeating_ = repeating;
    timer->arm(micros(seconds), repeating ? micros(seconds) : std::chrono::microseconds{});
}

void PlayerKeyboard::repeatTimerFired() {
    // A fire that arrives after the repeat was stopped finds no owner and does nothing.
    if (!repeatOwnerKeyCode_) return;
    if (repeatTimerRepeating_) {
        // Called through a local copy because the action may reach stopKeyRepeat, which empties
        // repeatAction_ while the call is still running.
        if (auto action = repeatAction_) action(*this);
        return;
    }
    // No interval function marks a volume repeat at the end of its first delay. This fire changes
    // phase without a step, so the first repeated step follows 0.1 s later, about 0.35 s after the
    // press.
    if (!repeatNextInterval_) {
        // The volume repeat's steady phase.
        armRepeatTimer(kVolumeRepeatIntervalSeconds, true);
        return;
    }
    // The seek repeat's adaptive cadence.
    const std::uint16_t owner = *repeatOwnerKeyCode_;
    if (auto action = repeatAction_) action(*this);
    // The step may have ended the repeat or, through the window's callbacks, handed it to another
    // key. Arming then would revive a stopped repeat or overwrite the new owner's timing.
    if (!repeatAction_ || !repeatNextInterval_ || repeatOwnerKeyCode_ != owner) return;
    armRepeatTimer(std::max(0.0, repeatNextInterval_(*this)), false);
}

void PlayerKeyboard::beginSeekKeyRepeat(std::uint16_t keyCode, double delta) {
    // Changing arrows finishes the old burst first, including its report and resume. Pressing the
    // same key again just restarts the count, so its first step is a relative seek again.
    if (repeatOwnerKeyCode_ && *repeatOwnerKeyCode_ != keyCode) stopKeyRepeat();
    seekStepInFlight_ = false;
    burstStepCount_ = 0;
    // Set before the step so that the check after it can notice a step that ended the repeat.
    repeatOwnerKeyCode_ = keyCode;
    seekStep(delta);
    if (repeatOwnerKeyCode_ != keyCode) return;  // the step ended the repeat
    if (repeatTimer_) repeatTimer_->park();
    // The keyboard comes in as an argument, so the stored function holds no reference to its own
    // owner.
    repeatAction_ = [delta](PlayerKeyboard& self) { self.seekStep(delta); };
    repeatNextInterval_ = [](const PlayerKeyboard& self) { return self.seekRepeatInterval(); };
    armRepeatTimer(kSeekRepeatDelaySeconds, false);
}

// Tells how long to wait before trying again. 0.01 s after a step it returns 0.03. At 0.15 s with
// the seek unsettled it returns 0.01, and at 0.295 s the remaining 0.005, so the wait ends on the
// 0.3 s limit.
double PlayerKeyboard::seekRepeatInterval() const {
    const double x = seekStepInFlight_ ? platform::clock::uptimeSeconds() - seekStepIssuedAt_ + kTimeSlack : 0.0;
    if (x < kSeekMinimumSpacing) return kSeekMinimumSpacing - x;
    // Poll until the last seek settles, at most kSeekSettleWait after it was issued.
    const PlayerTransport* session = transport();
    if (session && x < kSeekSettleWait && !session->seekSettled()) return std::min(kSeekSettleWait - x, kSeekSettlePoll);
    // Reached once the seek has settled or waited long enough. It is also the pace of a burst
    // stuck at an end of the file, whose steps return without being issued.
    return kSeekMinimumSpacing;
}

void PlayerKeyboard::seekStep(double delta) {
    PlayerTransport* session = transport();
    if (!session) return;
    const double now = platform::clock::uptimeSeconds();
    if (seekStepInFlight_) {
        const double since = now - seekStepIssuedAt_ + kTimeSlack;
        // The same limits and slack as seekRepeatInterval, so both agree on when a step is due:
        // 0.02 s after the last one is too early, 0.2 s passes only if that seek settled, and 0.3
        // s passes regardless.
        if (since < kSeekMinimumSpacing || (since < kSeekSettleWait && !session->seekSettled())) return;
    }
    // Steps counted before this one: 0 is the press, 1 the first repeat.
    const int n = burstStepCount_;
    burstStepCount_ = n + 1;
    if (n == 0) {
        // The press itself: one relative seek, which may build on the last one.
        perform(pc::SeekBy{delta});
        // Fetched again because perform runs the window's code, which may have changed or dropped
        // the session.
        session = transport();
        if (!session) return;
        double target = env_.relativeSeekTarget ? env_.relativeSeekTarget() : -1;
        if (target < 0) {
            // Without a reported target the aim is estimated and kept in the file: at 98 s of 100,
            // +5 gives 100; at 2 s, -5 gives -3 and then 0. NaN becomes 0 as well.
            target = std::min(session->duration(), session->position() + delta);
            if (std::isnan(target) || target < 0) target = 0;
        }
        burstTarget_ = target;
    } else {
        // A repeat: the burst scrubs paused, each step beyond the last target.
        if (n == 1 && session->isPlaying()) {
            // Pausing waits for the first repeat, so a tap does not interrupt playback. The flag
            // lets stopKeyRepeat resume.
            burstWasPlaying_ = true;
            session->pause();
        }
        // Playback may have run past the press's target during the first delay. With a target of
        // 15 and a position of 15.2, the next step aims at 20.2, not 20.
        if (delta > 0) burstTarget_ = std::max(burstTarget_, session->position());
        double target = burstTarget_ + delta;
        if (delta < 0 && !player_environment::backstepFixDisabled()) {
            const double landing = session->lastSettledCoarseSeekLandingSeconds();
            // Keeps a backward step moving back when the last seek landed before its target. With
            // a burst target of 60, a landing and position of 52 and a delta of -5, the plain
            // target 55 lies ahead of the picture, so 47 is used. A negative landing switches this
            // off.
            if (landing >= 0 && target >= landing && session->position() + delta < target) {
                target = session->position() + delta;
            }
        }
        target = std::min(target, session->duration());
        if (target < 0 || std::isnan(target)) target = 0;
        // Returns before the step is marked as issued, so no seek is sent while the arrow stays
        // held at 0 or at the duration.
        if (std::fabs(target - burstTarget_) < kBurstStuckSeconds) return;  // at an end: nothing left to move
        burstTarget_ = target;
        if (env_.deferBackgroundWork) env_.deferBackgroundWork();
        session->seekTo(target, false, delta > 0);
    }
    seekStepInFlight_ = true;
    // The time read on entry, so whatever the seek call itself took counts towards the spacing.
    seekStepIssuedAt_ = now;
    if (platform::log::debugEnabled()) platform::log::debug("[Keys] 寻址第 %d 步 %+.0fs @%.3f", n + 1, delta, now);
}

void PlayerKeyboard::beginVolumeKeyRepeat(std::uint16_t keyCode, double delta) {
    if (repeatOwnerKeyCode_ && *repeatOwnerKeyCode_ != keyCode) stopKeyRepeat();
    repeatOwnerKeyCode_ = keyCode;
    // True marks the press itself; the timer's steps pass false.
    volumeStep(delta, true);
    if (repeatOwnerKeyCode_ != keyCode) return;  // the step ended the repeat
    if (repeatTimer_) repeatTimer_->park();
    repeatAction_ = [delta](PlayerKeyboard& self) { self.volumeStep(delta, false); };
    // Null is what tells repeatTimerFired that this is a volume repeat.
    repeatNextInterval_ = nullptr;
    armRepeatTimer(kVolumeRepeatDelaySeconds, false);
}

void PlayerKeyboard::volumeStep(double delta, bool first) {
    // A missing callback counts as a refusal and ends the repeat too.
    if (!env_.volumeStep || !env_.volumeStep(delta, first)) stopKeyRepeat();
}

// ---------------------------------------------------------------------------
// Hold Space: play/pause on the press, a speed-up while held

void PlayerKeyboard::beginTurboGesture() {
    PlayerTransport* session = transport();
    if (!session) return;
    // Ends a held arrow's burst, with its possible resume, before the playback state is read
    // below.
    stopKeyRepeat();
    std::vector<QXTurboGesture::Effect> effects;
    if (turbo_.phase == QXTurboGesture::Phase::idle) {
        const double rate = session->playbackRate();
        const platform::UserDefaults& settings = env_.defaults ? *env_.defaults : platform::UserDefaults::standard();
        // The speed-up can charge only from playing media; from any other state Space is a plain
        // toggle.
        if (QXTurboGesture::enabledSetting(settings) && session->state() == PlayerEngineState::playing) {
            const double setting = QXTurboGesture::rateSetting(settings);
            turbo_.phase = QXTurboGesture::Phase::charging;
            turbo_.baseRate = rate;
            // A rate below the setting goes up to it, otherwise it doubles: with a setting of 2.0,
            // 1.0 becomes 2.0 and 2.0 becomes 4.0, then clamped to the allowed range. The 0.001
            // margin stops a rate equal but for rounding from counting as lower.
            turbo_.turboRate = std::clamp(rate < setting - 0.001 ? setting : rate * 2, kMinPlaybackRate, kMaxPlaybackRate);
            // The toggle pauses at once, so a tap simply leaves the media paused. A hold stays
            // paused for the 0.25 s charge until Engage calls play().
            effects = {QXTurboGesture::TogglePlayback{}, QXTurboGesture::ScheduleThreshold{}};
        } else {
            effects = {QXTurboGesture::TogglePlayback{}};
        }
    }
    applyTurboEffects(effects, "keyDown");
}

void PlayerKeyboard::turboThresholdReached() {
    std::vector<QXTurboGesture::Effect> effects;
    if (turbo_.phase == QXTurboGesture::Phase::charging) {
        // A tap whose release is still queued: the release ends the charge.
        if (env_.releasedAhead && env_.releasedAhead(keys::space)) return;
        turbo_.phase = QXTurboGesture::Phase::active;
        effects = {QXTurboGesture::Engage{turbo_.turboRate}};
    }
    applyTurboEffects(effects, "threshold");
}

// Can be called in any phase: charging is cancelled, an active speed-up gets its old rate back,
// and idle yields no effects.
void PlayerKeyboard::endTurboGesture(const char* reason) {
    std::vector<QXTurboGesture::Effect> effects;
    if (turbo_.phase == QXTurboGesture::Phase::charging) effects = {QXTurboGesture::CancelThreshold{}};
    else if (turbo_.phase == QXTurboGesture::Phase::active) effects = {QXTurboGesture::Restore{turbo_.baseRate}};
    // Idle before the effects run, so callbacks that ask turboIdle() already see the gesture as
    // over.
    turbo_.phase = QXTurboGesture::Phase::idle;
    applyTurboEffects(effects, reason);
}

void PlayerKeyboard::applyTurboEffects(const std::vector<QXTurboGesture::Effect>& effects, const char* reason) {
    for (const auto& effect : effects) {
        // Fetched for each effect, since the callbacks of an earlier one may have changed the
        // session.
        PlayerTransport* session = transport();
        if (const auto* engage = std::get_if<QXTurboGesture::Engage>(&effect)) {
            if (!session) continue;
            session->setPlaybackRate(engage->rate);
            // Reports the rate read back from the session, which need not equal the one requested.
            if (env_.rateChanged) env_.rateChanged(session->playbackRate());
            session->play();
            if (env_.turboEngaged) env_.turboEngaged(turbo_.baseRate, session->playbackRate());
            if (platform::log::debugEnabled()) {
                platform::log::debug("[Turbo] 加速 %.2f→%.2f", turbo_.baseRate, session->playbackRate());
            }
        } else if (const auto* restore = std::get_if<QXTurboGesture::Restore>(&effect)) {
            if (turboTimer_) turboTimer_->park();
            if (session) {
                session->setPlaybackRate(restore->rate);
                if (env_.rateChanged) env_.rateChanged(session->playbackRate());
            }
            // Sent even without a session, so the window can take down its speed-up display.
            if (env_.turboEnded) env_.turboEnded(true);
            if (platform::log::debugEnabled()) platform::log::debug("[Turbo] 恢复 %.2f（%s）", restore->rate, reason);
        } else if (std::holds_alternative<QXTurboGesture::TogglePlayback>(effect)) {
            if (!session) continue;
            if (session->state() == PlayerEngineState::ended && env_.deferBackgroundWork) env_.deferBackgroundWork();
            session->togglePlayPause();
        } else if (std::holds_alternative<QXTurboGesture::ScheduleThreshold>(effect)) {
            // Without a timer the gesture stays charging until the release cancels it.
            if (platform::MainTimer* timer = ensureTimer(turboTimer_, &PlayerKeyboard::turboThresholdReached)) {
                timer->arm(micros(kTurboThresholdSeconds));
            }
            if (env_.turboCharging) env_.turboCharging(turbo_.turboRate);
            if (platform::log::debugEnabled()) {
                platform::log::debug("[Turbo] 蓄力 base=%.2f target=%.2f", turbo_.baseRate, turbo_.turboRate);
            }
        } else if (std::holds_alternative<QXTurboGesture::CancelThreshold>(effect)) {
            if (turboTimer_) turboTimer_->park();
            if (env_.turboEnded) env_.turboEnded(false);
            if (platform::log::debugEnabled()) platform::log::debug("[Turbo] 蓄力取消（%s）", reason);
        }
    }
}

// A player window's keyboard: the key table, the window's own repeat of the
// arrow keys (the system's auto-repeat is ignored: its pace is the system's,
// not playback's, and on X11 every repeat also sends a release), seek bursts
// that scrub paused while an arrow is held, the hold-Space speed-up and the
// hold-C motion comparison. Keys combined with Ctrl (this platform's Command)
// belong to the menus.
//
// Arrows seek and change the volume; Space plays, pauses and, held, speeds
// up; letters and navigation keys become commands for the window. One per
// window, owned by its PlayerViewController; it drives the engine through
// the transport and picture roles it is handed. Main thread; its timers hold
// it weakly.
#pragma once

#include "engine/PlayerPicture.hpp"
#include "engine/PlayerTransport.hpp"
#include "player/PlayerCommand.hpp"
#include "player/PlayerKeyEvent.hpp"
#include "player/TurboGesture.hpp"

#include "platform/MainExecutor.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace platform {
class UserDefaults;
}

class PlayerKeyboard : public std::enable_shared_from_this<PlayerKeyboard> {
public:
    struct Environment {
        // The repeat and threshold timers; null: keys act once, without repeat or speed-up.
        std::shared_ptr<platform::MainExecutor> executor;
        // The window's engine, by role; null while the window has none.
        std::function<PlayerTransport*()> transport;
        std::function<PlayerPicture*()> picture;
        // The turbo settings.
        platform::UserDefaults* defaults = nullptr;
        // A key's command for the window.
        std::function<void(const PlayerCommand& command)> perform;
        // Return or Enter: true when the window took it (its welcome screen
        // shows without a session and plays the most recent file).
        std::function<bool()> returnPressed;
        std::function<bool()> isFullScreen;
        std::function<void()> toggleFullScreen;
        // The motion comparison is offered (the engine's full feature tier).
        std::function<bool()> comparisonOffered;
        // The comparison switched on or off: the window shows or hides its captions.
        std::function<void(bool on)> comparisonChanged;
        // One volume step of a held arrow (first: the press itself); false: the repeat ends.
        std::function<bool(double deltaPercent, bool first)> volumeStep;
        // Up was released; the window may hint at the boost range.
        std::function<void()> volumeUpReleased;
        // Every seek of a burst: the I/O gate's quiet deadline moves ahead.
        std::function<void()> deferBackgroundWork;
        // The rate the engine plays at changed (speed-up engaged or restored).
        std::function<void(double rate)> rateChanged;
        // The speed-up's moments, for the window to show: the hold was
        // recognised (towards turboRate), the speed-up engaged (from one rate
        // to the other), the gesture ended (engaged: after the speed-up ran).
        std::function<void(double turboRate)> turboCharging;
        std::function<void(double fromRate, double toRate)> turboEngaged;
        std::function<void(bool engaged)> turboEnded;
        // The key is already up where the platform can tell, its release still
        // on its way here: a speed-up threshold that comes due behind stalled
        // main-thread work must not take a tap for a hold. Null: never.
        std::function<bool(std::uint16_t keyCode)> releasedAhead;
        // The target of the window's last relative seek (-1: none), which a
        // burst's first step builds on, and the target a burst ended at,
        // which the next press within 2 s continues from.
        std::function<double()> relativeSeekTarget;
        std::function<void(double target)> burstEnded;
    };

    static std::shared_ptr<PlayerKeyboard> create(Environment environment);
    PlayerKeyboard(const PlayerKeyboard&) = delete;
    PlayerKeyboard& operator=(const PlayerKeyboard&) = delete;

    void keyDown(const PlayerKeyEvent& event);
    void keyUp(const PlayerKeyEvent& event);

    // Starts a repeat owned by the key: seek steps of deltaSeconds, or volume
    // steps of deltaPercent points.
    void beginSeekKeyRepeat(std::uint16_t keyCode, double deltaSeconds);
    void beginVolumeKeyRepeat(std::uint16_t keyCode, double deltaPercent);
    // Ends the key repeat and a seek burst (a burst that paused playback resumes it).
    void stopKeyRepeat();
    // The window lost the keyboard: a held key's comparison, repeat and speed-up end.
    void focusLost();
    // Ends the speed-up or its charging, restoring the rate.
    void endTurboGesture(const char* reason);

    // A session boundary, in two steps around the control bar's own cancel:
    // the repeat stops without resuming anything (returns whether a burst had
    // paused playback), then the gestures end.
    bool cancelRepeatForSessionBoundary();
    void endGesturesForSessionBoundary();

    const QXTurboGesture& turbo() const { return turbo_; }
    bool turboIdle() const { return turbo_.phase == QXTurboGesture::Phase::idle; }
    std::optional<std::uint16_t> repeatOwnerKeyCode() const { return repeatOwnerKeyCode_; }

private:
    explicit PlayerKeyboard(Environment environment);
    PlayerTransport* transport() const { return env_.transport ? env_.transport() : nullptr; }
    PlayerPicture* picture() const { return env_.picture ? env_.picture() : nullptr; }
    void perform(const PlayerCommand& command) {
        if (env_.perform) env_.perform(command);
    }
    void setComparison(bool on);

    platform::MainTimer* ensureTimer(std::unique_ptr<platform::MainTimer>& slot, void (PlayerKeyboard::*fire)());
    void seekStep(double delta);
    double seekRepeatInterval() const;
    void volumeStep(double delta, bool first);
    void armRepeatTimer(double seconds, bool repeating);
    void repeatTimerFired();
    void beginTurboGesture();
    void turboThresholdReached();
    void applyTurboEffects(const std::vector<QXTurboGesture::Effect>& effects, const char* reason);

    Environment env_;
    std::unique_ptr<platform::MainTimer> repeatTimer_;
    std::function<void(PlayerKeyboard&)> repeatAction_;
    std::function<double(const PlayerKeyboard&)> repeatNextInterval_;
    bool repeatTimerRepeating_ = false;  // the volume repeat's steady 0.1 s phase
    std::optional<std::uint16_t> repeatOwnerKeyCode_;
    bool seekStepInFlight_ = false;
    double seekStepIssuedAt_ = 0;  // uptime seconds
    double burstTarget_ = 0;
    int burstStepCount_ = 0;
    bool burstWasPlaying_ = false;
    QXTurboGesture turbo_;
    std::unique_ptr<platform::MainTimer> turboTimer_;
    bool compareActive_ = false;
};

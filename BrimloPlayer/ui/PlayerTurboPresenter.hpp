// How a player window shows the hold-Space speed-up: the control bar's turbo
// state (locked controls, the play button's coil, the shock ring and the
// orange rate chip) and the turbo overlay at the top of the picture, which it
// makes on first use and keeps for the life of the window.
//
// The keyboard runs the gesture and reports its three moments here; this
// object only draws. One per window, owned by PlayerWindowCollaborators. Main
// thread.
#pragma once

#include "controls/QXTurboPhase.hpp"
#include <functional>
#include <memory>

class QXChromeView;
class QXTurboHUDView;

namespace platform::ui {
class View;
}

class PlayerTurboPresenter {
public:
    struct Environment {
        // The view the overlay goes into (covering the picture); null while there is none.
        std::function<platform::ui::View*()> overlayParent;
        // The control bar; null until it is installed.
        std::function<QXChromeView*()> bar;
    };

    explicit PlayerTurboPresenter(Environment environment);
    ~PlayerTurboPresenter();
    PlayerTurboPresenter(const PlayerTurboPresenter&) = delete;
    PlayerTurboPresenter& operator=(const PlayerTurboPresenter&) = delete;

    // The hold was recognised; the speed-up to turboRate starts at the threshold.
    void charging(double turboRate);
    // The speed-up runs: the engine went from one rate to the other.
    void engaged(double fromRate, double toRate);
    // The gesture ended; engaged: the speed-up had run, otherwise the hold was too short.
    void ended(bool engaged);
    // The window laid its views out: the overlay, while it shows, follows
    // (topInset: how far the content area's top lies below the view's top).
    void layout(double topInset);

    QXTurboHUDView* hud() const { return hud_.get(); }

    static constexpr double kCoilDuration = 0.25;

private:
    QXTurboHUDView* ensureHUD();
    void barTo(QXTurboPhase phase);

    Environment env_;
    std::shared_ptr<QXTurboHUDView> hud_;  // made on first use
    double topInset_ = 0;                  // the window's last layout's
};

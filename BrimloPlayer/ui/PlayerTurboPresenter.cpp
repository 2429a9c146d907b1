/*
 * Shows the phases of the turbo gesture in two places: barTo() brings the control bar into a
 * phase, and the overlay plays the matching animation. The bar and the overlay's parent are looked
 * up anew when needed, and whichever is missing is skipped without holding up the other.
 */
#include "ui/PlayerTurboPresenter.hpp"

#include "controls/QXChromeView.hpp"
#include "controls/QXPlayPauseButton.hpp"
#include "controls/QXTurboHUDView.hpp"

PlayerTurboPresenter::PlayerTurboPresenter(Environment environment) : env_(std::move(environment)) {}

PlayerTurboPresenter::~PlayerTurboPresenter() {
    if (hud_) hud_->removeFromSuperview();
}

QXTurboHUDView* PlayerTurboPresenter::ensureHUD() {
    if (!hud_) {
        platform::ui::View* parent = env_.overlayParent ? env_.overlayParent() : nullptr;
        // Nothing is created without a parent, so a later call can try again.
        if (!parent) return nullptr;
        hud_ = QXTurboHUDView::make();
        parent->addSubview(hud_);
    }
    return hud_.get();
}

void PlayerTurboPresenter::barTo(QXTurboPhase phase) {
    QXChromeView* bar = env_.bar ? env_.bar() : nullptr;
    if (!bar) return;
    // Charging locks the controls but does not mark them active; idle undoes both.
    bar->setTurboLocked(phase != QXTurboPhase::idle);
    bar->playBtn().playTurboCoil(phase, kCoilDuration);
    if (phase == QXTurboPhase::active) bar->animateTurboRing();
    bar->setTurboActive(phase == QXTurboPhase::active);
}

void PlayerTurboPresenter::charging(double turboRate) {
    barTo(QXTurboPhase::charging);
    QXTurboHUDView* hud = ensureHUD();
    if (!hud) return;
    hud->beginCharging(turboRate);
    // The charge line grows where the pill will open: a window's first
    // charge comes before anything placed the overlay.
    if (hud->superview()) hud->placePill(hud->superview()->bounds(), topInset_);
}

void PlayerTurboPresenter::engaged(double fromRate, double toRate) {
    barTo(QXTurboPhase::active);
    if (QXTurboHUDView* hud = ensureHUD()) hud->unfold(fromRate, toRate);
}

void PlayerTurboPresenter::ended(bool engaged) {
    // Uses hud_ directly: ending a gesture must not create an overlay.
    if (hud_) {
        if (engaged) hud_->vent();
        else hud_->retract();
    }
    barTo(QXTurboPhase::idle);
}

void PlayerTurboPresenter::layout(double topInset) {
    // Kept even while no overlay exists, because charging() places a new one with it.
    topInset_ = topInset;
    if (hud_ && !hud_->isHidden() && hud_->superview()) hud_->placePill(hud_->superview()->bounds(), topInset);
}

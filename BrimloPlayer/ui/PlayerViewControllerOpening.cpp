// What a player window shows while a file opens, and the pointer's plain
// gestures on the picture: a thin glimmer centred in the window once an open
// takes longer than 0.3 s (a text line instead when motion is reduced), a
// single click that toggles the control bar (a press that drags the window
// does not), and the pointer leaving the window, which hides the bar at once.
// Main thread.
#include "ui/PlayerViewController.hpp"


#include "controls/QXOpeningGlimmerView.hpp"
#include "support/LocalizedText.hpp"
#include "ui/PlayerView.hpp"

#include "platform/Log.hpp"
#include "platform/ui/Controls.hpp"
#include "platform/ui/InterfaceSettings.hpp"

#include <QCursor>
#include <QMouseEvent>
#include <QWidget>

#include <cmath>
#include <utility>

namespace {

// Switches the window between a text hint, an opening glimmer and neither, and turns presses on
// the picture into control bar toggles. setIdleHint chooses the display; the glimmer comes from a
// delayed call that carries a token, and raising openingGlimmerToken_ makes earlier calls
// harmless. For clicks, the press stores a candidate and the release consumes it, comparing
// pointer and window positions before it posts the toggle. The two layout methods centre what
// exists and do nothing otherwise.
constexpr double kGlimmerDelaySeconds = 0.3;
constexpr double kGlimmerWidth = 140;
constexpr double kGlimmerHeight = 4;
constexpr double kGlimmerFadeInSeconds = 0.3;
constexpr double kGlimmerFadeOutSeconds = 0.15;
// A press whose pointer travels further is a drag, not a click.
constexpr double kClickSlopPoints = 4;

}  // namespace

// ---- Idle hint and opening glimmer ------------------------------------------------------

void PlayerViewController::setIdleHint(bool visible, const std::optional<std::string>& text) {
    // A text with motion allowed selects the glimmer, and the text itself is not shown. With
    // reduced motion the text goes into the label, and without a text the label shows the standard
    // hint.
    if (visible && text && !platform::ui::InterfaceSettings::reduceMotion()) {
        if (idleHint_) idleHint_->setHidden(true);
        scheduleOpeningGlimmer();
        return;
    }
    if (visible) {
        if (!playerView_) return;
        // Built at first need and then kept, so later calls only change its text, place and
        // visibility.
        if (!idleHint_) {
            idleHint_ = std::make_shared<platform::ui::Label>();
            idleHint_->setFont(platform::ui::Font::system(15, platform::ui::FontWeight::medium));
            idleHint_->setTextColor(platform::ui::Color::white(1, 0.45));
            idleHint_->setAlignment(platform::ui::TextAlignment::center);
            playerView_->controlsHost().contentView().addSubview(idleHint_);
        }
        idleHint_->setText(text ? *text : localizedText("hint.dropOrOpen"));
        // Comes after the text is set, because the frame is computed from the label's fitting
        // size.
        centerIdleHint();
        idleHint_->setHidden(false);
        return;
    }
    if (idleHint_) idleHint_->setHidden(true);
    // Voids a glimmer still waiting for its delay: one scheduled with token 5 finds 6 here and is
    // not installed.
    openingGlimmerToken_ += 1;
    // The member is emptied before the fade starts, so a new open can install its own glimmer
    // while the old one is still fading out.
    if (openingGlimmerView_) removeOpeningGlimmer(std::exchange(openingGlimmerView_, nullptr));
}

void PlayerViewController::centerIdleHint() {
    if (!idleHint_ || !playerView_) return;
    const platform::ui::Size size = idleHint_->fittingSize();
    const double w = playerView_->width(), h = playerView_->height();
    idleHint_->setFrame({std::round((w - size.width) * 0.5), std::round((h - size.height) * 0.5), size.width, size.height});
}

void PlayerViewController::scheduleOpeningGlimmer() {
    // Each request takes a new token, so after several requests only the last one can install a
    // glimmer, and the delay counts from that one.
    const std::int64_t token = ++openingGlimmerToken_;
    afterWeakly(kGlimmerDelaySeconds, [token](PlayerViewController& self) { self.installOpeningGlimmer(token); });
}

void PlayerViewController::installOpeningGlimmer(std::int64_t token) {
    // An open that finished within the delay has left the opening state, so fast opens show no
    // glimmer at all.
    if (token != openingGlimmerToken_ || openingGlimmerView_ || !core_ || !playerView_ ||
        core_->state() != PlayerEngineState::opening) {
        return;
    }
    auto glimmer = std::make_shared<QXOpeningGlimmerView>(platform::ui::Rect{0, 0, kGlimmerWidth, kGlimmerHeight});
    glimmer->setAlphaValue(0);
    playerView_->controlsHost().contentView().addSubview(glimmer);
    // Stored before the layout call, which works on the member and would return without it.
    openingGlimmerView_ = glimmer;
    layoutOpeningGlimmer();
    if (platform::log::debugEnabled()) platform::log::debug("[UI] Opening glimmer installed");
    glimmer->animateAlphaValue(1, kGlimmerFadeInSeconds);
}

// In a 640 by 360 view the glimmer lands at x 250, y 178. Rounding keeps the origin on whole
// points when the leftover space is odd.
void PlayerViewController::layoutOpeningGlimmer() {
    if (!openingGlimmerView_ || !playerView_) return;
    const double w = playerView_->width(), h = playerView_->height();
    openingGlimmerView_->setFrame(
        {std::round((w - kGlimmerWidth) * 0.5), std::round((h - kGlimmerHeight) * 0.5), kGlimmerWidth, kGlimmerHeight});
}

void PlayerViewController::removeOpeningGlimmer(std::shared_ptr<QXOpeningGlimmerView> glimmer) {
    if (!glimmer) return;
    if (platform::log::debugEnabled()) platform::log::debug("[UI] Opening glimmer removed");
    // Held weakly, so the end of the fade does nothing if the view has already been destroyed.
    std::weak_ptr<QXOpeningGlimmerView> weak = glimmer;
    glimmer->animateAlphaValue(0, kGlimmerFadeOutSeconds, [weak] {
        if (auto view = weak.lock()) view->removeFromSuperview();
    });
}

// ---- Click on the picture ---------------------------------------------------------------

void PlayerViewController::handleMouseDown(const QMouseEvent& event) {
    // Cleared first, so a press that does not qualify cannot be completed with an older press's
    // data.
    clickCandidate_.reset();
    QWidget* window = hostWindow();
    // The second press of a double click arrives as a different event type, so it leaves no
    // candidate and its release toggles nothing.
    if (event.type() != QEvent::MouseButtonPress || event.button() != Qt::LeftButton ||
        (event.modifiers() & Qt::ControlModifier) || !hasMediaSession_ || !window) {
        return;
    }
    // The pointer is kept in global coordinates, which stay comparable if the window moves under
    // it.
    clickCandidate_ = ClickCandidate{window->pos(), event.globalPosition()};
}

void PlayerViewController::handleMouseUp(const QMouseEvent& event) {
    const std::optional<ClickCandidate> candidate = std::exchange(clickCandidate_, std::nullopt);
    if (!candidate) return;
    QWidget* window = hostWindow();
    if (!window) return;
    const QPointF travel = event.globalPosition() - candidate->pointer;
    // A travel of (3, 2) is about 3.6 and still a click; (3, 3) is about 4.2 and a drag.
    const double distance = std::hypot(travel.x(), travel.y());
    // Checked apart from the distance, so a moved window counts as a drag even when the pointer
    // ends near its start.
    const bool windowMoved = window->pos() != candidate->origin;
    if (!windowMoved && distance <= kClickSlopPoints) {
        // Posted, so the toggle runs after the mouse event has been handled.
        postWeakly([](PlayerViewController& self) { self.handleSingleClick(); });
        return;
    }
    if (platform::log::debugEnabled())
        platform::log::debug("[Chrome] 松开=拖动 位移=%.1fpt 窗口动=%d", distance, windowMoved ? 1 : 0);
}

void PlayerViewController::handleSingleClick() {
    if (platform::log::debugEnabled()) platform::log::debug("[Chrome] 单击 → %s", isControlBarVisible_ ? "隐藏" : "唤出");
    if (isControlBarVisible_) hideControls();
    else showControls();
}

void PlayerViewController::handlePointerLeft() {
    QWidget* window = hostWindow();
    // While scrubbing, the pointer may leave the window without losing the bar.
    if (!isControlBarVisible_ || isScrubbing_ || !window) return;
    // Leaving the picture for the title bar keeps the bar.
    if (window->frameGeometry().contains(QCursor::pos())) return;
    if (platform::log::debugEnabled()) platform::log::debug("[Chrome] 指针离开窗口");
    hideControls();
}

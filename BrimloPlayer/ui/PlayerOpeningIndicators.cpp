/*
 * Shows one of two things at the centre of the controls host: a text label or a thin animated
 * glimmer. setHint chooses between them; the glimmer path goes through scheduleGlimmer, which
 * posts a delayed call to installGlimmer, and that call checks again whether the glimmer is still
 * wanted. glimmerToken_ ties the two together: a delayed call acts only if the token it carries is
 * still the current one. layout centres again whatever is on screen.
 */
#include "ui/PlayerOpeningIndicators.hpp"

#include "controls/QXOpeningGlimmerView.hpp"
#include "support/LocalizedText.hpp"
#include "ui/PlayerView.hpp"

#include "platform/Log.hpp"
#include "platform/ui/Controls.hpp"
#include "platform/ui/InterfaceSettings.hpp"

#include <chrono>
#include <cmath>
#include <utility>

namespace {

constexpr double kGlimmerDelaySeconds = 0.3;
constexpr double kGlimmerWidth = 140;
constexpr double kGlimmerHeight = 4;
constexpr double kGlimmerFadeInSeconds = 0.3;
constexpr double kGlimmerFadeOutSeconds = 0.15;

// Takes the glimmer by value after the caller has emptied glimmer_, so a new opening can install
// its own view while this one still fades. The view leaves its superview only when the fade ends.
void fadeOut(std::shared_ptr<QXOpeningGlimmerView> glimmer) {
    if (!glimmer) return;
    if (platform::log::debugEnabled()) platform::log::debug("[UI] Opening glimmer removed");
    std::weak_ptr<QXOpeningGlimmerView> weak = glimmer;
    glimmer->animateAlphaValue(0, kGlimmerFadeOutSeconds, [weak] {
        if (auto view = weak.lock()) view->removeFromSuperview();
    });
}

}  // namespace

std::shared_ptr<PlayerOpeningIndicators> PlayerOpeningIndicators::create(Environment environment) {
    return std::shared_ptr<PlayerOpeningIndicators>(new PlayerOpeningIndicators(std::move(environment)));
}

PlayerOpeningIndicators::~PlayerOpeningIndicators() = default;

void PlayerOpeningIndicators::setHint(bool visible, const std::optional<std::string>& text) {
    if (visible && text && !platform::ui::InterfaceSettings::reduceMotion()) {
        // The label and the delayed glimmer are alternatives, so a hint left from before must not
        // stay under it.
        if (hint_) hint_->setHidden(true);
        scheduleGlimmer();
        return;
    }
    if (visible) {
        if (!env_.view) return;
        if (!hint_) {
            hint_ = std::make_shared<platform::ui::Label>();
            hint_->setFont(platform::ui::Font::system(15, platform::ui::FontWeight::medium));
            hint_->setTextColor(platform::ui::Color::white(1, 0.45));
            hint_->setAlignment(platform::ui::TextAlignment::center);
            env_.view->controlsHost().contentView().addSubview(hint_);
        }
        hint_->setText(text ? *text : localizedText("hint.dropOrOpen"));
        // After setText, because the frame comes from the label's fitting size. It also catches up
        // with size changes made while the label was hidden, which layout skips.
        centerHint();
        hint_->setHidden(false);
        return;
    }
    if (hint_) hint_->setHidden(true);
    // An installation still waiting out its delay now finds an older token and does nothing.
    glimmerToken_ += 1;
    if (glimmer_) fadeOut(std::exchange(glimmer_, nullptr));
}

void PlayerOpeningIndicators::layout() {
    if (hint_ && !hint_->isHidden()) centerHint();
    layoutGlimmer();
}

void PlayerOpeningIndicators::centerHint() {
    if (!hint_ || !env_.view) return;
    const platform::ui::Size size = hint_->fittingSize();
    const double w = env_.view->width(), h = env_.view->height();
    hint_->setFrame({std::round((w - size.width) * 0.5), std::round((h - size.height) * 0.5), size.width, size.height});
}

void PlayerOpeningIndicators::scheduleGlimmer() {
    const std::int64_t token = ++glimmerToken_;
    if (!env_.executor) return;
    std::weak_ptr<PlayerOpeningIndicators> weak = weak_from_this();
    env_.executor->postAfter(std::chrono::microseconds(std::llround(kGlimmerDelaySeconds * 1e6)), [weak, token] {
        if (auto self = weak.lock()) self->installGlimmer(token);
    });
}

void PlayerOpeningIndicators::installGlimmer(std::int64_t token) {
    PlayerTransport* transport = env_.transport ? env_.transport() : nullptr;
    // The state may have changed during the delay: a newer setHint call, a glimmer already shown,
    // an engine gone or a file that has finished opening each end the installation here.
    if (token != glimmerToken_ || glimmer_ || !transport || !env_.view ||
        transport->state() != PlayerEngineState::opening) {
        return;
    }
    auto glimmer = std::make_shared<QXOpeningGlimmerView>(platform::ui::Rect{0, 0, kGlimmerWidth, kGlimmerHeight});
    // Transparent before it joins the view tree, so that the fade starts from nothing.
    glimmer->setAlphaValue(0);
    env_.view->controlsHost().contentView().addSubview(glimmer);
    glimmer_ = glimmer;
    layoutGlimmer();
    if (platform::log::debugEnabled()) platform::log::debug("[UI] Opening glimmer installed");
    glimmer->animateAlphaValue(1, kGlimmerFadeInSeconds);
}

void PlayerOpeningIndicators::layoutGlimmer() {
    if (!glimmer_ || !env_.view) return;
    const double w = env_.view->width(), h = env_.view->height();
    // In a view of 1280 by 720 the origin is (570, 358); rounding keeps it on whole coordinates
    // when the difference is odd.
    glimmer_->setFrame(
        {std::round((w - kGlimmerWidth) * 0.5), std::round((h - kGlimmerHeight) * 0.5), kGlimmerWidth, kGlimmerHeight});
}

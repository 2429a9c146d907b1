/*
 * Shows an endless highlight sweep by moving the colour stops of a gradient layer laid over a
 * faint track. The constructor builds both layers, layout stretches them to the view's bounds, and
 * each change of host restarts or drops the animation.
 */
#include "controls/QXOpeningGlimmerView.hpp"

using namespace platform::ui;

QXOpeningGlimmerView::QXOpeningGlimmerView(const Rect& frame)
    : track_(Layer::make(LayerKind::plain)), sweep_(Layer::make(LayerKind::gradient)) {
    for (const auto& l : {track_, sweep_}) {
        l->disableActions({"bounds", "position", "opacity"});
        l->setAnchorPoint({0, 0});
    }
    track_->setBackgroundColor(Color::white(1, 0.12));
    track_->setCornerRadius(2);
    sweep_->setStartPoint({0, 0.5});
    sweep_->setEndPoint({1, 0.5});
    sweep_->setColors({Color::white(1, 0), Color::rgb(1.0, 239.0 / 255, 201.0 / 255, 0.9), Color::white(1, 0)});
    sweep_->setLocations({0, 0.5, 1});
    sweep_->setCornerRadius(track_->cornerRadius());
    sweep_->setMasksToBounds(true);
    layer().addSublayer(track_);
    layer().addSublayer(sweep_);
    setFrame(frame);
    layout();
}

void QXOpeningGlimmerView::layout() {
    TransactionScope quiet(true);
    track_->setFrame(bounds());
    sweep_->setFrame(bounds());
}

void QXOpeningGlimmerView::viewDidMoveToHost() {
    sweep_->removeAnimation("glimmer");
    if (!isInHost()) return;
    BasicAnimation glimmer("locations");
    // The stops begin wholly left of the layer (last stop at 0.0) and end wholly right of it
    // (first stop at 1.0), so the jump back at each repeat is not seen.
    glimmer.fromValue = NumberList{-0.6, -0.3, 0.0};
    glimmer.toValue = NumberList{1.0, 1.3, 1.6};
    glimmer.duration = kSweepPeriod;
    glimmer.timingFunction = TimingFunction::easeInEaseOut();
    glimmer.repeatCount = kRepeatForever;
    sweep_->addAnimation(glimmer, "glimmer");
}

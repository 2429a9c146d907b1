/*
 * Shows a picture in a bordered card and animates its changes of look. Two stacked layers carry
 * the picture and the one it replaces; setImage records the size that place later turns into
 * frames, so place has to follow a picture of another size. dim and reveal exclude each other
 * through two flags and set the layer's lasting opacity and border, which appear and hideAnimated
 * read but do not change. A hide ends in a completion block that acts only while pendingHide_ is
 * still set.
 */
#include "controls/QXHoverPreviewCard.hpp"

#include "controls/ControlBarPalette.hpp"
#include "platform/ui/Transaction.hpp"

#include <algorithm>
#include <cmath>

using namespace platform::ui;

namespace {
constexpr double kBorder = 3;
constexpr double kInset = 4;
const Color kBorderNormal = Color::white(1, 0.25);
const Color kBorderRevealed = Color::white(1, 0.45);
}  // namespace

QXHoverPreviewCard::QXHoverPreviewCard() : outgoingLayer_(Layer::make()), imageLayer_(Layer::make()) {
    identifier = "previewCard";
    imageLayer_->name = "previewImage";
    layer().setBackgroundColor(ControlBarPalette::bubbleBackground());
    layer().setBorderColor(kBorderNormal);
    layer().setBorderWidth(0.5);
    imageLayer_->disableActions({"contents", "bounds", "position", "hidden"});
    imageLayer_->setContentsGravity(ContentsGravity::resize);
    outgoingLayer_->name = "previewOutgoing";
    outgoingLayer_->disableActions({"contents", "bounds", "position", "hidden"});
    outgoingLayer_->setContentsGravity(ContentsGravity::resize);
    // Added first so that it lies beneath imageLayer_; the cross-fade depends on this order.
    layer().addSublayer(outgoingLayer_);
    layer().addSublayer(imageLayer_);
    setHidden(true);
}

bool QXHoverPreviewCard::setImage(const ImageRef& image) {
    if (!image || image->width < 1 || image->height < 1) return false;
    // Compares the object, not its pixels, so handing in the same picture again does not restart
    // the fade.
    if (imageLayer_->contents() == image) return true;
    const bool swapInPlace = !isHidden() && imageLayer_->contents() != nullptr;
    // Two pixels make one point, with a floor for each side: 320 x 180 pixels give 160 x 90
    // points, while 60 x 30 give 40 x 24, and the resize gravity stretches the picture to fit.
    imageSize_ = {std::max(image->width / 2.0, 40.0), std::max(image->height / 2.0, 24.0)};
    TransactionScope scope(true);
    // A swap fades the new picture in over the old one (a cross-fade, never
    // through the card's background); a first picture has nothing beneath.
    outgoingLayer_->setContents(swapInPlace ? imageLayer_->contents() : nullptr);
    if (swapInPlace) {
        BasicAnimation fade("opacity");
        fade.fromValue = Value{0.0};
        fade.toValue = Value{1.0};
        fade.duration = 0.15;
        imageLayer_->addAnimation(fade, "swap");
    }
    // Set only after the outgoing layer has taken the old picture from here.
    imageLayer_->setContents(image);
    return true;
}

void QXHoverPreviewCard::place(double a, double b, double c) {
    const double d = imageSize_.width + 2 * kBorder;
    const double h = imageSize_.height + 2 * kBorder;
    // With a 160-point picture the card is 166 wide. In a container of 800, an anchor at 50 gives
    // -33, raised to 4, and an anchor at 790 gives 707, lowered to 630. The left inset is applied
    // last, so it wins when the container is too narrow for both.
    const double x = std::round(std::max(std::min(a - d / 2, c - d - kInset), kInset));
    const Rect frame{x, b, d, h};
    if (frame != this->frame()) setFrame(frame);
    const Rect imageFrame{kBorder, kBorder, imageSize_.width, imageSize_.height};
    // Depends on the picture's size alone, so following the pointer leaves both layers untouched.
    // They share one frame so that the cross-fade lines up.
    if (imageLayer_->frame() != imageFrame) {
        TransactionScope scope(true);
        imageLayer_->setFrame(imageFrame);
        outgoingLayer_->setFrame(imageFrame);
    }
}

Transform QXHoverPreviewCard::scaledAboutCentre(double scale) const {
    const Size s = frame().size;
    return Transform::makeScaleAbout(scale, scale, {s.width / 2, s.height / 2});
}

// Takes effect at once, without a fade. The running animations are removed because they would
// cover the values set here; "motion" is also the key used by appear and hideAnimated, so their
// movement stops too.
void QXHoverPreviewCard::dim() {
    if (dimmed_) return;
    dimmed_ = true;
    revealed_ = false;
    layer().removeAnimation("reveal");
    layer().removeAnimation("revealBorder");
    layer().removeAnimation("motion");
    TransactionScope scope(true);
    layer().setOpacity(0.5);
    layer().setBorderColor(kBorderNormal);
}

// Runs once until dim clears revealed_; hiding the card does not clear it, so a card shown again
// needs dim before it can animate a reveal.
void QXHoverPreviewCard::reveal() {
    if (revealed_) return;
    revealed_ = true;
    dimmed_ = false;
    layer().removeAnimation("appear");
    BasicAnimation opacity("opacity");
    opacity.fromValue = Value{0.5};
    opacity.toValue = Value{1.0};
    opacity.duration = 0.15;
    opacity.timingFunction = TimingFunction::easeOut();
    layer().addAnimation(opacity, "reveal");
    BasicAnimation motion("transform");
    motion.fromValue = Value{scaledAboutCentre(0.96)};
    motion.toValue = Value{Transform::identity()};
    motion.duration = 0.18;
    motion.timingFunction = TimingFunction::easeOut();
    layer().addAnimation(motion, "motion");
    BasicAnimation border("borderColor");
    border.fromValue = Value{kBorderNormal};
    border.toValue = Value{kBorderRevealed};
    border.duration = 0.15;
    border.timingFunction = TimingFunction::linear();
    layer().addAnimation(border, "revealBorder");
    // The lasting values match the ends of the animations, so nothing jumps when those finish.
    TransactionScope scope(true);
    layer().setOpacity(1);
    layer().setBorderColor(kBorderRevealed);
}

// Fades up to the opacity the layer already has, 0.5 after dim or 1 after reveal, so the look must
// be chosen first. Unhiding the card is left to the caller.
void QXHoverPreviewCard::appear() {
    layer().removeAnimation("reveal");
    BasicAnimation opacity("opacity");
    opacity.fromValue = Value{0.0};
    opacity.toValue = Value{layer().opacity()};
    opacity.duration = 0.1;
    opacity.timingFunction = TimingFunction::easeOut();
    layer().addAnimation(opacity, "appear");
    const Size s = frame().size;
    BasicAnimation motion("transform");
    // A scale of 0.94 takes off 0.06 of each side, and half of that, 0.03, keeps the centre in
    // place. The -12 then shifts the start vertically: a card 166 x 96 starts at offsets 4.98 and
    // -9.12.
    motion.fromValue = Value{Transform{0.03 * s.width, 0.03 * s.height - 12, 0, 0.94, 0.94}};
    motion.toValue = Value{Transform::identity()};
    motion.duration = 0.16;
    motion.timingFunction = TimingFunction::easeOut();
    layer().addAnimation(motion, "motion");
}

void QXHoverPreviewCard::hideAnimated() {
    if (isHidden() || pendingHide_) return;
    pendingHide_ = true;
    layer().removeAnimation("appear");
    const Value presentedValue = layer().presentationValue("opacity");
    const double* presentedOpacity = std::get_if<double>(&presentedValue);
    // Falls back to the layer's set opacity when the presented value holds no double.
    const double presented = presentedOpacity ? *presentedOpacity : layer().opacity();
    std::weak_ptr<View> weak = weak_from_this();
    Transaction::begin();
    // The weak pointer keeps the block from prolonging the card's life. After cancelPendingHide
    // has cleared the flag, the block leaves the card visible.
    Transaction::setCompletionBlock([weak] {
        auto self = std::static_pointer_cast<QXHoverPreviewCard>(weak.lock());
        if (!self || !self->pendingHide_) return;
        self->pendingHide_ = false;
        self->setHidden(true);
        // Removed only once the card is hidden; this animation holds the opacity at 0, and
        // dropping it earlier would flash the card at its set opacity.
        self->layer().removeAnimation("hide");
    });
    BasicAnimation fade("opacity");
    fade.fromValue = Value{presented};
    fade.toValue = Value{0.0};
    fade.duration = 0.12;
    fade.timingFunction = TimingFunction::easeOut();
    // Keeps the final 0 in force between the end of the fade and the completion block, since the
    // layer's own opacity is never lowered.
    fade.removedOnCompletion = false;
    fade.fillMode = FillMode::forwards;
    layer().addAnimation(fade, "hide");
    BasicAnimation motion("transform");
    motion.fromValue = Value{Transform::identity()};
    motion.toValue = Value{Transform::makeTranslation(0, -3)};
    motion.duration = 0.12;
    motion.timingFunction = TimingFunction::easeOut();
    layer().addAnimation(motion, "motion");
    Transaction::commit();
}

void QXHoverPreviewCard::cancelPendingHide() {
    // Clearing the flag disarms the completion block; removing the fade then brings back the
    // opacity left by dim or reveal.
    pendingHide_ = false;
    layer().removeAnimation("hide");
}

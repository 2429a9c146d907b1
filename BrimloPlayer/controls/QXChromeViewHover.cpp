// The control bar's two pointer-driven behaviours: the hover over the
// progress bar (time bubble with the damage state, preview card that sharpens
// once the pointer rests on an exact picture) and the soft glow that follows
// the pointer between the buttons (it slides between the transport buttons
// and cross-fades elsewhere).
#include "controls/ControlBarPalette.hpp"
#include "controls/QXChromeView.hpp"
#include "platform/Clock.hpp"
#include "platform/ui/Transaction.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

using namespace platform::ui;

namespace {
// The pointer counts as resting after this long without a move.
constexpr double kStillSeconds = 0.12;
// A move from one button to the next within this long slides the glow.
constexpr double kGlowHandOverSeconds = 0.25;
constexpr TimingFunction kSlideCurve{0.2, 0.9, 0.25, 1.0};

// Uptime in seconds, used for the resting deadline and the glow's hand-over, which need only
// differences.
double now() { return platform::clock::uptimeSeconds(); }

// A picture from the engine (straight-alpha RGBA, or extended-range half
// floats) as a layer image: premultiplied ARGB, light above white clamped.
ImageRef layerImage(const PresentedImage& image) {
    // An invalid picture gives null, which updateHover() treats as having no preview.
    if (!image.isValid()) return nullptr;
    auto out = std::make_shared<Image>();
    out->width = image.width;
    out->height = image.height;
    out->scale = 1;
    // Every pixel is written, in order: no zero fill first.
    out->pixels.reserve(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height));
    const std::uint8_t* base = image.pixels->data();
    for (int y = 0; y < image.height; ++y) {
        // Rows are found through the stride, which may be larger than width times four.
        const std::uint8_t* row = base + static_cast<std::size_t>(y) * image.stride;
        for (int x = 0; x < image.width; ++x) {
            std::uint32_t r, g, b, a;
            if (image.format == PresentedImage::Format::rgba8) {
                const std::uint8_t* p = row + static_cast<std::size_t>(x) * 4;
                a = p[3];
                // Premultiplies with rounding: a component of 200 at alpha 128 gives (25600 + 127)
                // / 255 = 100. A full 255 gives exactly the alpha, so no component exceeds it.
                r = (p[0] * a + 127) / 255;
                g = (p[1] * a + 127) / 255;
                b = (p[2] * a + 127) / 255;
            } else {
                // Half floats are not expected for previews; show them opaque grey.
                r = g = b = 128;
                a = 255;
            }
            out->pixels.push_back((a << 24) | (r << 16) | (g << 8) | b);
        }
    }
    return out;
}
}  // namespace

// Asks the provider for the picture at a time and converts it if it is a new one. exact must point
// to a bool; it is cleared first, so it is defined on the early returns too.
ImageRef QXChromeView::previewImageFor(double seconds, bool* exact) {
    *exact = false;
    if (!actions.previewImageProvider) return nullptr;
    auto answer = actions.previewImageProvider(seconds);
    if (!answer || !answer->first) return nullptr;
    *exact = answer->second;
    // The provider may wrap the same picture in a new object at every call:
    // the same pixels, size and layout are the same picture, and the card
    // keeps its image (no conversion, and no cross-fade from a picture to
    // itself at each move of the pointer).
    const PresentedImage& source = *answer->first;
    const bool samePicture = previewSource_ && previewSource_->pixels == source.pixels &&
                             previewSource_->width == source.width && previewSource_->height == source.height &&
                             previewSource_->stride == source.stride && previewSource_->format == source.format;
    if (!samePicture) {
        // Source and converted image are replaced together. A picture that converts to null is
        // remembered as well and is not tried again while it stays the same.
        previewSource_ = answer->first;
        previewConverted_ = layerImage(source);
    }
    return previewConverted_;
}

// Takes one pointer position or refresh through the callbacks, the resting timer, the bubble and
// the card, in that order. No position ends the hover with an animation.
void QXChromeView::updateHover(std::optional<double> x, double ratio, bool pointerMoved, HoverRequest request) {
    if (!x) {
        endHover(true);
        return;
    }
    // The distance is measured from the last accepted position, so slow movement still adds up:
    // after 100.0, a move to 100.3 is dropped and one to 100.6 goes through. Commits are not
    // filtered.
    if (pointerMoved && request == HoverRequest::preview && lastHoverX_ && std::fabs(*x - *lastHoverX_) < 0.5) return;
    const double d = duration();
    // Written this way round so that a duration that is not a number is refused too.
    if (!(d > 0)) return;
    // Must be worked out before lastHoverX_ is overwritten on the next line.
    const bool changed = pointerMoved && (!lastHoverX_ || *x != *lastHoverX_);
    lastHoverX_ = x;
    lastHoverRatio_ = ratio;
    const double t = ratio * d;
    if (request == HoverRequest::preview) {
        if (actions.onHoverTime) actions.onHoverTime(t);
        if (actions.onHoverPreviewRequest) actions.onHoverPreviewRequest(t);
    } else if (request == HoverRequest::commit) {
        if (actions.onHoverPreviewCommit) actions.onHoverPreviewCommit(t);
    }
    // A real move dims the card and pushes the deadline on. A timer that is already running is
    // left alone, since hoverStillFired() schedules the remaining time itself; a burst of moves
    // costs one timer.
    if (changed) {
        hoverStationary_ = false;
        previewCard_->dim();
        hoverStillDeadline_ = now() + kStillSeconds;
        if (!hoverStillTimer_) scheduleHoverStill(kStillSeconds);
    }
    // The first band that contains the time wins, and 0 means none does. With bands 10 to 20 and
    // 20 to 30, the time 20 belongs to the second.
    std::int32_t cls = 0;
    for (const QXDamageBand& band : damageBands_) {
        if (band.from <= t && t < band.until) {
            cls = band.cls;
            break;
        }
    }
    const double w = bubble_->update(cls, t);
    const Rect trackFrame = track_->frame();
    const double ax = std::round(trackFrame.minX() + *x);
    const double W = bounds().size.width;
    // Centres the bubble on the pointer and keeps it 4 points inside the bar. With a bar of 400, a
    // bubble of 60 and the pointer at 390, the left edge would be 360 and becomes 336. The left
    // margin is applied last, so it wins in a bar that is too narrow.
    bubble_->setFrame({std::round(std::max(std::min(ax - w / 2, W - w - 4), 4.0)), trackFrame.maxY() + 6, w, 24});
    bubble_->setHidden(false);

    bool exact = false;
    const ImageRef image = previewImageFor(t, &exact);
    if (image && previewCard_->setImage(image)) {
        lastImageExact_ = exact;
        // The card goes 6 points below the bubble, which is 24 high and itself 6 points below the
        // track.
        previewCard_->place(ax, trackFrame.maxY() + 6 + 24 + 6, W);
        bool wasHidden = previewCard_->isHidden();
        // A card still on its way out counts as hidden, so it appears anew instead of finishing
        // its hide.
        if (previewCard_->hasPendingHide()) {
            previewCard_->cancelPendingHide();
            wasHidden = true;
        }
        previewCard_->setHidden(false);
        // Covers an exact picture that arrives after the pointer came to rest; hoverStillFired()
        // covers the opposite order.
        if (hoverStationary_ && exact) previewCard_->reveal();
        if (wasHidden) previewCard_->appear();
    } else {
        lastImageExact_ = false;
        previewCard_->cancelPendingHide();
        previewCard_->setHidden(true);
    }
}

// Safe to repeat: whether a hover was under way is read before the position is cleared, so
// onHoverExit runs once per hover. It runs last, when the hover state is already reset.
void QXChromeView::endHover(bool animated) {
    const bool wasHovering = lastHoverX_.has_value();
    lastHoverX_.reset();
    bubble_->setHidden(true);
    if (animated) {
        previewCard_->hideAnimated();
    } else {
        previewCard_->cancelPendingHide();
        previewCard_->setHidden(true);
    }
    cancelHoverStill();
    if (wasHovering && actions.onHoverExit) actions.onHoverExit();
}

// The timer holds the view weakly and does nothing once the view is gone. The delay is rounded up
// to whole microseconds, and a negative interval counts as zero.
void QXChromeView::scheduleHoverStill(double interval) {
    std::weak_ptr<View> weak = weak_from_this();
    const auto delay = std::chrono::microseconds(static_cast<std::int64_t>(std::ceil(std::max(interval, 0.0) * 1e6)));
    hoverStillTimer_ = platform::MainWorkItem::schedule(delay, [weak] {
        if (auto self = std::static_pointer_cast<QXChromeView>(weak.lock())) self->hoverStillFired();
    });
}

void QXChromeView::hoverStillFired() {
    // Cleared first, because updateHover() starts a timer only when none is set.
    hoverStillTimer_.reset();
    if (!lastHoverX_) return;
    const double r = hoverStillDeadline_ - now();
    // Moves since the timer began have shifted the deadline. A timer set at 0 for 0.12 s, with a
    // last move at 0.08, fires with 0.08 s left and waits again; a remainder up to 10 ms counts as
    // rest.
    if (r > 0.01) {
        scheduleHoverStill(r);
        return;
    }
    hoverStationary_ = true;
    if (!previewCard_->isHidden() && lastImageExact_) previewCard_->reveal();
}

void QXChromeView::cancelHoverStill() {
    if (hoverStillTimer_) hoverStillTimer_->cancel();
    hoverStillTimer_.reset();
    hoverStationary_ = false;
}

// ---- Button glow ------------------------------------------------------------------

void QXChromeView::installGlow() {
    // Two layers are needed so that one can fade out at the old button while the other fades in at
    // the new one. Both start transparent.
    for (const auto& g : {glowA_, glowB_}) {
        g->name = g == glowA_ ? "glowA" : "glowB";
        g->setBackgroundColor(ControlBarPalette::hoverGlow());
        g->setCornerRadius(8);
        g->setOpacity(0);
        g->disableActions({"position", "bounds", "opacity", "hidden"});
    }
    layer().insertSublayerAbove(glowA_, scrim_.get());
    layer().insertSublayerAbove(glowB_, glowA_.get());
    // The buttons' callbacks hold the view weakly, since a strong reference would let its own
    // buttons keep it alive.
    std::weak_ptr<View> weak = weak_from_this();
    auto hover = [weak](Button& button, bool entered) {
        auto self = std::static_pointer_cast<QXChromeView>(weak.lock());
        if (!self) return;
        if (entered) self->glowEnter(button);
        else self->glowExit(button);
    };
    playBtn_->onHoverChanged = hover;
    backBtn_->onHoverChanged = hover;
    fwdBtn_->onHoverChanged = hover;
    muteBtn_->onHoverChanged = hover;
    fsBtn_->onHoverChanged = hover;
}

// Forgets both buttons, so the next glowEnter() has nothing to slide or cross-fade from.
// activeGlow_ stays, as it merely says which layer to use next.
void QXChromeView::resetGlow() {
    glowButton_ = nullptr;
    lastGlowButton_ = nullptr;
    for (const auto& g : {glowA_, glowB_}) {
        g->removeAllAnimations();
        TransactionScope scope(true);
        g->setOpacity(0);
    }
}

bool QXChromeView::isTransportButton(const Button* b) const {
    return b == playBtn_.get() || b == backBtn_.get() || b == fwdBtn_.get();
}

namespace {
// The opacity on screen, which differs from the layer's own value while an animation runs; that
// value is the fallback.
double presentedOpacity(const Layer& layer) {
    const Value v = layer.presentationValue("opacity");
    const double* d = std::get_if<double>(&v);
    return d ? *d : layer.opacity();
}

void fadeLayerOpacity(Layer& layer, double opacity, double duration) {
    // Read before the new opacity is set, so a reversed fade continues from what is visible.
    const double from = presentedOpacity(layer);
    {
        TransactionScope scope(true);
        layer.setOpacity(opacity);
    }
    BasicAnimation fade("opacity");
    fade.fromValue = Value{from};
    fade.toValue = Value{opacity};
    fade.duration = duration;
    fade.timingFunction = TimingFunction::easeOut();
    layer.addAnimation(fade, "opacity");
}

void slideLayer(Layer& layer, const Rect& frame, double duration) {
    // The presented state is captured before the frame changes, so a slide that interrupts another
    // starts where the glow is seen. A frame change moves position and bounds, hence the separate
    // animations.
    const LayerState presented = layer.presentation();
    {
        TransactionScope scope(true);
        layer.setFrame(frame);
        layer.setOpacity(1);
    }
    BasicAnimation position("position");
    position.fromValue = Value{presented.position};
    position.toValue = Value{layer.position()};
    BasicAnimation bounds("bounds");
    bounds.fromValue = Value{presented.bounds};
    bounds.toValue = Value{layer.bounds()};
    BasicAnimation opacity("opacity");
    opacity.fromValue = Value{presented.opacity};
    opacity.toValue = Value{1.0};
    for (BasicAnimation* a : {&position, &bounds, &opacity}) {
        a->duration = duration;
        a->timingFunction = kSlideCurve;
        layer.addAnimation(*a, a->keyPath);
    }
}

void placeAt(Layer& layer, const Rect& frame) {
    TransactionScope scope(true);
    layer.setFrame(frame);
}
}  // namespace

// Chooses between three moves: slide the active layer between transport buttons, cross-fade to the
// second layer while the old glow is visible, or fade in at the new button.
void QXChromeView::glowEnter(Button& b) {
    Button* prev = glowButton_;
    // Crossing the gap between two buttons gives an exit before the enter. Within a quarter of a
    // second the button just left still counts as the previous one.
    if (!prev && now() - lastGlowExit_ < kGlowHandOverSeconds) prev = lastGlowButton_;
    glowButton_ = &b;
    if (prev && prev != &b && activeGlow_ && isTransportButton(prev) && isTransportButton(&b)) {
        slideLayer(*activeGlow_, b.frame(), 0.17);
        return;
    }
    // At an opacity of 0.05 or less there is nothing worth fading out, and the same layer is
    // simply moved.
    if (prev && prev != &b && activeGlow_ && presentedOpacity(*activeGlow_) > 0.05) {
        fadeLayerOpacity(*activeGlow_, 0, 0.1);
        Layer* other = activeGlow_ == glowA_.get() ? glowB_.get() : glowA_.get();
        placeAt(*other, b.frame());
        fadeLayerOpacity(*other, 1, 0.12);
        activeGlow_ = other;
        return;
    }
    // Coming back to the same button also ends up here: the layer fades in again from its current
    // opacity.
    Layer* glow = activeGlow_ ? activeGlow_ : glowA_.get();
    placeAt(*glow, b.frame());
    fadeLayerOpacity(*glow, 1, 0.12);
    activeGlow_ = glow;
}

void QXChromeView::glowExit(Button& b) {
    // The enter for a new button can come before the exit of the old one. That late exit is
    // ignored, or it would put out the new button's glow.
    if (&b != glowButton_) return;
    glowButton_ = nullptr;
    // glowEnter() just compares this pointer with others; it does not read the button through it.
    lastGlowButton_ = &b;
    lastGlowExit_ = now();
    if (activeGlow_) fadeLayerOpacity(*activeGlow_, 0, 0.1);
}

// The preview card over the hover bubble: a framed picture of the media at
// the time under the pointer. Square corners; its frame is the image plus a
// 3-point border. Looks: hidden; dimmed (half transparent) while the pointer
// moves; revealed (full, brighter border) once the pointer rested on an exact
// picture; hiding while its fade runs. Passive: the control bar drives it; it
// takes no pointer events. Main thread only; made only through its constructor.
#pragma once

#include "platform/ui/Image.hpp"
#include "platform/ui/View.hpp"

#include <memory>

class QXHoverPreviewCard : public platform::ui::View {
public:
    QXHoverPreviewCard();

    // Accepts an image at least one pixel wide and high (the same object again
    // changes nothing); a refused image leaves the card as it was.
    bool setImage(const platform::ui::ImageRef& image);
    // Sizes the card and centres it on the anchor, 4 points inside the container.
    void place(double anchorX, double bottomY, double containerWidth);
    void dim();
    void reveal();
    void appear();
    void hideAnimated();
    // Drops a pending hide (the card is shown again or hidden at once).
    void cancelPendingHide();

    platform::ui::Layer& imageLayer() const { return *imageLayer_; }
    // Beneath the image: the picture being replaced, so a swap fades from it.
    platform::ui::Layer& outgoingLayer() const { return *outgoingLayer_; }
    platform::ui::Size imageSize() const { return imageSize_; }
    bool isRevealed() const { return revealed_; }
    bool isDimmed() const { return dimmed_; }
    bool hasPendingHide() const { return pendingHide_; }

    View* hitTest(platform::ui::Point) override { return nullptr; }

private:
    platform::ui::Transform scaledAboutCentre(double scale) const;

    std::shared_ptr<platform::ui::Layer> outgoingLayer_;
    std::shared_ptr<platform::ui::Layer> imageLayer_;
    platform::ui::Size imageSize_{0, 0};
    bool revealed_ = false;
    bool dimmed_ = false;
    bool pendingHide_ = false;
};

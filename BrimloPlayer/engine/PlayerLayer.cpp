#include "engine/PlayerLayer.hpp"

double PlayerLayer::contentsScale() const {
    std::lock_guard lock(mutex_);
    return contentsScale_;
}

void PlayerLayer::setContentsScale(double scale) {
    std::lock_guard lock(mutex_);
    contentsScale_ = scale;
}

PixelSize PlayerLayer::drawableSize() const {
    std::lock_guard lock(mutex_);
    return drawableSize_;
}

void PlayerLayer::setDrawableSize(PixelSize size) {
    std::lock_guard lock(mutex_);
    drawableSize_ = size;
}

void PlayerLayer::present(PresentedImage image) {
    if (!image.isValid()) return;
    // The sink runs under the lock so a view that removes it (on its way out)
    // waits for a hand-over in flight instead of racing with it.
    std::lock_guard lock(mutex_);
    if (sink_) sink_(std::move(image));
}

void PlayerLayer::setPresentationSink(Sink sink) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
}

#include "engine/PlayerLayer.hpp"

#include "platform/GpuLayer.hpp"
#include "platform/GpuWindowTarget.hpp"

double PlayerLayer::contentsScale() const {
    platform::MutexLock lock(mutex_);
    return contentsScale_;
}

void PlayerLayer::setContentsScale(double scale) {
    platform::MutexLock lock(mutex_);
    contentsScale_ = scale;
}

PixelSize PlayerLayer::drawableSize() const {
    platform::MutexLock lock(mutex_);
    return drawableSize_;
}

void PlayerLayer::setDrawableSize(PixelSize size) {
    platform::MutexLock lock(mutex_);
    drawableSize_ = size;
}

void PlayerLayer::present(PresentedImage image) {
    if (!image.isValid()) return;
    // The sink runs under the lock so a view that removes it (on its way out)
    // waits for a hand-over in flight instead of racing with it.
    platform::MutexLock lock(mutex_);
    if (sink_) sink_(std::move(image));
}

void PlayerLayer::setPresentationSink(Sink sink) {
    platform::MutexLock lock(mutex_);
    sink_ = std::move(sink);
}

void PlayerLayer::setEngineLayer(std::weak_ptr<platform::gpu::Layer> layer) {
    platform::MutexLock lock(mutex_);
    // The layer given up draws no more into this view's window.
    if (auto old = engineLayer_.lock()) old->setWindowTarget(nullptr);
    engineLayer_ = std::move(layer);
    applyWindowTargetLocked();
}

void PlayerLayer::setWindowTarget(std::shared_ptr<platform::gpu::WindowTarget> target) {
    platform::MutexLock lock(mutex_);
    windowTarget_ = std::move(target);
    applyWindowTargetLocked();
}

std::shared_ptr<platform::gpu::WindowTarget> PlayerLayer::windowTarget() const {
    platform::MutexLock lock(mutex_);
    return windowTarget_;
}

void PlayerLayer::applyWindowTargetLocked() {
    if (auto layer = engineLayer_.lock()) layer->setWindowTarget(windowTarget_);
}

#include "engine/EngineHostView.hpp"

#include "platform/GpuLayer.hpp"

EngineHostView::EngineHostView(PlayerHostView& view)
    : view_(view), layer_(std::make_shared<platform::gpu::Layer>()) {
    refreshScreenValues();
    // The window view's layer outlives this object; the presenter is removed
    // below before this object goes, and replacing it waits for a hand-over.
    PlayerLayer* target = &view_.metalLayer();
    layer_->setPresenter([target](const std::shared_ptr<const platform::gpu::PresentedImage>& image) {
        if (image) target->present(toPresentedImage(image));
    });
    // Where the view has a window surface, the layer draws straight into it.
    target->setEngineLayer(layer_);
}

EngineHostView::~EngineHostView() {
    view_.metalLayer().setEngineLayer({});
    layer_->setPresenter({});
}

QXSize EngineHostView::boundsSize() const {
    const double scale = view_.backingScaleFactor();
    const PixelSize pixels = view_.drawablePixelSize();
    if (!(scale > 0)) return {};
    return {pixels.width / scale, pixels.height / scale};
}

std::optional<double> EngineHostView::windowBackingScaleFactor() const { return view_.backingScaleFactor(); }

std::optional<QXScreenValues> EngineHostView::screenValues() const {
    const std::optional<ScreenValues> screen = view_.screenValues();
    if (!screen) return std::nullopt;
    QXScreenValues values;
    values.maximumFramesPerSecond = screen->refreshRate;
    values.maximumExtendedDynamicRangeColorComponentValue = screen->maximumExtendedDynamicRangeColorComponentValue;
    values.maximumPotentialExtendedDynamicRangeColorComponentValue =
        screen->maximumPotentialExtendedDynamicRangeColorComponentValue;
    return values;
}

std::shared_ptr<platform::DisplayLink> EngineHostView::makeDisplayLink(platform::DisplayLink::Callback onTick) {
    return view_.makeDisplayLink(std::move(onTick));
}

void EngineHostView::refreshScreenValues() {
    const std::optional<QXScreenValues> screen = screenValues();
    if (screen) {
        layer_->setEdrHeadroom(screen->maximumExtendedDynamicRangeColorComponentValue,
                               screen->maximumPotentialExtendedDynamicRangeColorComponentValue);
    } else {
        layer_->setEdrHeadroom(1.0, 1.0);
    }
}

PresentedImage EngineHostView::toPresentedImage(const std::shared_ptr<const platform::gpu::PresentedImage>& image) {
    PresentedImage out;
    if (!image) return out;
    switch (image->pixelFormat) {
    case platform::gpu::PixelFormat::RGBA8Unorm: out.format = PresentedImage::Format::rgba8; break;
    case platform::gpu::PixelFormat::RGBA16Float: out.format = PresentedImage::Format::rgba16f; break;
    default: return PresentedImage{};  // read-backs are only ever these two
    }
    out.width = image->width;
    out.height = image->height;
    out.stride = image->bytesPerRow;
    // Aliasing pointer: the pixels live as long as the GPU image does.
    out.pixels = std::shared_ptr<const std::vector<std::uint8_t>>(image, &image->pixels);
    return out;
}

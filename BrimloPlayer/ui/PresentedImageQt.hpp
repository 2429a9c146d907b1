// A presented image as a QImage the view can paint: 8 bits per channel, opaque
// (the layer is opaque, so alpha is ignored). Half-float pixels are clamped to
// [0, 1]: extended-range values show at full brightness. Any thread.
#pragma once

#include "engine/PresentedImage.hpp"

#include <QImage>

// A null QImage for an invalid image.
QImage qimageFromPresentedImage(const PresentedImage& image);

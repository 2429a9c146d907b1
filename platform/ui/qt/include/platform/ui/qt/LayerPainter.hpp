// Paints a layer tree with QPainter: each layer's presentation of the last
// frame (background, contents, custom drawing, path, gradient, text, border,
// shadow, mask, clipping), skipping layers outside the area being repainted.
// The tree's y-up root space is flipped into the painter's y-down space.
// Main thread only.
#pragma once

#include "platform/ui/LayerTree.hpp"

#include <QPainterPath>
#include <QRectF>
#include <QRegion>
#include <QTransform>

#include <cstddef>
#include <cstdint>

class QPainter;

namespace platform::ui::qt {

QPainterPath toQPainterPath(const Path& path, FillRule rule = FillRule::nonZero);
QTransform toQTransform(const Affine& m);

class LayerPainter {
public:
    // Paints the tree into `painter`, whose space is the host's y-down space of
    // height `hostHeight`; `area` is the part being repainted in that space
    // (the painter should already clip to it).
    static void paint(QPainter& painter, const LayerTree& tree, double hostHeight, const QRectF& area);
    // The same for the rectangles of a region: a layer is painted when it meets one of them.
    static void paint(QPainter& painter, const LayerTree& tree, double hostHeight, const QRegion& region);
    // Root (y-up) to host (y-down) coordinates of a rectangle, and back.
    static QRectF toHost(const Rect& r, double hostHeight) { return {r.minX(), hostHeight - r.maxY(), r.width(), r.height()}; }
    static Rect fromHost(const QRectF& r, double hostHeight) { return {r.x(), hostHeight - r.y() - r.height(), r.width(), r.height()}; }

    // Layers painted by the last paint (for measurements).
    static std::uint64_t layersPaintedLastTime();
    // Layer images held scaled or mirrored for the device, to be drawn again
    // without a transform (a few, dropped once their image has gone).
    static std::size_t deviceImageCopies();
};

}  // namespace platform::ui::qt

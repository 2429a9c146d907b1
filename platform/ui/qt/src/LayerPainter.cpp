/*
 * Paints a layer tree through a QPainter, limited to the layers that touch a repaint region. The
 * public paint flips the host's y-down space into the tree's y-up space and starts a depth-first
 * walk: paintLayer settles visibility, opacity and masks, and paintSubtree draws a layer's own
 * content before its children. Masked subtrees take a detour through offscreen images. The
 * counter, the current pass and the cache of scaled images are file-level state without locks, so
 * painting belongs on one thread.
 */
#include "platform/ui/qt/LayerPainter.hpp"

#include "platform/ui/qt/QtText.hpp"

#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

namespace platform::ui::qt {

namespace {
// Zeroed at the start of each paint. Layers drawn offscreen for a mask count too, but the mask
// layer itself doesn't, since its content is painted without paintSubtree.
std::uint64_t g_painted = 0;

// The parts being repainted, in root coordinates.
using Areas = std::vector<Rect>;
// An empty list hits nothing, so an empty repaint region paints no layer.
bool hits(const Areas& areas, const Rect& r) {
    for (const Rect& a : areas)
        if (a.intersects(r)) return true;
    return false;
}

QRectF qrect(const Rect& r) { return {r.minX(), r.minY(), r.width(), r.height()}; }

// Background, gradient, clip and the shadow of a plain box all use this one outline, so their
// edges coincide.
QPainterPath boundsShape(const LayerState& s) {
    QPainterPath p;
    if (s.cornerRadius > 0) p.addRoundedRect(qrect(s.bounds), s.cornerRadius, s.cornerRadius);
    else p.addRect(qrect(s.bounds));
    return p;
}

// The paint in progress: its painter and the part being repainted, in device pixels.
struct PaintPass {
    QPainter* painter = nullptr;
    QRegion deviceArea;
};
// Its painter is null outside a paint. Painters of offscreen images never equal it, which is how
// drawImageUntransformed knows that deviceArea doesn't apply to them.
PaintPass g_pass;

// Copies of layer images already scaled and mirrored for the device, for
// images drawn again and again at one size (the hover card's picture while it
// moves, fades and cross-fades at half opacity). Drawn from such a copy, an
// image is an untransformed blend that Qt does on this thread; drawn scaled or
// flipped, it takes Qt's span path, which hands more than ~96 rows to Qt's
// thread pool and waits for it. A copy is made the second time an image is
// drawn at one size and mirroring, so the changing scale of an animation makes
// none. Copies go at the next paint once their image has gone, and the least
// recently used go past kMaxCopies or kMaxCopyBytes.
struct CopyKey {
    // Compared by address only, never followed. A new image may reuse a dead one's address, so the
    // lookup also requires that the entry's owner is still alive.
    const Image* image = nullptr;
    QSize size;
    bool mirrorX = false;
    bool mirrorY = false;
    bool operator==(const CopyKey&) const = default;
};
struct DeviceCopy {
    CopyKey key;
    // Weak, so the cache doesn't keep an image alive.
    std::weak_ptr<const Image> owner;
    QImage copy;  // null until the image is drawn a second time at this key
    std::uint64_t lastUse = 0;
};
constexpr std::size_t kMaxCopies = 8;
constexpr qsizetype kMaxCopyBytes = qsizetype{32} << 20;
std::vector<DeviceCopy> g_copies;
// Goes up by one per cache use, which makes lastUse a strict order without reading a clock.
std::uint64_t g_copyClock = 0;

void dropGoneCopies() {
    std::erase_if(g_copies, [](const DeviceCopy& c) { return c.owner.expired(); });
}

void boundCopies() {
    // Each round drops one entry and adds up the bytes again; an empty cache meets both limits, so
    // the loop ends. Entries without a copy hold no bytes and count only towards kMaxCopies.
    for (;;) {
        qsizetype bytes = 0;
        for (const DeviceCopy& c : g_copies) bytes += c.copy.sizeInBytes();
        if (g_copies.size() <= kMaxCopies && bytes <= kMaxCopyBytes) return;
        // Images drawn once at a size go first (an animation's passing sizes), then the least recently used.
        g_copies.erase(std::min_element(g_copies.begin(), g_copies.end(), [](const DeviceCopy& a, const DeviceCopy& b) {
            return std::pair(!a.copy.isNull(), a.lastUse) < std::pair(!b.copy.isNull(), b.lastUse);
        }));
    }
}

// A view, not a copy: the image's pixels must stay alive and unchanged while the QImage or a
// shallow copy of it is in use. The caller checks first that there are width * height pixels.
QImage wrap(const Image& image) {
    return QImage(reinterpret_cast<const uchar*>(image.pixels.data()), image.width, image.height, image.width * 4,
                  QImage::Format_ARGB32_Premultiplied);
}

// The general draw: the image scaled smoothly into `r` through a flip of the y-up space.
void drawImageTransformed(QPainter& p, const QImage& image, const QRectF& r) {
    p.save();
    // Together with the scale this maps y to top + bottom - y, so the rectangle lands on itself
    // with its content turned over. For r from 10 to 30, y = 10 goes to 30 and back.
    p.translate(0, r.top() + r.bottom());
    p.scale(1, -1);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(r, image);
    p.restore();
}

// The image, already the device's size and way up, blended at a device pixel.
// Qt blends an untransformed image on this thread only inside a rectangular
// clip: the repaint region's rectangles are drawn one at a time.
void drawImageUntransformed(QPainter& p, const QImage& image, QPoint at) {
    p.save();
    // Cancels what Qt applies after the world transform, such as the device pixel ratio, so
    // coordinates below are device pixels. At ratio 2 the world transform becomes a scale of 0.5,
    // and a point at (100, 40) lands on device pixel (100, 40).
    p.setWorldTransform((p.transform().inverted() * p.deviceTransform()).inverted());
    p.setRenderHint(QPainter::SmoothPixmapTransform, false);
    const QRect target(at, image.size());
    // deviceArea is in the pixels of the pass's own device, so it is used for that painter alone.
    // A region of one rectangle needs no splitting.
    if (&p == g_pass.painter && !g_pass.deviceArea.isEmpty() && g_pass.deviceArea.rectCount() > 1) {
        for (const QRect& a : g_pass.deviceArea) {
            const QRect part = a & target;
            if (part.isEmpty()) continue;
            p.save();
            // Intersecting keeps the clips set by enclosing layers. The rectangles of a QRegion
            // don't overlap, so a translucent image is blended once per pixel.
            p.setClipRect(part, Qt::IntersectClip);
            p.drawImage(at, image);
            p.restore();
        }
    } else {
        p.drawImage(at, image);
    }
    p.restore();
}

// The tolerance absorbs rounding from multiplied transforms: 99.9999999 passes, 100.25 doesn't.
bool whole(double v) { return std::fabs(v - std::round(v)) < 1e-6; }

// Draws an image upright in a rectangle of the y-up layer space. `owner`, when
// given, is the shared image (layer contents), which may get a device copy.
void drawImageUpright(QPainter& p, const Image& image, const ImageRef& owner, const QRectF& r) {
    // wrap gives Qt the bare pixel pointer, so a buffer shorter than its stated size would be read
    // past its end.
    if (image.isEmpty() || static_cast<int>(image.pixels.size()) < image.width * image.height) return;
    // Where the general draw would put the image, in device pixels.
    const QTransform upright = QTransform(1, 0, 0, -1, 0, r.top() + r.bottom()) * p.deviceTransform();
    // Up to TxScale there is no rotation or shear, so the rectangle maps to an upright rectangle
    // in the device.
    if (upright.type() <= QTransform::TxScale) {
        const QRectF d = upright.mapRect(r);
        if (whole(d.left()) && whole(d.top()) && whole(d.right()) && whole(d.bottom()) && !d.isEmpty()) {
            const QRect px(static_cast<int>(std::lround(d.left())), static_cast<int>(std::lround(d.top())),
                           static_cast<int>(std::lround(d.width())), static_cast<int>(std::lround(d.height())));
            // The host's flip and the flip in upright cancel out, so m22 is positive for an
            // ordinary layer. A negative factor means the layer itself is mirrored.
            const CopyKey key{&image, px.size(), upright.m11() < 0, upright.m22() < 0};
            // Already pixel for pixel, so no copy is needed: for example a 64×64 image in a 32×32
            // layer at device ratio 2.
            if (!key.mirrorX && !key.mirrorY && key.size == QSize(image.width, image.height)) {
                drawImageUntransformed(p, wrap(image), px.topLeft());
                return;
            }
            // A quarter of the budget is 8 MiB, so one image can't push out all the others.
            // 1920×1080 takes 8,294,400 bytes and fits. The product is formed in qsizetype to keep
            // it from overflowing int.
            const bool small = qsizetype{px.width()} * px.height() * 4 <= kMaxCopyBytes / 4;
            // The weak reference must watch the very image whose address is in the key. Images
            // from draw callbacks come without an owner and are never cached.
            if (owner && owner.get() == &image && small) {
                auto it = std::find_if(g_copies.begin(), g_copies.end(),
                                       [&](const DeviceCopy& c) { return c.key == key && !c.owner.expired(); });
                if (it == g_copies.end()) {
                    // The first draw only records the key, then falls through to the general draw
                    // below.
                    g_copies.push_back({key, owner, QImage(), ++g_copyClock});
                    boundCopies();
                } else {
                    it->lastUse = ++g_copyClock;
                    if (it->copy.isNull()) {
                        // Made by the general draw itself, so it holds the very pixels that draw gives.
                        QImage copy(px.size(), QImage::Format_ARGB32_Premultiplied);
                        copy.fill(Qt::transparent);
                        QPainter cp(&copy);
                        cp.setRenderHints(p.renderHints());
                        // Same mapping as on the device, shifted so that the target's top left
                        // pixel becomes (0, 0) of the copy.
                        cp.setTransform(upright * QTransform::fromTranslate(-px.x(), -px.y()));
                        cp.setRenderHint(QPainter::SmoothPixmapTransform);
                        cp.drawImage(r, wrap(image));
                        cp.end();
                        it->copy = std::move(copy);
                    }
                    const QImage copy = it->copy;  // shared: bounding below may drop the entry
                    boundCopies();
                    drawImageUntransformed(p, copy, px.topLeft());
                    return;
                }
            }
        }
    }
    // Reached by rotated or sheared images, fractional edges, large or unowned images, and the
    // first draw at a size.
    drawImageTransformed(p, wrap(image), r);
}

// Places the contents in the bounds, measuring the image in points (pixels / scale). A 200×100
// image at scale 2 is 100×50 points. In 50×50 bounds resizeAspect takes k = min(0.5, 1) and gives
// 50×25, while resizeAspectFill takes k = 1 and gives 100×50, 25 over on each side. Only
// masksToBounds cuts off that overhang.
QRectF contentsRect(const LayerState& s, const Image& image) {
    const QRectF b = qrect(s.bounds);
    // A scale of zero or less counts as 1, which avoids dividing by zero.
    const double scale = image.scale > 0 ? image.scale : 1;
    const double iw = image.width / scale, ih = image.height / scale;
    switch (s.contentsGravity) {
    case ContentsGravity::resize: return b;
    case ContentsGravity::center: return {b.center().x() - iw / 2, b.center().y() - ih / 2, iw, ih};
    case ContentsGravity::resizeAspect:
    case ContentsGravity::resizeAspectFill: {
        const double k = s.contentsGravity == ContentsGravity::resizeAspect ? std::min(b.width() / iw, b.height() / ih)
                                                                            : std::max(b.width() / iw, b.height() / ih);
        return {b.center().x() - iw * k / 2, b.center().y() - ih * k / 2, iw * k, ih * k};
    }
    }
    return b;
}

Qt::PenCapStyle qcap(LineCap c) { return c == LineCap::round ? Qt::RoundCap : c == LineCap::square ? Qt::SquareCap : Qt::FlatCap; }
Qt::PenJoinStyle qjoin(LineJoin j) { return j == LineJoin::round ? Qt::RoundJoin : j == LineJoin::bevel ? Qt::BevelJoin : Qt::MiterJoin; }

QPen makePen(const Color& color, double width, LineCap cap, LineJoin join, const NumberList& dash, double phase) {
    QPen pen(toQColor(color), width, Qt::SolidLine, qcap(cap), qjoin(join));
    pen.setMiterLimit(10);
    // Qt measures dashes in pen widths, hence the division: {6, 3} at width 2 becomes {3, 1.5}.
    // Zero-length dashes are raised to a tiny positive length.
    if (!dash.empty() && width > 0) {
        QList<qreal> pattern;
        for (double d : dash) pattern.push_back(std::max(d, 0.001) / width);
        // Qt wants dash and gap pairs, so an odd list is repeated: {5} becomes {5, 5}.
        if (pattern.size() % 2) pattern.append(pattern);
        pen.setDashPattern(pattern);
        pen.setDashOffset(phase / width);
    }
    return pen;
}

// The part of a path between two fractions of its length.
QPainterPath trimmed(const QPainterPath& path, double start, double end) {
    start = std::clamp(start, 0.0, 1.0);
    end = std::clamp(end, 0.0, 1.0);
    // The untrimmed path is returned as it is and keeps its true curves; a trimmed one becomes 96
    // straight pieces between 97 points. From 0.25 to 0.75, sample 48 lies at 0.5. An end at or
    // before the start gives an empty path.
    if (start <= 0 && end >= 1) return path;
    QPainterPath out;
    if (end <= start) return out;
    constexpr int kSamples = 96;
    for (int i = 0; i <= kSamples; ++i) {
        const double t = start + (end - start) * i / kSamples;
        const QPointF q = path.pointAtPercent(t);
        if (i == 0) out.moveTo(q); else out.lineTo(q);
    }
    return out;
}

QGradientStops stops(const ColorList& colors, const NumberList& locations) {
    QGradientStops out;
    const std::size_t n = colors.size();
    for (std::size_t i = 0; i < n; ++i) {
        // Locations count only if there is one per color; otherwise the colors are spread evenly,
        // three of them at 0, 0.5 and 1. A single color sits at 0.
        double at = locations.size() == n ? locations[i] : (n > 1 ? static_cast<double>(i) / static_cast<double>(n - 1) : 0);
        out.push_back({std::clamp(at, 0.0, 1.0), toQColor(colors[i])});
    }
    // Stable, so two colors at one location keep their given order and form a hard edge in the
    // intended direction.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

// Gives a layer's draw callback the platform-neutral drawing calls, in the layer's own y-up space.
// It keeps no state of its own: transform, clip and opacity live in the painter, which it borrows
// for the length of the callback.
class QtDrawContext final : public DrawContext {
public:
    explicit QtDrawContext(QPainter& p) : p_(p) {}
    void save() override { p_.save(); }
    void restore() override { p_.restore(); }
    // Combining puts m in front of the current transform, so nested calls build up from the
    // inside.
    void concat(const Affine& m) override { p_.setTransform(toQTransform(m), true); }
    void clip(const Path& path, FillRule rule) override { p_.setClipPath(toQPainterPath(path, rule), Qt::IntersectClip); }
    // Multiplies rather than sets, so the layer's opacity still counts: 0.5 inside a layer at 0.5
    // draws at 0.25. Only restore brings it back up.
    void setAlpha(double alpha) override { p_.setOpacity(p_.opacity() * std::clamp(alpha, 0.0, 1.0)); }
    void fill(const Path& path, const Color& color, FillRule rule) override { p_.fillPath(toQPainterPath(path, rule), toQColor(color)); }
    void stroke(const Path& path, const Color& color, double width, LineCap cap, LineJoin join, const NumberList& dash, double phase) override {
        p_.strokePath(toQPainterPath(path), makePen(color, width, cap, join, dash, phase));
    }
    void fillLinearGradient(const Path& area, Point a, Point b, const std::vector<GradientStop>& s) override {
        QLinearGradient g(QPointF(a.x, a.y), QPointF(b.x, b.y));
        for (const auto& st : s) g.setColorAt(std::clamp(st.location, 0.0, 1.0), toQColor(st.color));
        p_.fillPath(toQPainterPath(area), g);
    }
    void fillRadialGradient(const Path& area, Point c, double r0, double r1, const std::vector<GradientStop>& s) override {
        // Written as a negation so that NaN is turned away as well.
        if (!(r1 > 0)) return;
        // Both circles share the centre; r0 is Qt's focal radius, where location 0 lies, and r1 is
        // where location 1 lies.
        QRadialGradient g(QPointF(c.x, c.y), r1, QPointF(c.x, c.y), std::max(0.0, r0));
        g.setSpread(QGradient::PadSpread);
        for (const auto& st : s) g.setColorAt(std::clamp(st.location, 0.0, 1.0), toQColor(st.color));
        // Not extended past the end: only inside the end circle.
        QPainterPath circle;
        circle.addEllipse(QPointF(c.x, c.y), r1, r1);
        p_.fillPath(toQPainterPath(area).intersected(circle), g);
    }
    void drawText(const AttributedString& text, Point origin, const Color& color) override {
        p_.save();
        p_.translate(origin.x, origin.y);
        // Text is laid out with y downwards, so the space is turned over at the origin; otherwise
        // the glyphs would stand on their heads.
        p_.scale(1, -1);
        qt::drawText(p_, text, QPointF(0, 0), toQColor(color));
        p_.restore();
    }
    void drawImage(const Image& image, const Rect& rect) override { drawImageUpright(p_, image, nullptr, qrect(rect)); }

private:
    QPainter& p_;
};

// Only the layer's own outline casts a shadow: the path of a shape layer, or the bounds of a layer
// with background or contents. A bare text layer casts none, and sublayers add nothing.
void paintShadow(QPainter& p, const LayerState& s, double opacity) {
    if (!(s.shadowOpacity > 0) || !s.shadowColor) return;
    QPainterPath shape;
    if (s.kind == LayerKind::shape && s.path) shape = toQPainterPath(*s.path, s.fillRule);
    else if (s.backgroundColor || s.contents) shape = boundsShape(s);
    else return;
    shape.translate(s.shadowOffset.width, s.shadowOffset.height);
    // A blur drawn as a few widening translucent outlines around the shape.
    QColor c = toQColor(*s.shadowColor);
    const double alpha = c.alphaF() * std::clamp(s.shadowOpacity, 0.0, 1.0);
    const int rings = s.shadowRadius > 0.5 ? 4 : 1;
    p.save();
    p.setOpacity(opacity);
    for (int i = rings; i >= 1; --i) {
        c.setAlphaF(static_cast<float>(alpha / rings));
        // Half of each outline falls outside the shape. With radius 8 the widths are 16, 12, 8 and
        // 4, reaching 8, 6, 4 and 2 beyond the edge, each at a quarter of the alpha. They overlap
        // near the edge, so the shadow thins outwards. Radius 0 leaves just one plain fill.
        const double w = 2 * s.shadowRadius * i / rings;
        if (w > 0) p.strokePath(shape, QPen(c, w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.fillPath(shape, c);
    }
    p.restore();
}

void paintText(QPainter& p, const LayerState& s) {
    if (s.text.isEmpty()) return;
    const QRectF b = qrect(s.bounds);
    const TextMeasurer& m = textMeasurer();
    const Size size = m.measure(s.text);
    double ascent = 0, descent = 0;
    for (const TextRun& r : s.text.runs()) {
        ascent = std::max(ascent, m.ascender(r.font));
        // descender is negative below the baseline; the minus turns it into a height.
        descent = std::max(descent, -m.descender(r.font));
    }
    double x = b.left();
    if (s.alignment == TextAlignment::center) x = b.center().x() - size.width / 2;
    else if (s.alignment == TextAlignment::right) x = b.right() - size.width;
    p.save();
    // Turns the box over onto itself, so b.top() still serves as its upper edge in the y-down
    // space.
    p.translate(0, b.top() + b.bottom());
    p.scale(1, -1);
    // Vertically centred line box; y grows downwards here.
    const double baseline = b.top() + (b.height() - (ascent + descent)) / 2 + ascent;
    // Without a foreground color, runs that have no color of their own take up space but draw
    // nothing.
    drawText(p, s.text, QPointF(x, baseline), s.foregroundColor ? toQColor(*s.foregroundColor) : QColor(Qt::transparent));
    p.restore();
}

// Paints one layer without its children, each step over the one before: shadow, background,
// contents, the kind's own drawing, the callback, the border. The caller has set the transform.
// `opacity` is already the product down the tree, so it is set, not multiplied. Masks are painted
// through here as well.
void paintContent(QPainter& p, const Layer& layer, const LayerState& s, double opacity) {
    paintShadow(p, s, opacity);
    p.setOpacity(opacity);
    if (s.backgroundColor && s.backgroundColor->alpha > 0 && !s.bounds.isEmpty()) p.fillPath(boundsShape(s), toQColor(*s.backgroundColor));
    if (s.contents) drawImageUpright(p, *s.contents, s.contents, contentsRect(s, *s.contents));
    switch (s.kind) {
    case LayerKind::plain: break;
    case LayerKind::shape:
        if (s.path && !s.path->isEmpty()) {
            const QPainterPath path = toQPainterPath(*s.path, s.fillRule);
            if (s.fillColor && s.fillColor->alpha > 0) p.fillPath(path, toQColor(*s.fillColor));
            if (s.strokeColor && s.strokeColor->alpha > 0 && s.lineWidth > 0)
                p.strokePath(trimmed(path, s.strokeStart, s.strokeEnd),
                             makePen(*s.strokeColor, s.lineWidth, s.lineCap, s.lineJoin, s.lineDashPattern, s.lineDashPhase));
        }
        break;
    case LayerKind::gradient:
        if (!s.colors.empty() && !s.bounds.isEmpty()) {
            const Rect& b = s.bounds;
            // Gradient points are fractions of the bounds: (0.5, 0) in 200×100 bounds at the
            // origin is (100, 0).
            const QPointF a(b.minX() + s.startPoint.x * b.width(), b.minY() + s.startPoint.y * b.height());
            const QPointF e(b.minX() + s.endPoint.x * b.width(), b.minY() + s.endPoint.y * b.height());
            if (s.gradientType == GradientType::radial) {
                // The start point is the centre, and the distance to the end point is the radius.
                QRadialGradient g(a, std::hypot(e.x() - a.x(), e.y() - a.y()));
                g.setStops(stops(s.colors, s.locations));
                p.fillPath(boundsShape(s), g);
            } else {
                QLinearGradient g(a, e);
                g.setStops(stops(s.colors, s.locations));
                p.fillPath(boundsShape(s), g);
            }
        }
        break;
    case LayerKind::text: paintText(p, s); break;
    }
    if (layer.drawCallback()) {
        // Keeps the callback's clip, transform and opacity from reaching the border and the
        // children.
        p.save();
        p.setClipRect(qrect(s.bounds), Qt::IntersectClip);
        QtDrawContext context(p);
        layer.drawCallback()(context, layer);
        p.restore();
    }
    if (s.borderWidth > 0 && s.borderColor && s.borderColor->alpha > 0 && !s.bounds.isEmpty()) {
        const double w = s.borderWidth;
        QPainterPath border;
        // A stroke straddles its path, so the path is moved in by half the width: at width 2 and
        // 100 across it runs from 1 to 99 and the ink covers 0 to 100. The radius shrinks by the
        // same half, so the outer corner keeps cornerRadius.
        const QRectF inner = qrect(s.bounds).adjusted(w / 2, w / 2, -w / 2, -w / 2);
        const double r = std::max(0.0, s.cornerRadius - w / 2);
        border.addRoundedRect(inner, r, r);
        p.strokePath(border, QPen(toQColor(*s.borderColor), w));
    }
}

// Declared ahead because paintSubtree and paintLayer call each other.
void paintLayer(QPainter& p, const Layer& layer, const QTransform& parent, double parentOpacity, const Areas& area, bool ignoreArea);

void paintSubtree(QPainter& p, const Layer& layer, const LayerState& s, const QTransform& world, double opacity, const Areas& area, bool ignoreArea) {
    // Sets the full transform instead of adding to it, because a sibling painted earlier leaves
    // its own behind.
    p.setTransform(world);
    const bool clip = s.masksToBounds;
    if (clip) {
        p.save();
        p.setClipPath(boundsShape(s), Qt::IntersectClip);
    }
    // Tests just this layer's own paint. The children are visited either way, since they may reach
    // outside it and test themselves.
    if (ignoreArea || hits(area, layer.paintedRect())) {
        ++g_painted;
        paintContent(p, layer, s, opacity);
    }
    for (const auto& child : layer.sublayers()) paintLayer(p, *child, world, opacity, area, ignoreArea);
    // Comes after the children, so the clip holds for the whole subtree.
    if (clip) p.restore();
}

void paintLayer(QPainter& p, const Layer& layer, const QTransform& parent, double parentOpacity, const Areas& area, bool ignoreArea) {
    const LayerState& s = layer.renderState();
    // Opacity multiplies down the tree: a child at 0.5 in a parent at 0.5 draws at 0.25. Zero
    // drops the whole subtree.
    const double opacity = parentOpacity * s.opacity;
    if (s.hidden || !(opacity > 0)) return;
    if (!ignoreArea && !hits(area, layer.subtreeRect())) return;
    const QTransform world = toQTransform(s.toSuperlayer()) * parent;
    if (!layer.mask()) {
        paintSubtree(p, layer, s, world, opacity, area, ignoreArea);
        return;
    }
    // A masked subtree is drawn offscreen at device resolution over the area
    // the mask covers, cut by the mask's alpha, then composed.
    const QTransform logicalToDevice = p.transform().inverted() * p.deviceTransform();
    const QTransform layerToDevice = world * logicalToDevice;
    const Layer& mask = *layer.mask();
    const LayerState& ms = mask.renderState();
    const QTransform maskToDevice = toQTransform(ms.toSuperlayer()) * layerToDevice;
    // Rounded outwards, with one more pixel on each side for antialiased edges.
    const QRect target = maskToDevice.mapRect(qrect(LayerTree::contentRect(ms))).toAlignedRect().adjusted(-1, -1, 1, 1);
    // Limits the two images made below: at 8192×8192 each takes 256 MiB. Beyond the limit the
    // subtree isn't drawn.
    if (target.isEmpty() || target.width() > 8192 || target.height() > 8192) return;
    QImage offscreen(target.size(), QImage::Format_ARGB32_Premultiplied);
    offscreen.fill(Qt::transparent);
    {
        QPainter op(&offscreen);
        op.setRenderHints(p.renderHints());
        const QTransform here = layerToDevice * QTransform::fromTranslate(-target.x(), -target.y());
        // Drawn at full opacity, because the layer's own is applied once when the result is
        // composed. The area test is off: the image is bounded by the mask, not by the repaint
        // region.
        paintSubtree(op, layer, s, here, 1.0, area, true);
        // The mask covers the whole image: where it draws nothing, nothing stays.
        QImage maskImage(target.size(), QImage::Format_ARGB32_Premultiplied);
        maskImage.fill(Qt::transparent);
        {
            // The inner block ends this painter before maskImage is read; the outer block does the
            // same for op and offscreen.
            QPainter mp(&maskImage);
            mp.setRenderHints(p.renderHints());
            const QTransform maskHere = toQTransform(ms.toSuperlayer()) * here;
            mp.setTransform(maskHere);
            paintContent(mp, mask, ms, ms.opacity);
            for (const auto& child : mask.sublayers()) paintLayer(mp, *child, maskHere, ms.opacity, area, true);
        }
        op.resetTransform();
        op.setOpacity(1);
        // Keeps what is already drawn in proportion to the mask's alpha, whatever the mask's
        // color: alpha 0.8 under a mask of 0.5 becomes 0.4.
        op.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        op.drawImage(0, 0, maskImage);
    }
    p.save();
    // Applied to the finished image, so overlapping children fade as one instead of showing
    // through each other.
    p.setOpacity(opacity);
    drawImageUntransformed(p, offscreen, target.topLeft());
    p.restore();
}
}  // namespace

// Qt applies the left factor of a product first, so the callers write child * parent.
QTransform toQTransform(const Affine& m) { return QTransform(m.a, m.b, m.c, m.d, m.tx, m.ty); }

QPainterPath toQPainterPath(const Path& path, FillRule rule) {
    QPainterPath out;
    out.setFillRule(rule == FillRule::evenOdd ? Qt::OddEvenFill : Qt::WindingFill);
    for (const Path::Element& e : path.elements()) {
        // Control points come first and the end point last; a move or a line uses just q[0].
        const auto& q = e.points;
        switch (e.op) {
        case Path::Op::move: out.moveTo(q[0].x, q[0].y); break;
        case Path::Op::line: out.lineTo(q[0].x, q[0].y); break;
        case Path::Op::quad: out.quadTo(q[0].x, q[0].y, q[1].x, q[1].y); break;
        case Path::Op::cubic: out.cubicTo(q[0].x, q[0].y, q[1].x, q[1].y, q[2].x, q[2].y); break;
        case Path::Op::close: out.closeSubpath(); break;
        }
    }
    return out;
}

void LayerPainter::paint(QPainter& painter, const LayerTree& tree, double hostHeight, const QRectF& area) {
    // Rounds outwards so that pixels partly covered are repainted: 10.4 to 20.2 becomes 10 to 21.
    paint(painter, tree, hostHeight, QRegion(area.toAlignedRect()));
}

// The region is in the host's logical y-down coordinates. It selects layers and splits image draws
// but isn't set as a clip: a layer that touches it is painted whole, within whatever clip the
// painter already has.
void LayerPainter::paint(QPainter& painter, const LayerTree& tree, double hostHeight, const QRegion& region) {
    Areas areas;
    for (const QRect& r : region) areas.push_back(fromHost(QRectF(r), hostHeight));
    g_painted = 0;
    dropGoneCopies();
    // Saved and put back at the end, so a paint started inside another one doesn't lose the outer
    // pass.
    const PaintPass outer = std::exchange(g_pass, {&painter, painter.deviceTransform().map(region)});
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // Maps y to hostHeight - y: at height 100, 30 becomes 70. Multiplied in front of the painter's
    // transform, it keeps any offset the host has set.
    const QTransform flip(1, 0, 0, -1, 0, hostHeight);
    paintLayer(painter, tree.root(), flip * painter.transform(), 1.0, areas, false);
    painter.restore();
    g_pass = outer;
}

std::uint64_t LayerPainter::layersPaintedLastTime() { return g_painted; }

std::size_t LayerPainter::deviceImageCopies() {
    // Leaves out entries seen once, which have no copy yet.
    return static_cast<std::size_t>(
        std::count_if(g_copies.begin(), g_copies.end(), [](const DeviceCopy& c) { return !c.copy.isNull(); }));
}

}  // namespace platform::ui::qt

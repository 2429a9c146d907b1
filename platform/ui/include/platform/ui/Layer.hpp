// A layer: a rectangle of content in a tree, with model values (what the
// owner set) and presentation values (what is on screen now, the model values
// with the running animations applied on the media clock).
//
// Setting a property records the change for the layer's tree, which repaints
// only the area that changed. In a tree, a change of an animatable property
// also starts an implicit animation unless the current transaction disables
// actions, the layer has implicit actions switched off (every view's layer
// does) or its action for that key is the null action.
//
// Shape, gradient and text layers are layers of another kind: the same object
// with the properties of that kind drawn. Main thread only.
#pragma once

#include "platform/ui/Animation.hpp"
#include "platform/ui/DrawContext.hpp"
#include "platform/ui/LayerState.hpp"
#include "platform/ui/Transaction.hpp"

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace platform::ui {

class LayerTree;

// The current media time in seconds: platform::clock's uptime, so tests move
// it with a virtual clock.
double currentMediaTime();

class Layer : public std::enable_shared_from_this<Layer> {
public:
    static std::shared_ptr<Layer> make(LayerKind kind = LayerKind::plain);
    virtual ~Layer();
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    LayerKind kind() const { return model_.kind; }
    std::string name;  // for debugging and the interface audit

    // ---- Model values -----------------------------------------------------
    const LayerState& model() const { return model_; }
    Rect bounds() const { return model_.bounds; }
    void setBounds(const Rect& r) { setValue(LayerProperty::bounds, r); }
    Point position() const { return model_.position; }
    void setPosition(Point p) { setValue(LayerProperty::position, p); }
    Point anchorPoint() const { return model_.anchorPoint; }
    void setAnchorPoint(Point p) { setValue(LayerProperty::anchorPoint, p); }
    // Position and bounds size from a frame in the superlayer (the transform is not applied).
    Rect frame() const { return model_.untransformedFrame(); }
    void setFrame(const Rect& frame);
    Transform transform() const { return model_.transform; }
    void setTransform(const Transform& t) { setValue(LayerProperty::transform, t); }
    double opacity() const { return model_.opacity; }
    void setOpacity(double o) { setValue(LayerProperty::opacity, o); }
    bool isHidden() const { return model_.hidden; }
    void setHidden(bool h) { setValue(LayerProperty::hidden, h); }
    bool masksToBounds() const { return model_.masksToBounds; }
    void setMasksToBounds(bool m);
    OptionalColor backgroundColor() const { return model_.backgroundColor; }
    void setBackgroundColor(OptionalColor c) { setValue(LayerProperty::backgroundColor, c ? Value{*c} : Value{}); }
    OptionalColor borderColor() const { return model_.borderColor; }
    void setBorderColor(OptionalColor c) { setValue(LayerProperty::borderColor, c ? Value{*c} : Value{}); }
    double borderWidth() const { return model_.borderWidth; }
    void setBorderWidth(double w) { setValue(LayerProperty::borderWidth, w); }
    double cornerRadius() const { return model_.cornerRadius; }
    void setCornerRadius(double r) { setValue(LayerProperty::cornerRadius, r); }
    ImageRef contents() const { return model_.contents; }
    void setContents(ImageRef image) { setValue(LayerProperty::contents, image ? Value{image} : Value{}); }
    void setContentsGravity(ContentsGravity g);
    double contentsScale() const { return model_.contentsScale; }
    void setContentsScale(double s);
    void setShadowColor(OptionalColor c) { setValue(LayerProperty::shadowColor, c ? Value{*c} : Value{}); }
    void setShadowOpacity(double o) { setValue(LayerProperty::shadowOpacity, o); }
    void setShadowOffset(Size s) { setValue(LayerProperty::shadowOffset, s); }
    void setShadowRadius(double r) { setValue(LayerProperty::shadowRadius, r); }
    // The mask: only where the mask layer (in this layer's coordinates) has alpha is this layer's subtree seen.
    const std::shared_ptr<Layer>& mask() const { return mask_; }
    void setMask(std::shared_ptr<Layer> mask);

    // Shape layers.
    const std::optional<Path>& path() const { return model_.path; }
    void setPath(std::optional<Path> p) { setValue(LayerProperty::path, p ? Value{*p} : Value{}); }
    void setFillColor(OptionalColor c) { setValue(LayerProperty::fillColor, c ? Value{*c} : Value{}); }
    void setStrokeColor(OptionalColor c) { setValue(LayerProperty::strokeColor, c ? Value{*c} : Value{}); }
    void setLineWidth(double w) { setValue(LayerProperty::lineWidth, w); }
    void setLineCap(LineCap cap);
    void setLineJoin(LineJoin join);
    void setFillRule(FillRule rule);
    void setLineDashPattern(NumberList pattern);

    // Gradient layers.
    void setColors(ColorList colors) { setValue(LayerProperty::colors, std::move(colors)); }
    void setLocations(NumberList locations) { setValue(LayerProperty::locations, std::move(locations)); }
    void setStartPoint(Point p) { setValue(LayerProperty::startPoint, p); }
    void setEndPoint(Point p) { setValue(LayerProperty::endPoint, p); }
    void setGradientType(GradientType type);

    // Text layers: the text is drawn on one line, vertically centred.
    void setString(const std::string& text);
    void setAttributedString(AttributedString text);
    void setFont(const Font& font);
    void setForegroundColor(OptionalColor c) { setValue(LayerProperty::foregroundColor, c ? Value{*c} : Value{}); }
    void setAlignment(TextAlignment a);

    // Any property by key path ("opacity", "position.x", "transform.scale"…);
    // unknown key paths are ignored.
    void setValue(const std::string& keyPath, const Value& v);
    void setValue(LayerProperty p, const Value& v);
    Value modelValue(const std::string& keyPath) const;

    // ---- Custom drawing ---------------------------------------------------
    // Draws the layer's content over its background, in bounds coordinates.
    // Redrawn when the layer repaints; setNeedsDisplay asks for that.
    void setDrawCallback(std::function<void(DrawContext&, const Layer&)> draw);
    const std::function<void(DrawContext&, const Layer&)>& drawCallback() const { return draw_; }
    void setNeedsDisplay();

    // ---- Actions ----------------------------------------------------------
    // Whether model changes start implicit animations at all.
    void setImplicitAnimationsEnabled(bool enabled) { implicitAnimations_ = enabled; }
    // The null action for these key paths ("bounds", "position", …).
    void disableActions(std::initializer_list<std::string> keyPaths);

    // ---- Tree -------------------------------------------------------------
    Layer* superlayer() const { return superlayer_; }
    const std::vector<std::shared_ptr<Layer>>& sublayers() const { return sublayers_; }
    void addSublayer(std::shared_ptr<Layer> layer);
    void insertSublayer(std::shared_ptr<Layer> layer, std::size_t index);
    void insertSublayerAbove(std::shared_ptr<Layer> layer, const Layer* sibling);
    void insertSublayerBelow(std::shared_ptr<Layer> layer, const Layer* sibling);
    void removeFromSuperlayer();
    LayerTree* tree() const { return tree_; }
    bool isDescendantOf(const Layer* ancestor) const;

    // ---- Animations -------------------------------------------------------
    // Adds a copy. A key replaces the running animation of that key (which then
    // stops unfinished); an empty key never replaces anything.
    void addAnimation(const Animation& animation, const std::string& key = {});
    void addAnimation(const std::shared_ptr<Animation>& animation, const std::string& key = {}) {
        if (animation) addAnimation(*animation, key);
    }
    void removeAnimation(const std::string& key);
    void removeAllAnimations();
    // The layer's copy, or null.
    std::shared_ptr<const Animation> animationForKey(const std::string& key) const;
    std::vector<std::string> animationKeys() const;
    bool hasAnimations() const { return !attached_.empty(); }
    // Whether an animation still changes something over time.
    bool hasRunningAnimations() const;

    // ---- Presentation -----------------------------------------------------
    // Every property as presented at `time` (the model when nothing animates).
    LayerState presentationAt(double time) const;
    LayerState presentation() const { return presentationAt(currentMediaTime()); }
    Value presentationValue(const std::string& keyPath) const;
    // What the tree paints: the presentation of its last frame.
    const LayerState& renderState() const { return hasAnimations() && presentedValid_ ? presented_ : model_; }
    // Where the last frame put the layer's own content and its whole subtree
    // (root coordinates, whole points); painters skip what misses their area.
    const Rect& paintedRect() const { return paintedRect_; }
    const Rect& subtreeRect() const { return subtreeRect_; }

protected:
    explicit Layer(LayerKind kind);

private:
    friend class LayerTree;
    struct Attached {
        std::string key;
        std::shared_ptr<Animation> animation;
        double begin = 0;
        std::unordered_map<const Animation*, Value> capturedFrom;  // start values of leaves without fromValue
        detail::CompletionGroups groups;
        bool ended = false;  // reached its end (kept only to fill forwards)
        std::uint64_t serial = 0;
    };

    void changed(bool geometry);
    // Sets a model value and marks the layer changed, when the value differs.
    template <class T, class V>
    void assign(T& field, V&& value, bool geometry);
    void setTreeRecursive(LayerTree* tree);
    void captureStarts(const Animation& a, Attached& record, double now) const;
    void apply(const Animation& a, double localTime, const Attached& record, LayerState& state, double inherited = 0) const;
    void endAnimation(Attached& record, bool finished, std::vector<std::function<void()>>& calls);
    // Moves animations to `time`: removes the ones that ended; collects stop calls.
    // Returns whether any animation ended.
    bool advanceAnimations(double time, std::vector<std::function<void()>>& calls);
    Value valueBeforeChange(LayerProperty p) const;
    void startImplicitAnimation(LayerProperty p, const std::string& keyPath);

    LayerState model_;
    std::vector<std::shared_ptr<Layer>> sublayers_;
    Layer* superlayer_ = nullptr;
    std::shared_ptr<Layer> mask_;
    Layer* maskOwner_ = nullptr;
    LayerTree* tree_ = nullptr;
    std::function<void(DrawContext&, const Layer&)> draw_;
    bool implicitAnimations_ = true;
    std::set<std::string> nullActions_;
    std::vector<Attached> attached_;
    std::uint64_t nextSerial_ = 1;
    // Model values as they were before changes the tree has not drawn yet.
    std::vector<std::pair<LayerProperty, Value>> beforeChange_;

    // Frame caches of the tree.
    LayerState presented_;
    bool presentedValid_ = false;
    Affine world_;
    double worldOpacity_ = 1;
    bool worldHidden_ = false;
    Rect paintedRect_;   // own content in root coordinates, last frame
    Rect subtreeRect_;   // own content and every descendant's
    bool dirty_ = false;
    bool geometryDirty_ = false;
};

}  // namespace platform::ui

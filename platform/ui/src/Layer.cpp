/*
 * Keeps a layer's model values, its place in the tree and its animations, and works out what is on
 * screen by applying the animations to a copy of the model. Setters change the model at once and
 * report the layer to its tree; inside a tree, setValue() may also start an implicit animation
 * from the old look to the new value. Animations are cloned when added and stay attached until
 * replaced, removed or finished. Their onStop calls are queued or handed to the caller instead of
 * running in the middle of a change.
 */
#include "platform/ui/Layer.hpp"

#include "platform/Clock.hpp"
#include "platform/ui/LayerTree.hpp"

#include <algorithm>
#include <utility>

namespace platform::ui {

double currentMediaTime() { return platform::clock::uptimeSeconds(); }

namespace detail {
// One queue shared by all layers. Callbacks wait here because running them at once could change a
// layer whose animation list is still being edited.
std::vector<std::function<void()>>& deferredAnimationCalls() {
    static std::vector<std::function<void()>> calls;
    return calls;
}
}  // namespace detail

namespace {
using P = LayerProperty;

// These names also serve as key paths and animation keys: setValue() looks them up in nullActions_
// and startImplicitAnimation() has them parsed back, so they must match what parseKeyPath()
// accepts.
std::string_view nameOf(LayerProperty p) {
    switch (p) {
    case P::opacity: return "opacity";
    case P::position: return "position";
    case P::bounds: return "bounds";
    case P::anchorPoint: return "anchorPoint";
    case P::transform: return "transform";
    case P::hidden: return "hidden";
    case P::zPosition: return "zPosition";
    case P::backgroundColor: return "backgroundColor";
    case P::borderColor: return "borderColor";
    case P::borderWidth: return "borderWidth";
    case P::cornerRadius: return "cornerRadius";
    case P::contents: return "contents";
    case P::shadowColor: return "shadowColor";
    case P::shadowOpacity: return "shadowOpacity";
    case P::shadowOffset: return "shadowOffset";
    case P::shadowRadius: return "shadowRadius";
    case P::path: return "path";
    case P::fillColor: return "fillColor";
    case P::strokeColor: return "strokeColor";
    case P::lineWidth: return "lineWidth";
    case P::lineDashPhase: return "lineDashPhase";
    case P::strokeStart: return "strokeStart";
    case P::strokeEnd: return "strokeEnd";
    case P::colors: return "colors";
    case P::locations: return "locations";
    case P::startPoint: return "startPoint";
    case P::endPoint: return "endPoint";
    case P::foregroundColor: return "foregroundColor";
    }
    return "";
}

// Opacity, hidden and zPosition are counted as geometry as well, so changing them also sets
// geometryDirty_.
bool movesGeometry(LayerProperty p) {
    return p == P::position || p == P::bounds || p == P::anchorPoint || p == P::transform || p == P::hidden || p == P::opacity || p == P::zPosition;
}

// Properties that switch rather than blend get no implicit animation.
bool animatesImplicitly(LayerProperty p) { return p != P::hidden && p != P::contents && p != P::zPosition; }

void deferCall(std::function<void()> call) {
    detail::deferredAnimationCalls().push_back(std::move(call));
}
}  // namespace

std::shared_ptr<Layer> Layer::make(LayerKind kind) { return std::shared_ptr<Layer>(new Layer(kind)); }

Layer::Layer(LayerKind kind) {
    model_.kind = kind;
    if (kind == LayerKind::gradient) {
        model_.startPoint = {0.5, 0};
        model_.endPoint = {0.5, 1};
    }
}

// Sublayers and the mask may have other owners and outlive this layer, so their pointers back to
// it and to the tree are cleared.
Layer::~Layer() {
    if (tree_) tree_->forget(this);
    for (auto& child : sublayers_) {
        child->superlayer_ = nullptr;
        child->setTreeRecursive(nullptr);
    }
    if (mask_) {
        mask_->maskOwner_ = nullptr;
        mask_->setTreeRecursive(nullptr);
    }
    for (Attached& a : attached_) {
        if (!a.ended) {
            // Unfinished animations report false. The callback is copied into the queue because
            // this layer will be gone by the time it runs.
            if (a.animation->onStop) deferCall([f = a.animation->onStop] { f(false); });
            Transaction::animationEnded(a.groups);
        }
    }
}

// For properties that change without animation. An equal value returns early and causes no redraw.
template <class T, class V>
void Layer::assign(T& field, V&& value, bool geometry) {
    if (field == value) return;
    field = std::forward<V>(value);
    changed(geometry);
}

void Layer::changed(bool geometry) {
    dirty_ = true;
    // Once set, the flag stays set through later changes that do not touch geometry.
    geometryDirty_ = geometryDirty_ || geometry;
    if (tree_) tree_->noteDirty(this);
    // A mask is not among its owner's sublayers, so its changes are passed on to the owner
    // explicitly, and as geometry.
    if (maskOwner_) maskOwner_->changed(true);
}

// The frame is not stored but split into position and bounds. With the anchor at (0.5, 0.5), the
// frame {10, 20, 100, 40} gives position (60, 40) and a size of 100 by 40; the origin of the
// bounds is kept. Both parts can animate implicitly.
void Layer::setFrame(const Rect& f) {
    setValue(P::position, Point{f.minX() + model_.anchorPoint.x * f.width(), f.minY() + model_.anchorPoint.y * f.height()});
    setValue(P::bounds, Rect{model_.bounds.minX(), model_.bounds.minY(), f.width(), f.height()});
}

// A path may name one part of a property; the part is merged into the current value and the whole
// property is set. Unknown paths are ignored.
void Layer::setValue(const std::string& keyPath, const Value& v) {
    const auto k = parseKeyPath(keyPath);
    if (!k) return;
    setValue(k->property, withPart(model_.get(k->property), k->part, v));
}

void Layer::setValue(LayerProperty p, const Value& v) {
    const Value old = model_.get(p);
    if (old == v) return;
    // An implicit animation needs a tree, must not be switched off for the layer, the transaction
    // or this property, and suits only properties that blend.
    const bool implicit = tree_ && implicitAnimations_ && !Transaction::disableActions() && animatesImplicitly(p) &&
                          !nullActions_.count(std::string(nameOf(p)));
    if (tree_) {
        // Only the first old value is recorded: after 0 to 10 to 20 it is still 0, the value from
        // before the first of these changes.
        const bool recorded = std::any_of(beforeChange_.begin(), beforeChange_.end(), [p](const auto& e) { return e.first == p; });
        if (!recorded) beforeChange_.emplace_back(p, old);
    }
    model_.set(p, v);
    changed(movesGeometry(p));
    // Starts after the model has changed, because the animation has no end value of its own and
    // runs towards the model.
    if (implicit) startImplicitAnimation(p, std::string(nameOf(p)));
}

Value Layer::modelValue(const std::string& keyPath) const {
    const auto k = parseKeyPath(keyPath);
    return k ? model_.get(*k) : Value{};
}

void Layer::startImplicitAnimation(LayerProperty, const std::string& keyPath) {
    BasicAnimation a(keyPath);
    // No from, to or by value is set: the start is captured in addAnimation() and the end is read
    // from the model. Using the property's name as the key makes a newer change replace the
    // running animation.
    a.duration = Transaction::animationDuration();
    a.timingFunction = Transaction::animationTimingFunction().value_or(TimingFunction::defaultCurve());
    addAnimation(a, keyPath);
}

// The last argument of assign() says whether geometry is affected; among these setters that is so
// for clipping alone.
void Layer::setMasksToBounds(bool m) { assign(model_.masksToBounds, m, true); }
void Layer::setContentsGravity(ContentsGravity g) { assign(model_.contentsGravity, g, false); }
void Layer::setContentsScale(double s) { assign(model_.contentsScale, s, false); }
void Layer::setLineCap(LineCap cap) { assign(model_.lineCap, cap, false); }
void Layer::setLineJoin(LineJoin join) { assign(model_.lineJoin, join, false); }
void Layer::setFillRule(FillRule rule) { assign(model_.fillRule, rule, false); }
void Layer::setLineDashPattern(NumberList pattern) { assign(model_.lineDashPattern, std::move(pattern), false); }
void Layer::setGradientType(GradientType type) { assign(model_.gradientType, type, false); }
void Layer::setString(const std::string& text) { setAttributedString(AttributedString(text, model_.font)); }
void Layer::setAttributedString(AttributedString text) { assign(model_.text, std::move(text), false); }
// Only text made of a single run without a colour of its own is restyled; other text keeps the
// fonts of its runs.
void Layer::setFont(const Font& font) {
    if (model_.font == font) return;
    model_.font = font;
    // A plain string follows the layer's font.
    if (model_.text.runs().size() == 1 && !model_.text.runs().front().color) model_.text = AttributedString(model_.text.plainText(), font);
    changed(false);
}
void Layer::setAlignment(TextAlignment a) { assign(model_.alignment, a, false); }

void Layer::setMask(std::shared_ptr<Layer> mask) {
    if (mask_ == mask) return;
    if (mask_) {
        mask_->maskOwner_ = nullptr;
        mask_->setTreeRecursive(nullptr);
    }
    mask_ = std::move(mask);
    if (mask_) {
        // A layer is either a sublayer or a mask, so it leaves its superlayer before it gets a
        // mask owner. insertSublayer() does the reverse.
        mask_->removeFromSuperlayer();
        mask_->maskOwner_ = this;
        mask_->setTreeRecursive(tree_);
    }
    changed(true);
}

// Functions cannot be compared, so every call marks the layer for redrawing.
void Layer::setDrawCallback(std::function<void(DrawContext&, const Layer&)> draw) {
    draw_ = std::move(draw);
    changed(false);
}

void Layer::setNeedsDisplay() { changed(false); }

// Stops implicit animations only; addAnimation() still works. Names are matched against whole
// properties, so "position" has an effect and "position.x" has none.
void Layer::disableActions(std::initializer_list<std::string> keyPaths) {
    for (const auto& k : keyPaths) nullActions_.insert(k);
}

// ---- Tree -------------------------------------------------------------------

void Layer::setTreeRecursive(LayerTree* tree) {
    if (tree_ != tree) {
        if (tree_) tree_->forget(this);
        tree_ = tree;
        // The recorded old values and cached rectangles describe what the previous tree drew, so
        // they are dropped and the layer starts afresh in the new one.
        beforeChange_.clear();
        presentedValid_ = false;
        paintedRect_ = {};
        subtreeRect_ = {};
        world_ = {};
        if (tree_) {
            // Animations stay attached across a move, so the new tree has to be told about them.
            if (!attached_.empty()) tree_->noteAnimated(this);
            dirty_ = true;
            tree_->noteDirty(this);
        }
    }
    for (auto& child : sublayers_) child->setTreeRecursive(tree);
    if (mask_) mask_->setTreeRecursive(tree);
}

void Layer::addSublayer(std::shared_ptr<Layer> layer) { insertSublayer(std::move(layer), sublayers_.size()); }

void Layer::insertSublayer(std::shared_ptr<Layer> layer, std::size_t index) {
    // Refuses null, the layer itself and any of its ancestors, since those would create a cycle.
    if (!layer || layer.get() == this || isDescendantOf(layer.get())) return;
    if (layer->superlayer_ == this) {
        const auto it = std::find(sublayers_.begin(), sublayers_.end(), layer);
        const std::size_t old = static_cast<std::size_t>(it - sublayers_.begin());
        sublayers_.erase(it);
        // The index refers to the list before the removal. Moving A to index 2 in [A, B, C] leaves
        // [B, C] and index 1, giving [B, A, C], with A still in front of C.
        if (old < index) --index;
        sublayers_.insert(sublayers_.begin() + static_cast<std::ptrdiff_t>(std::min(index, sublayers_.size())), layer);
        layer->changed(true);
        return;
    }
    layer->removeFromSuperlayer();
    if (layer->maskOwner_) layer->maskOwner_->setMask(nullptr);
    sublayers_.insert(sublayers_.begin() + static_cast<std::ptrdiff_t>(std::min(index, sublayers_.size())), layer);
    layer->superlayer_ = this;
    layer->setTreeRecursive(tree_);
    layer->changed(true);
}

// If the sibling is not found, the layer goes to the end of the list; insertSublayerBelow() then
// uses the start.
void Layer::insertSublayerAbove(std::shared_ptr<Layer> layer, const Layer* sibling) {
    const auto it = std::find_if(sublayers_.begin(), sublayers_.end(), [&](const auto& l) { return l.get() == sibling; });
    insertSublayer(std::move(layer), it == sublayers_.end() ? sublayers_.size() : static_cast<std::size_t>(it - sublayers_.begin()) + 1);
}

void Layer::insertSublayerBelow(std::shared_ptr<Layer> layer, const Layer* sibling) {
    const auto it = std::find_if(sublayers_.begin(), sublayers_.end(), [&](const auto& l) { return l.get() == sibling; });
    insertSublayer(std::move(layer), it == sublayers_.end() ? 0 : static_cast<std::size_t>(it - sublayers_.begin()));
}

void Layer::removeFromSuperlayer() {
    if (!superlayer_) return;
    // The superlayer may hold the last reference, so this one keeps the layer alive until the
    // function is done.
    const auto self = shared_from_this();
    // The tree is told first, while the layer still has its superlayer and its place in the list.
    if (tree_) tree_->detaching(this);
    auto& siblings = superlayer_->sublayers_;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), self), siblings.end());
    superlayer_ = nullptr;
    setTreeRecursive(nullptr);
}

// A layer does not count as its own descendant, and the link from a mask to its owner is not
// followed.
bool Layer::isDescendantOf(const Layer* ancestor) const {
    for (const Layer* l = superlayer_; l; l = l->superlayer_)
        if (l == ancestor) return true;
    return false;
}

// ---- Animations -----------------------------------------------------------------

Value Layer::valueBeforeChange(LayerProperty p) const {
    for (const auto& [prop, value] : beforeChange_)
        if (prop == p) return value;
    return model_.get(p);
}

// Records start values for basic animations that lack one, going down into groups. Those with a
// fromValue, or with both toValue and byValue, can work out their start alone.
void Layer::captureStarts(const Animation& a, Attached& record, double now) const {
    if (auto* group = dynamic_cast<const AnimationGroup*>(&a)) {
        for (const auto& child : group->animations)
            if (child) captureStarts(*child, record, now);
        return;
    }
    auto* basic = dynamic_cast<const BasicAnimation*>(&a);
    if (!basic || basic->fromValue || (basic->toValue && basic->byValue)) return;
    const auto k = parseKeyPath(basic->keyPath);
    if (!k) return;
    // What was on screen: the animations so far over the model before the
    // changes not yet drawn.
    LayerState base = model_;
    // When opacity goes from 1 to 0 the model already holds 0, so the old 1 is put back first.
    // Running animations are then applied on top, which gives the value on screen as the start.
    base.set(k->property, valueBeforeChange(k->property));
    for (const Attached& r : attached_) apply(*r.animation, now - r.begin, r, base);
    // Keyed by the address of the animation inside the clone, which the record owns; apply() looks
    // it up by the same address.
    record.capturedFrom[&a] = base.get(*k);
}

// Writes the effect of one animation into state. Before its start or after its end, without a
// matching fill mode, state is left untouched.
void Layer::apply(const Animation& a, double localTime, const Attached& record, LayerState& state, double inherited) const {
    const auto cycleTime = a.cycleTimeAt(localTime, inherited);
    if (!cycleTime) return;
    if (auto* group = dynamic_cast<const AnimationGroup*>(&a)) {
        const double groupDuration = a.simpleDuration(inherited);
        // The group's own timing shapes its children's time. Half way through a linear 2 s group
        // the time is 1, so a child with beginTime 0.5 is at 0.5.
        const double groupTime = a.fractionAt(*cycleTime, inherited) * groupDuration;
        for (const auto& child : group->animations)
            if (child) apply(*child, groupTime - child->beginTime, record, state, groupDuration);
        return;
    }
    auto* property = dynamic_cast<const PropertyAnimation*>(&a);
    if (!property) return;
    const auto k = parseKeyPath(property->keyPath);
    if (!k) return;
    const double fraction = a.fractionAt(*cycleTime, inherited);
    // The value left by the model and the animations applied earlier; additive animations build on
    // it.
    const Value under = state.get(*k);
    Value v;
    if (auto* keyframes = dynamic_cast<const KeyframeAnimation*>(&a)) {
        if (keyframes->values.empty()) return;
        v = keyframes->valueAt(fraction);
    } else if (auto* basic = dynamic_cast<const BasicAnimation*>(&a)) {
        Value from;
        if (basic->fromValue) {
            from = *basic->fromValue;
        } else if (basic->toValue && basic->byValue) {
            // to − by: the blend from `to` towards `to + by`, run backwards one whole step.
            from = interpolate(*basic->toValue, add(*basic->toValue, *basic->byValue), -1);
        } else {
            const auto it = record.capturedFrom.find(&a);
            from = it != record.capturedFrom.end() ? it->second : under;
        }
        Value to;
        // With neither toValue nor byValue, the end is the model value read on each call, so a
        // later model change moves the target of a running animation.
        if (basic->toValue) to = *basic->toValue;
        else if (basic->byValue) to = add(from, *basic->byValue);
        else to = model_.get(*k);
        v = interpolate(from, to, fraction);
    } else {
        return;
    }
    state.set(*k, property->additive ? add(under, v) : v);
}

void Layer::addAnimation(const Animation& animation, const std::string& key) {
    const double now = currentMediaTime();
    Attached record;
    record.key = key;
    // Cloned first, so the caller may reuse or destroy its object, and so the captured start
    // values refer to the copy that is kept.
    record.animation = animation.clone();
    // A positive beginTime is an absolute media time; otherwise the animation starts now.
    record.begin = record.animation->beginTime > 0 ? record.animation->beginTime : now;
    // Start values come from what is presented now, the animation being
    // replaced included, so a replacement continues where the old one was.
    captureStarts(*record.animation, record, now);
    // At most one animation holds a given key, so the search stops at the first match. Animations
    // with an empty key replace nothing and pile up.
    if (!key.empty()) {
        for (auto it = attached_.begin(); it != attached_.end(); ++it) {
            if (it->key != key) continue;
            std::vector<std::function<void()>> calls;
            endAnimation(*it, false, calls);
            for (auto& c : calls) deferCall(std::move(c));
            attached_.erase(it);
            break;
        }
    }
    record.groups = Transaction::openGroups();
    record.serial = nextSerial_++;
    // Goes to the back of the list, and since animations apply in list order, the newest one is
    // applied last.
    attached_.push_back(std::move(record));
    changed(true);
    if (tree_) tree_->noteAnimated(this);
}

// The ended flag makes sure each animation reports its end once, even if it stays attached and is
// removed later.
void Layer::endAnimation(Attached& record, bool finished, std::vector<std::function<void()>>& calls) {
    if (record.ended) return;
    record.ended = true;
    if (record.animation->onStop) calls.push_back([f = record.animation->onStop, finished] { f(finished); });
    Transaction::animationEnded(record.groups);
    record.groups.clear();
}

// Reports false to onStop through the deferred queue. An unknown key changes nothing and asks for
// no frame.
void Layer::removeAnimation(const std::string& key) {
    for (auto it = attached_.begin(); it != attached_.end(); ++it) {
        if (it->key != key) continue;
        std::vector<std::function<void()>> calls;
        endAnimation(*it, false, calls);
        for (auto& c : calls) deferCall(std::move(c));
        attached_.erase(it);
        changed(true);
        if (tree_) tree_->requestFrame();
        return;
    }
}

// Every animation is ended before the list is cleared, because the callbacks and transaction
// groups are read from its records.
void Layer::removeAllAnimations() {
    if (attached_.empty()) return;
    std::vector<std::function<void()>> calls;
    for (Attached& a : attached_) endAnimation(a, false, calls);
    for (auto& c : calls) deferCall(std::move(c));
    attached_.clear();
    changed(true);
    if (tree_) tree_->requestFrame();
}

std::shared_ptr<const Animation> Layer::animationForKey(const std::string& key) const {
    if (key.empty()) return nullptr;
    for (const Attached& a : attached_)
        if (a.key == key) return a.animation;
    return nullptr;
}

std::vector<std::string> Layer::animationKeys() const {
    std::vector<std::string> keys;
    for (const Attached& a : attached_)
        if (!a.key.empty()) keys.push_back(a.key);
    return keys;
}

bool Layer::hasRunningAnimations() const {
    return std::any_of(attached_.begin(), attached_.end(), [](const Attached& a) { return !a.ended; });
}

// Ends the animations whose time is up and adds their callbacks to calls, leaving it to the caller
// to run them. The result says whether any ended in this call.
bool Layer::advanceAnimations(double time, std::vector<std::function<void()>>& calls) {
    bool any = false;
    for (auto it = attached_.begin(); it != attached_.end();) {
        if (!it->ended && it->animation->hasEndedAt(time - it->begin)) {
            endAnimation(*it, true, calls);
            any = true;
            // An animation kept after completion stays in the list marked as ended: it is not
            // reported again, but presentationAt() still applies it, so a forward fill can hold
            // its last value.
            if (it->animation->removedOnCompletion) {
                it = attached_.erase(it);
                continue;
            }
        }
        ++it;
    }
    return any;
}

// Works on a copy of the model, so any time can be asked for without advancing or ending an
// animation. List order matters: a later animation replaces or adds to what earlier ones produced.
LayerState Layer::presentationAt(double time) const {
    LayerState state = model_;
    for (const Attached& a : attached_) apply(*a.animation, time - a.begin, a, state);
    return state;
}

// A key path that cannot be parsed gives an empty value, as in modelValue().
Value Layer::presentationValue(const std::string& keyPath) const {
    const auto k = parseKeyPath(keyPath);
    return k ? presentation().get(*k) : Value{};
}

}  // namespace platform::ui

/*
 * Tracks which layers changed and works out, frame by frame, which areas need repainting. Changes
 * arrive through noteDirty, noteAnimated and detaching, and requestFrame passes on just the first
 * request until the next prepareFrame. prepareFrame then advances the animations, walks the layers
 * from the root to compare each with what it last painted, and runs the callbacks last. A
 * file-wide list of live trees lets a pending Transaction completion wake them all. The sets hold
 * raw Layer pointers, so a layer must be forgotten before it is destroyed.
 */
#include "platform/ui/LayerTree.hpp"

#include <algorithm>

namespace platform::ui {

namespace detail {
std::vector<std::function<void()>>& deferredAnimationCalls();
}  // namespace detail

namespace {
std::vector<LayerTree*>& liveTrees() {
    static std::vector<LayerTree*> trees;
    return trees;
}
}  // namespace

// Each round takes the whole queue before running it, so a callback that queues another one
// appends to a fresh list and not to the one being iterated. The cap of 8 rounds stops callbacks
// that keep requeuing themselves from blocking the frame; what is left makes needsFrame return
// true.
void runPendingAnimationCallbacks() {
    // Stop callbacks first, then completions; either may queue more of both.
    for (int round = 0; round < 8; ++round) {
        auto calls = std::move(detail::deferredAnimationCalls());
        detail::deferredAnimationCalls().clear();
        for (auto& c : calls) c();
        Transaction::runPendingCompletions();
        if (detail::deferredAnimationCalls().empty() && !Transaction::hasPendingCompletions()) break;
    }
}

// A null root is replaced by a new layer, so root_ can be used without a check elsewhere. The root
// is taken out of any superlayer first, as walk starts from it with an identity transform.
LayerTree::LayerTree(std::shared_ptr<Layer> root) : root_(std::move(root)) {
    if (!root_) root_ = Layer::make();
    root_->removeFromSuperlayer();
    liveTrees().push_back(this);
    Transaction::setPendingCompletionObserver(&LayerTree::wakeAll);
    root_->setTreeRecursive(this);
}

// root_ is shared, so the layers may outlive the tree. Their link to it is reset here, and the
// tree leaves the list so that wakeAll can't reach a destroyed object.
LayerTree::~LayerTree() {
    root_->setTreeRecursive(nullptr);
    auto& trees = liveTrees();
    trees.erase(std::remove(trees.begin(), trees.end(), this), trees.end());
}

void LayerTree::wakeAll() {
    for (LayerTree* t : liveTrees()) t->requestFrame();
}

void LayerTree::requestFrame() {
    if (frameRequested_) return;
    frameRequested_ = true;
    if (onNeedsFrame) onNeedsFrame();
}

void LayerTree::noteDirty(Layer* layer) {
    dirty_.insert(layer);
    requestFrame();
}

// Also marks the layer dirty, so the next frame has work even if the animation is not yet running.
void LayerTree::noteAnimated(Layer* layer) {
    animated_.insert(layer);
    dirty_.insert(layer);
    requestFrame();
}

void LayerTree::forget(Layer* layer) {
    dirty_.erase(layer);
    animated_.erase(layer);
}

// Once detached, the layer is no longer reached by walk, so the area its subtree covered in the
// last walk is saved now as damage.
void LayerTree::detaching(Layer* layer) {
    if (!layer->subtreeRect_.isEmpty()) pendingDamage_.push_back(layer->subtreeRect_);
    requestFrame();
}

bool LayerTree::needsFrame() const {
    if (!dirty_.empty() || !pendingDamage_.empty() || Transaction::hasPendingCompletions() || !detail::deferredAnimationCalls().empty())
        return true;
    // A non-empty animated_ is not enough: ended animations may stay in it to fill, and they need
    // no further frames.
    return std::any_of(animated_.begin(), animated_.end(), [](const Layer* l) { return l->hasRunningAnimations(); });
}

// Returns the area the layer may paint, in its own coordinates. A line width of 4 adds 8 on each
// side with miter joins, otherwise 2. The shadow is taken from the box that already includes the
// path: a 100 by 50 box at the origin with radius 10 and offset (0, 3) has blur 15, so its shadow
// box starts at (-15, -12) and measures 130 by 80.
Rect LayerTree::contentRect(const LayerState& s) {
    Rect r = s.bounds;
    if (s.kind == LayerKind::shape && s.path && !s.path->isEmpty()) {
        Rect p = s.path->controlBox();
        if (s.strokeColor && s.lineWidth > 0) {
            // Miter joins may reach well past the line; allow for a limit of 4.
            const double reach = s.lineWidth * (s.lineJoin == LineJoin::miter ? 2.0 : 0.5);
            p = p.insetBy(-reach, -reach);
        }
        r = r.isEmpty() ? p : r.united(p);
    }
    if (s.shadowOpacity > 0 && s.shadowColor) {
        const double blur = std::max(0.0, s.shadowRadius) * 1.5;
        Rect shadow{r.minX() + s.shadowOffset.width - blur, r.minY() + s.shadowOffset.height - blur, r.width() + 2 * blur, r.height() + 2 * blur};
        r = r.united(shadow);
    }
    return r;
}

void LayerTree::walk(Layer& layer, const Affine& parentWorld, double parentOpacity, bool parentHidden, std::vector<Rect>& damage) {
    ++stats_.layersWalked;
    const LayerState& s = layer.renderState();
    const Affine world = parentWorld * s.toSuperlayer();
    const double opacity = parentOpacity * s.opacity;
    // Written as a negated test so that a NaN opacity also counts as hidden.
    const bool hidden = parentHidden || s.hidden || !(opacity > 0);
    const bool moved = world != layer.world_ || hidden != layer.worldHidden_ || opacity != layer.worldOpacity_;
    const bool changed = moved || layer.dirty_ || layer.hasRunningAnimations();
    Rect own;
    if (!hidden) {
        const Rect local = contentRect(s);
        if (!local.isEmpty()) own = world.mapRect(local).insetBy(-1, -1).integral();
    }
    if (changed) {
        ++stats_.layersChanged;
        // Both the old and the new area are damaged: the old one to erase, the new one to draw. A
        // layer that was just hidden has an empty own, so only its old area is added.
        if (!layer.paintedRect_.isEmpty()) damage.push_back(layer.paintedRect_);
        if (!own.isEmpty() && own != layer.paintedRect_) damage.push_back(own);
    }
    layer.world_ = world;
    layer.worldOpacity_ = opacity;
    layer.worldHidden_ = hidden;
    layer.paintedRect_ = own;
    layer.dirty_ = false;
    layer.geometryDirty_ = false;
    layer.beforeChange_.clear();
    Rect subtree = own;
    // Children are walked even under a hidden layer, because they too must damage the areas they
    // painted before. Each child's subtreeRect_ is fresh only after its own walk.
    for (const auto& child : layer.sublayers_) {
        walk(*child, world, opacity, hidden, damage);
        subtree = subtree.united(child->subtreeRect_);
    }
    if (layer.masksToBounds() && !hidden) subtree = subtree.intersected(world.mapRect(s.bounds).insetBy(-1, -1).integral());
    layer.subtreeRect_ = subtree;
}

FrameResult LayerTree::prepareFrame(double time) {
    // Cleared first, so that a change made by a callback further down can ask for a new frame.
    frameRequested_ = false;
    ++stats_.frames;
    // Callbacks are gathered here and run after the walk. Run inside the loop below, they could
    // add or remove animated layers while animated_ is being iterated.
    std::vector<std::function<void()>> calls;
    // Animations move to the frame's time; ended ones leave (or stay to fill).
    for (auto it = animated_.begin(); it != animated_.end();) {
        Layer* layer = *it;
        if (layer->advanceAnimations(time, calls)) layer->dirty_ = true;
        // A moving mask changes what its owner shows.
        if (layer->maskOwner_ && (layer->hasRunningAnimations() || layer->dirty_)) layer->maskOwner_->dirty_ = true;
        if (!layer->hasAnimations()) {
            layer->presentedValid_ = false;
            layer->dirty_ = true;
            it = animated_.erase(it);
            continue;
        }
        // A layer that only holds its final values keeps the presentation computed earlier.
        if (layer->hasRunningAnimations() || layer->dirty_ || !layer->presentedValid_) {
            layer->presented_ = layer->presentationAt(time);
            layer->presentedValid_ = true;
        }
        ++it;
    }
    FrameResult result;
    const bool work = !dirty_.empty() || !pendingDamage_.empty() ||
                      std::any_of(animated_.begin(), animated_.end(), [](const Layer* l) { return l->hasRunningAnimations(); }) || !calls.empty();
    result.damage = std::move(pendingDamage_);
    pendingDamage_.clear();
    if (work) walk(*root_, Affine{}, 1, false, result.damage);
    // Must stay before the callbacks: layers they mark dirty belong to the next frame and would be
    // lost if the set were cleared afterwards.
    dirty_.clear();
    // Masks are not walked: their changes mark their owners.
    for (auto& c : calls) c();
    runPendingAnimationCallbacks();
    // Many small areas become their bounding box.
    if (result.damage.size() > 64) {
        Rect all;
        for (const Rect& r : result.damage) all = all.united(r);
        result.damage = {all};
    }
    result.needsAnotherFrame = needsFrame();
    // If no further frame is needed, a leftover request is dropped; otherwise requestFrame would
    // return early and the next change would go unannounced.
    frameRequested_ = result.needsAnotherFrame ? frameRequested_ : false;
    return result;
}

}  // namespace platform::ui

// The render side of a layer tree: once per display-link tick the host asks
// for a frame; the tree moves every running animation to the frame's time,
// computes what each layer presents and where it lands, and answers the areas
// that changed, so the host repaints only those. A tree with no change and no
// running animation needs no frame at all: the host then pauses its link and
// is woken through onNeedsFrame by the next change.
//
// Root coordinates are the root layer's superlayer space (y up, points).
// Main thread only.
#pragma once

#include "platform/ui/Layer.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_set>
#include <vector>

namespace platform::ui {

struct FrameResult {
    std::vector<Rect> damage;  // root coordinates, whole points, may overlap
    bool needsAnotherFrame = false;
};

class LayerTree {
public:
    explicit LayerTree(std::shared_ptr<Layer> root);
    ~LayerTree();
    LayerTree(const LayerTree&) = delete;
    LayerTree& operator=(const LayerTree&) = delete;

    Layer& root() const { return *root_; }

    // Called once after the first change since the last frame (the host wakes its link).
    std::function<void()> onNeedsFrame;
    bool needsFrame() const;
    // Asks for a frame though no layer changed (a view waits for its layout).
    void setNeedsFrame() { requestFrame(); }
    FrameResult prepareFrame(double time);

    struct Stats {
        std::uint64_t frames = 0;
        std::uint64_t layersWalked = 0;
        std::uint64_t layersChanged = 0;
    };
    const Stats& stats() const { return stats_; }

    // The area a layer's own content covers in its bounds space (background,
    // border, path with its stroke, shadow).
    static Rect contentRect(const LayerState& s);

private:
    friend class Layer;
    void noteDirty(Layer* layer);
    void noteAnimated(Layer* layer);
    void forget(Layer* layer);
    void detaching(Layer* layer);
    void requestFrame();
    void walk(Layer& layer, const Affine& parentWorld, double parentOpacity, bool parentHidden, std::vector<Rect>& damage);
    static void wakeAll();

    std::shared_ptr<Layer> root_;
    std::unordered_set<Layer*> dirty_;
    std::unordered_set<Layer*> animated_;
    std::vector<Rect> pendingDamage_;
    bool frameRequested_ = false;
    Stats stats_;
};

// Runs the stop callbacks of animations that ended outside a frame (removed or
// replaced) and the transaction completions that are due.
void runPendingAnimationCallbacks();

}  // namespace platform::ui

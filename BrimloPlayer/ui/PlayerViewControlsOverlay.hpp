// The on-screen controls as the overlay a window surface blends over its
// pictures, taken from the controls host's cache of device pixels.
//
// An overlay handed to the window target is read by the GPU's thread without
// a lock, so it is never written while anyone holds it. Once the last holder
// lets go, its buffer comes back here and is reused: brought up to date by
// copying only what was redrawn in the cache since it was last filled. A
// controls frame that redraws a thin band of the bar (the playhead, a time
// label, the pointer's card) then copies that band, not the whole controls
// area, and allocates nothing.
//
// Main thread only; overlays may be released on any thread.
#pragma once

#include "platform/GpuWindowTarget.hpp"

#include <QImage>
#include <QRect>
#include <QRegion>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

class PlayerViewControlsOverlay {
public:
    using Overlay = platform::gpu::WindowTarget::Overlay;

    PlayerViewControlsOverlay();
    ~PlayerViewControlsOverlay();
    PlayerViewControlsOverlay(const PlayerViewControlsOverlay&) = delete;
    PlayerViewControlsOverlay& operator=(const PlayerViewControlsOverlay&) = delete;

    // The cache was redrawn in `region` (cache pixels). Every redraw is told,
    // including those outside the area shown: a reused buffer catches up on
    // all of them, rectangle by rectangle (the pointer's card at one end of
    // the bar and a time label at the other are two small copies, not the
    // band between them).
    void noteRedrawn(const QRegion& region);
    // An overlay holding the cache's pixels in `area` (cache pixels, inside
    // the cache), placed at the area's corner; its `changed` is left for the
    // caller. Null for an empty area or a null cache.
    std::shared_ptr<Overlay> take(const QImage& cache, const QRect& area);

    // Hands `handOver` the overlays that show the cache in `area` after a
    // redraw of `redrawn` (cache pixels, noted already): one for each box
    // the redrawn part within the area falls into (changedBoxes), in turn,
    // each a whole, up-to-date overlay whose `changed` names its box. The
    // window target keeps a few changed boxes apart across its calls, so the
    // GPU takes up, and draws again, the boxes rather than their bounding box
    // (the pointer's card at one end of the bar, a time label at the other).
    // Every overlay handed over holds every pixel, so whichever of them the
    // GPU's thread takes, and whenever, it draws what the cache shows. The
    // one handed over last replaces the others where they are kept, so their
    // buffers come back for the next one. One overlay whose `changed` is
    // empty when nothing within the area was redrawn; none for an empty area.
    void handOver(const QImage& cache, const QRect& area, const QRegion& redrawn,
                  const std::function<void(std::shared_ptr<Overlay>)>& hand);

    // At most `maxBoxes` rectangles that cover `region` and do not overlap:
    // its rectangles, merged pair by pair (overlapping ones first, else the
    // pair whose bounding box adds the least area) while there are too many
    // or a merge adds less than kMergeSlackPixels (a box of its own is worth
    // a separate upload and redraw only when it saves more than that).
    static std::vector<QRect> changedBoxes(const QRegion& region, int maxBoxes);
    static constexpr int kMaxChangedBoxes = 4;
    static constexpr std::int64_t kMergeSlackPixels = 4096;

    // Pixels copied out of the cache so far.
    std::uint64_t pixelsCopied() const { return pixelsCopied_; }

private:
    struct Pool;
    std::shared_ptr<Pool> pool_;
    std::uint64_t redraws_ = 0;  // redraws noted so far
    // The latest redraws: (count after it, rectangle); older ones are
    // forgotten, and a buffer filled before them is copied whole.
    std::deque<std::pair<std::uint64_t, QRegion>> recent_;
    std::uint64_t pixelsCopied_ = 0;
};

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
#include <memory>
#include <utility>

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

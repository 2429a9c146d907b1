#include "ui/PlayerViewControlsOverlay.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <vector>

namespace {
// Redraws remembered: a buffer comes back after two or three controls frames
// (the window target and the GPU's thread each hold one for a frame or so).
constexpr std::size_t kRecentRedraws = 32;
// Buffers kept for reuse; more come back only when many were out at once.
constexpr std::size_t kSpares = 4;
}  // namespace

struct PlayerViewControlsOverlay::Pool {
    struct Spare {
        std::unique_ptr<Overlay> overlay;
        std::uint64_t filledAt = 0;  // the redraw count its pixels reflect
    };
    std::mutex mutex;
    std::vector<Spare> spares;  // guarded by mutex
};

PlayerViewControlsOverlay::PlayerViewControlsOverlay() : pool_(std::make_shared<Pool>()) {}

PlayerViewControlsOverlay::~PlayerViewControlsOverlay() = default;

void PlayerViewControlsOverlay::noteRedrawn(const QRegion& region) {
    if (region.isEmpty()) return;
    ++redraws_;
    recent_.emplace_back(redraws_, region);
    while (recent_.size() > kRecentRedraws) recent_.pop_front();
}

std::shared_ptr<PlayerViewControlsOverlay::Overlay> PlayerViewControlsOverlay::take(const QImage& cache, const QRect& area) {
    const QRect px = area & QRect(QPoint(0, 0), cache.size());
    if (cache.isNull() || px.isEmpty() || cache.depth() != 32) return nullptr;
    Pool::Spare spare;
    {
        std::lock_guard lock(pool_->mutex);
        // The one filled last at the same place and size has the least to catch up on.
        auto best = pool_->spares.end();
        for (auto it = pool_->spares.begin(); it != pool_->spares.end(); ++it) {
            const Overlay& o = *it->overlay;
            const bool same = o.x == px.x() && o.y == px.y() && o.width == px.width() && o.height == px.height();
            if (!same) continue;
            if (best == pool_->spares.end() || it->filledAt > best->filledAt) best = it;
        }
        if (best == pool_->spares.end() && !pool_->spares.empty()) best = pool_->spares.begin();
        if (best != pool_->spares.end()) {
            spare = std::move(*best);
            pool_->spares.erase(best);
        }
    }
    // What to copy: everything for a new buffer or one of another shape, or
    // one filled before the redraws remembered; else the redraws since.
    QRegion stale(px);
    if (spare.overlay) {
        const Overlay& o = *spare.overlay;
        const bool same = o.x == px.x() && o.y == px.y() && o.width == px.width() && o.height == px.height();
        const bool remembered = spare.filledAt == redraws_ || (!recent_.empty() && recent_.front().first <= spare.filledAt + 1);
        if (same && remembered) {
            stale = QRegion();
            for (const auto& [count, region] : recent_)
                if (count > spare.filledAt) stale += region & px;
        }
    } else {
        spare.overlay = std::make_unique<Overlay>();
    }
    Overlay& overlay = *spare.overlay;
    overlay.x = px.x();
    overlay.y = px.y();
    overlay.width = px.width();
    overlay.height = px.height();
    overlay.changed.reset();
    const std::size_t count = static_cast<std::size_t>(px.width()) * static_cast<std::size_t>(px.height());
    if (stale == QRegion(px)) {
        // Copied whole: appended row by row, so no pixel is zero-filled
        // first (a buffer of another shape, or a new one, as the hover card
        // appears or moves the area).
        overlay.pixels.clear();
        overlay.pixels.reserve(count);
        for (int row = px.top(); row <= px.bottom(); ++row) {
            const auto* src = reinterpret_cast<const std::uint32_t*>(cache.constScanLine(row)) + px.x();
            overlay.pixels.insert(overlay.pixels.end(), src, src + px.width());
        }
        pixelsCopied_ += count;
        stale = QRegion();
    }
    overlay.pixels.resize(count);
    // The region's rectangles do not overlap: no pixel is copied twice.
    for (const QRect& r : stale) {
        for (int row = r.top(); row <= r.bottom(); ++row) {
            const auto* src = reinterpret_cast<const std::uint32_t*>(cache.constScanLine(row)) + r.x();
            auto dst = overlay.pixels.begin() + static_cast<std::ptrdiff_t>(row - px.y()) * px.width() + (r.x() - px.x());
            std::copy(src, src + r.width(), dst);
        }
        pixelsCopied_ += static_cast<std::uint64_t>(r.width()) * static_cast<std::uint64_t>(r.height());
    }
    // Back to the pool when the last holder lets go (on whichever thread).
    const std::uint64_t filledAt = redraws_;
    return std::shared_ptr<Overlay>(spare.overlay.release(), [pool = pool_, filledAt](Overlay* done) {
        std::unique_ptr<Overlay> owned(done);
        std::lock_guard lock(pool->mutex);
        if (pool->spares.size() < kSpares) pool->spares.push_back({std::move(owned), filledAt});
    });
}

std::vector<QRect> PlayerViewControlsOverlay::changedBoxes(const QRegion& region, int maxBoxes) {
    std::vector<QRect> boxes;
    if (region.isEmpty()) return boxes;
    // A region of many pieces (text drawn glyph by glyph) is one box.
    constexpr int kMaxPieces = 64;
    if (region.rectCount() > kMaxPieces || maxBoxes <= 1) return {region.boundingRect()};
    boxes.assign(region.begin(), region.end());
    const auto area = [](const QRect& r) { return static_cast<std::int64_t>(r.width()) * r.height(); };
    while (boxes.size() > 1) {
        // Boxes that overlap merge first (a merged box may reach over
        // another); else the pair whose bounding box adds the least (the
        // pieces of one rectangle that a region cut into bands add nothing).
        std::size_t bi = 0, bj = 1;
        std::int64_t best = std::numeric_limits<std::int64_t>::max();
        bool overlapping = false;
        for (std::size_t i = 0; i < boxes.size() && !overlapping; ++i) {
            for (std::size_t j = i + 1; j < boxes.size(); ++j) {
                if (boxes[i].intersects(boxes[j])) {
                    bi = i;
                    bj = j;
                    overlapping = true;
                    break;
                }
                const std::int64_t added = area(boxes[i] | boxes[j]) - area(boxes[i]) - area(boxes[j]);
                if (added < best) {
                    best = added;
                    bi = i;
                    bj = j;
                }
            }
        }
        if (!overlapping && boxes.size() <= static_cast<std::size_t>(maxBoxes) && best >= kMergeSlackPixels) break;
        boxes[bi] |= boxes[bj];
        boxes.erase(boxes.begin() + static_cast<std::ptrdiff_t>(bj));
    }
    return boxes;
}

void PlayerViewControlsOverlay::handOver(const QImage& cache, const QRect& area, const QRegion& redrawn,
                                         const std::function<void(std::shared_ptr<Overlay>)>& hand) {
    const QRect px = area & QRect(QPoint(0, 0), cache.size());
    std::vector<QRect> boxes = changedBoxes(redrawn & px, kMaxChangedBoxes);
    if (boxes.empty()) boxes.push_back(QRect());  // nothing within the area changed
    for (const QRect& box : boxes) {
        std::shared_ptr<Overlay> overlay = take(cache, px);
        if (!overlay) return;
        if (box.isEmpty())
            overlay->changed = Overlay::Changed{};
        else
            overlay->changed = Overlay::Changed{box.x() - px.x(), box.y() - px.y(), box.width(), box.height()};
        hand(std::move(overlay));
    }
}

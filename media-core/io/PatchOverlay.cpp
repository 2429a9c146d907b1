/*
 * Flattens a list of overlapping patches into disjoint spans once, so that a read copies each
 * visible byte a single time. The build functions turn away empty lists and pass the rest to the
 * constructor, which sweeps the patch edges and then packs the shown bytes into one buffer; lay
 * finds its spans by binary search. layPatches works straight from a list instead, and
 * patchesFitSource checks how far a list reaches past the stored bytes.
 */
#include "io/PatchOverlay.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace qxresil {

PatchOverlay::PatchOverlay(SharedPatchList patches) : patches_(std::move(patches)) {
    // A sweep over every patch edge in offset order: between two edges the
    // patch that shows is the one installed last among those covering the
    // stretch, the top of a heap ordered by install position (patches that
    // ended are dropped from its top as the sweep passes them). Vectors only,
    // no node per patch: building for a long list stays cheap.
    const PatchList& list = *patches_;
    std::vector<std::uint32_t> order;
    std::vector<std::int64_t> edges;
    order.reserve(list.size());
    edges.reserve(list.size() * 2);
    for (std::uint32_t i = 0; i < list.size(); ++i) {
        const Patch& p = list[i];
        // An empty patch would add an edge but cover nothing, so it is left out of the index like
        // an unusable one; both stay in the list itself.
        if (!p.usable() || p.bytes.empty()) continue;
        order.push_back(i);
        edges.push_back(p.offset);
        edges.push_back(p.end());
        furthestEnd_ = std::max(furthestEnd_, p.end());
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t x, std::uint32_t y) { return list[x].offset < list[y].offset; });
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());

    std::vector<std::uint32_t> heap;  // max-heap of install positions
    std::size_t next = 0;
    std::size_t visible = 0;
    // With patch 0 on [0, 10) and patch 1 on [4, 6) the edges are 0, 4, 6, 10, and the spans come
    // out as [0, 4) for patch 0, [4, 6) for patch 1 and [6, 10) for patch 0 again.
    for (std::size_t k = 0; k + 1 < edges.size(); ++k) {
        const std::int64_t a = edges[k], b = edges[k + 1];
        while (next < order.size() && list[order[next]].offset <= a) {
            heap.push_back(order[next++]);
            std::push_heap(heap.begin(), heap.end());
        }
        // Only the top needs checking: an ended patch further down cannot show until it surfaces,
        // and it is dropped then.
        while (!heap.empty() && list[heap.front()].end() <= a) {
            std::pop_heap(heap.begin(), heap.end());
            heap.pop_back();
        }
        if (heap.empty()) continue;
        const std::uint32_t top = heap.front();
        // The edges of a hidden patch must not split the one above it: patch 0 on [2, 4) under
        // patch 1 on [0, 10) still leaves one span.
        if (!spans_.empty() && spans_.back().patch == top && spans_.back().end == a)
            spans_.back().end = b;
        else
            spans_.push_back(Span{a, b, 0, top});
        visible += static_cast<std::size_t>(b - a);
    }
    bytes_.reserve(visible);
    for (Span& span : spans_) {
        const Patch& p = list[span.patch];
        span.bytes = bytes_.size();
        const auto* from = p.bytes.data() + (span.start - p.offset);
        bytes_.insert(bytes_.end(), from, from + (span.end - span.start));
    }
}

std::shared_ptr<const PatchOverlay> PatchOverlay::build(SharedPatchList patches) {
    if (!patches || patches->empty()) return nullptr;
    // The index refers to patches by 32-bit position.
    if (patches->size() > std::numeric_limits<std::uint32_t>::max()) return nullptr;
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<const PatchOverlay>(new PatchOverlay(std::move(patches)));
}

std::shared_ptr<const PatchOverlay> PatchOverlay::build(PatchList patches) {
    if (patches.empty()) return nullptr;
    return build(std::make_shared<const PatchList>(std::move(patches)));
}

void PatchOverlay::lay(std::int64_t offset, std::uint8_t* buffer, std::int64_t length) const {
    if (length <= 0 || offset < 0 || spans_.empty()) return;
    const std::int64_t end = offset > std::numeric_limits<std::int64_t>::max() - length
                                 ? std::numeric_limits<std::int64_t>::max()
                                 : offset + length;
    // The first span that ends after the read starts.
    auto it = std::upper_bound(spans_.begin(), spans_.end(), offset,
                               [](std::int64_t at, const Span& s) { return at < s.end; });
    // Disjoint spans sorted by start are sorted by end too, which the binary search above needs.
    for (; it != spans_.end() && it->start < end; ++it) {
        const std::int64_t from = std::max(offset, it->start);
        const std::int64_t to = std::min(end, it->end);
        std::memcpy(buffer + (from - offset), bytes_.data() + it->bytes + (from - it->start),
                    static_cast<size_t>(to - from));
    }
}

bool patchesFitSource(const PatchList& patches, std::int64_t physicalSize, bool appends) {
    const std::int64_t allowance = appends ? kMaxAppendedBytes : kMaxPatchOverhangBytes;
    // A negative size counts as 0 and the sum saturates. For 100 stored bytes without appends the
    // limit is 65636, and a patch ending exactly there still fits.
    const std::int64_t limit = physicalSize > std::numeric_limits<std::int64_t>::max() - allowance
                                   ? std::numeric_limits<std::int64_t>::max()
                                   : std::max<std::int64_t>(physicalSize, 0) + allowance;
    for (const Patch& p : patches)
        if (p.usable() && p.end() > limit) return false;
    return true;
}

}  // namespace qxresil

namespace qx {

void layPatches(const qxresil::PatchList& patches, std::int64_t offset, std::uint8_t* buffer, std::int64_t length) {
    if (length <= 0 || offset < 0) return;
    const std::int64_t end = offset + length;
    for (const auto& p : patches) {
        if (!p.usable() || p.bytes.empty()) continue;
        const std::int64_t from = std::max(offset, p.offset);
        const std::int64_t to = std::min(end, p.end());
        // Without this, a patch outside the read would give a negative size, which the cast turns
        // into a huge one.
        if (from >= to) continue;
        std::memcpy(buffer + (from - offset), p.bytes.data() + (from - p.offset), static_cast<size_t>(to - from));
    }
}

}  // namespace qx

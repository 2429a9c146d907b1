#include "io/PatchOverlay.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>

namespace qxresil {

namespace {

struct Piece {
    std::int64_t end;
    std::uint32_t patch;
};

}  // namespace

PatchOverlay::PatchOverlay(SharedPatchList patches) : patches_(std::move(patches)) {
    // Lay the patches in order over a map of disjoint pieces: each new patch
    // cuts away what it covers of earlier pieces, so what remains is what a
    // read shows.
    std::map<std::int64_t, Piece> pieces;
    const PatchList& list = *patches_;
    for (std::uint32_t i = 0; i < list.size(); ++i) {
        const Patch& p = list[i];
        if (!p.usable() || p.bytes.empty()) continue;
        const std::int64_t a = p.offset, b = p.end();
        furthestEnd_ = std::max(furthestEnd_, b);
        auto it = pieces.lower_bound(a);
        if (it != pieces.begin()) {
            auto prev = std::prev(it);
            if (prev->second.end > a) {
                // A piece that starts before the new patch: keep its head, and
                // its tail when it reaches past the new patch.
                const Piece old = prev->second;
                prev->second.end = a;
                if (old.end > b) pieces.emplace(b, Piece{old.end, old.patch});
            }
        }
        it = pieces.lower_bound(a);
        while (it != pieces.end() && it->first < b) {
            if (it->second.end > b) {
                const Piece tail{it->second.end, it->second.patch};
                it = pieces.erase(it);
                pieces.emplace_hint(it, b, tail);
                break;
            }
            it = pieces.erase(it);
        }
        pieces.emplace(a, Piece{b, i});
    }
    spans_.reserve(pieces.size());
    for (const auto& [start, piece] : pieces) spans_.push_back(Span{start, piece.end, piece.patch});
}

std::shared_ptr<const PatchOverlay> PatchOverlay::build(SharedPatchList patches) {
    if (!patches || patches->empty()) return nullptr;
    // The index refers to patches by 32-bit position.
    if (patches->size() > std::numeric_limits<std::uint32_t>::max()) return nullptr;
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
    const PatchList& list = *patches_;
    for (; it != spans_.end() && it->start < end; ++it) {
        const Patch& p = list[it->patch];
        const std::int64_t from = std::max(offset, it->start);
        const std::int64_t to = std::min(end, it->end);
        std::memcpy(buffer + (from - offset), p.bytes.data() + (from - p.offset), static_cast<size_t>(to - from));
    }
}

bool patchesFitSource(const PatchList& patches, std::int64_t physicalSize, bool appends) {
    const std::int64_t allowance = appends ? kMaxAppendedBytes : kMaxPatchOverhangBytes;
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
        if (from >= to) continue;
        std::memcpy(buffer + (from - offset), p.bytes.data() + (from - p.offset), static_cast<size_t>(to - from));
    }
}

std::int64_t furthestPatchEnd(const qxresil::PatchList& patches, std::int64_t floor) {
    std::int64_t end = floor;
    for (const auto& p : patches)
        if (p.usable()) end = std::max(end, p.end());
    return end;
}

}  // namespace qx

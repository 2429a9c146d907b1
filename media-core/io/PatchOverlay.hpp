// qxresil::PatchOverlay: the repair patches of an open source, laid over its
// reads. An immutable value shared by the local I/O and every reader that
// copied it: installing patches builds a new overlay and swaps the pointer.
//
// The list keeps install order (the patch installed last wins where two
// overlap). Beside it the overlay keeps an interval index: the disjoint spans
// that each patch still shows after every later patch was laid over it, sorted
// by offset, with the bytes they show, so a read finds its patches by binary
// search instead of scanning the whole list; building it costs O(n log n) and
// one copy of the visible bytes once per install.
//
// Threads: any; nothing changes after build.
#pragma once

#include "io/Patch.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace qxresil {

class PatchOverlay {
public:
    // Null for an absent or empty list.
    static std::shared_ptr<const PatchOverlay> build(SharedPatchList patches);
    static std::shared_ptr<const PatchOverlay> build(PatchList patches);

    const PatchList& patches() const { return *patches_; }
    const SharedPatchList& list() const { return patches_; }
    std::size_t size() const { return patches_->size(); }

    // Lays every patch byte inside [offset, offset + length) over `buffer`,
    // exactly as laying the list in order would.
    void lay(std::int64_t offset, std::uint8_t* buffer, std::int64_t length) const;
    // The end of the furthest usable patch, or `floor` when that is larger.
    std::int64_t furthestEnd(std::int64_t floor) const { return std::max(floor, furthestEnd_); }

private:
    struct Span {
        std::int64_t start = 0;
        std::int64_t end = 0;
        std::size_t bytes = 0;     // where its bytes start in bytes_
        std::uint32_t patch = 0;   // the patch it shows (install position)
    };
    explicit PatchOverlay(SharedPatchList patches);

    SharedPatchList patches_;
    std::vector<Span> spans_;  // disjoint, sorted by start
    // The bytes each span shows, in span order: a read copies from one
    // buffer walked forward instead of from every patch's own allocation.
    std::vector<std::uint8_t> bytes_;
    std::int64_t furthestEnd_ = 0;
};

using SharedPatchOverlay = std::shared_ptr<const PatchOverlay>;

// How far past the physical end a patch of a plan that does not declare that
// it appends may reach: a repair that only corrects stored bytes has no reason
// to show more than a short tail (the rest of a cut-off frame or box header).
inline constexpr std::int64_t kMaxPatchOverhangBytes = 64 * 1024;
// The most a plan that declares it appends may add past the physical end (a
// rebuilt index of a long film stays far below this).
inline constexpr std::int64_t kMaxAppendedBytes = 256LL << 20;

// Whether every usable patch ends within the allowance past `physicalSize`.
bool patchesFitSource(const PatchList& patches, std::int64_t physicalSize, bool appends);

}  // namespace qxresil

namespace qx {

// Copies every usable patch of `patches` that overlaps [offset, offset + length)
// over `buffer`, in list order, so a later patch wins where two overlap. Scans
// the list: for small lists read once; live sources use qxresil::PatchOverlay.
void layPatches(const qxresil::PatchList& patches, std::int64_t offset, std::uint8_t* buffer, std::int64_t length);

}  // namespace qx

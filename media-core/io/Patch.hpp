// qxresil::Patch: bytes shown at a file offset instead of the stored ones.
// Patches are laid over every read of the source and never written back.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace qxresil {

struct Patch {
    std::int64_t offset = 0;
    std::vector<std::uint8_t> bytes;

    std::int64_t length() const { return static_cast<std::int64_t>(bytes.size()); }
    // A patch with a negative offset, or whose end does not fit in 64 bits,
    // shows nothing: it is kept in lists but never laid over a read.
    bool usable() const {
        return offset >= 0 && length() <= std::numeric_limits<std::int64_t>::max() - offset;
    }
    std::int64_t end() const { return offset + length(); }

    // Same offset, length and bytes.
    friend bool operator==(const Patch&, const Patch&) = default;
};

using PatchList = std::vector<Patch>;
// Installed patch lists are immutable once shared: an installation builds a new
// list and swaps the pointer, so readers holding the old one stay consistent.
using SharedPatchList = std::shared_ptr<const PatchList>;

}  // namespace qxresil

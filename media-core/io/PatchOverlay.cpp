#include "io/PatchOverlay.hpp"

#include <algorithm>
#include <cstring>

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

/*
 * Wraps a reader so that the bytes of each successful read have the overlay copied over them; the
 * list overloads build the overlay first and then take the same path.
 */
#include "io/PatchedReader.hpp"

namespace qxresil {

qx::PositionalReader patchedReader(qx::PositionalReader reader, SharedPatchOverlay overlay) {
    if (!overlay) return reader;
    // The closure shares ownership of the overlay, so copies of the reader use one index and keep
    // it alive.
    return [reader = std::move(reader), overlay = std::move(overlay)](std::int64_t offset, std::uint8_t* buffer,
                                                                      std::uint64_t length) -> std::int64_t {
        const std::int64_t r = reader(offset, buffer, length);
        if (r > 0) overlay->lay(offset, buffer, r);
        return r;
    };
}

qx::PositionalReader patchedReader(qx::PositionalReader reader, SharedPatchList patches) {
    return patchedReader(std::move(reader), PatchOverlay::build(std::move(patches)));
}

qx::PositionalReader patchedReader(qx::PositionalReader reader, const PatchList& patches) {
    return patchedReader(std::move(reader), PatchOverlay::build(PatchList(patches)));
}

}  // namespace qxresil

#include "io/PatchedReader.hpp"

#include "io/PatchOverlay.hpp"

namespace qxresil {

qx::PositionalReader patchedReader(qx::PositionalReader reader, SharedPatchList patches) {
    if (!patches || patches->empty()) return reader;
    return [reader = std::move(reader), patches = std::move(patches)](std::int64_t offset, std::uint8_t* buffer,
                                                                      std::uint64_t length) -> std::int64_t {
        const std::int64_t r = reader(offset, buffer, length);
        if (r > 0) qx::layPatches(*patches, offset, buffer, r);
        return r;
    };
}

}  // namespace qxresil

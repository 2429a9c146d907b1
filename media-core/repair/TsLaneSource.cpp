/*
 * Serves a byte range straight from the memory window when it lies wholly inside, and otherwise
 * reads it into a buffer.
 */
#include "repair/TsLaneSource.hpp"

#include "io/ReadUpTo.hpp"

namespace qxresil {

std::int64_t TsLaneSource::fetch(std::int64_t offset, std::int64_t length, const std::uint8_t** data) {
    if (offset < 0 || length <= 0 || !data) return 0;
    if (window && offset >= windowStart && length <= windowLength && offset - windowStart <= windowLength - length) {
        *data = window + (offset - windowStart);
        return length;
    }
    if (!reader) return 0;
    std::vector<std::uint8_t>& buffer = scratch ? *scratch : ownScratch_;
    // The buffer is reused, so the next read through it overwrites or moves the bytes handed out
    // before.
    buffer.resize(static_cast<std::size_t>(length));
    const std::size_t got = readUpTo(reader, offset, buffer.data(), buffer.size());
    *data = buffer.data();
    return static_cast<std::int64_t>(got);
}

}  // namespace qxresil

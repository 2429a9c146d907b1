// A positional reader over bytes held in memory, as the container parsers read
// a file: short reads at the end, 0 past it, -EINVAL for a negative offset.
// The bytes must outlive the reader. `reads`, when given, counts the calls, for
// tests that check how much a parser reads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace brimlo::testing {

inline std::function<std::int64_t(std::int64_t, std::uint8_t*, std::uint64_t)> readerOver(
    const std::vector<std::uint8_t>& bytes, std::int64_t* reads = nullptr) {
    return [&bytes, reads](std::int64_t offset, std::uint8_t* buffer, std::uint64_t length) -> std::int64_t {
        if (reads) ++*reads;
        if (offset < 0) return -22;
        if (static_cast<std::uint64_t>(offset) >= bytes.size()) return 0;
        const std::uint64_t n = std::min<std::uint64_t>(length, bytes.size() - static_cast<std::uint64_t>(offset));
        std::memcpy(buffer, bytes.data() + offset, n);
        return static_cast<std::int64_t>(n);
    };
}

}  // namespace brimlo::testing

// A positional reader over bytes in memory, answering as the engine's file
// readers do: the bytes placed, 0 at or past the end, AVERROR(EINVAL) for a
// negative offset. The bytes must outlive the reader.
#pragma once

#include "io/PositionalReader.hpp"

extern "C" {
#include <libavutil/error.h>
}

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace brimlo::fuzz {

inline qx::PositionalReader bufferReader(const std::uint8_t* data, std::size_t size) {
    return [data, size](std::int64_t offset, std::uint8_t* buffer, std::uint64_t length) -> std::int64_t {
        if (offset < 0 || !buffer) return AVERROR(EINVAL);
        if (static_cast<std::uint64_t>(offset) >= size) return 0;
        const std::uint64_t n = std::min<std::uint64_t>(length, size - static_cast<std::uint64_t>(offset));
        if (n) std::memcpy(buffer, data + offset, n);
        return static_cast<std::int64_t>(n);
    };
}

// Reads little parameters off the front of an input; past the end every
// value is zero.
class InputCursor {
public:
    InputCursor(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint32_t be32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
        return v;
    }
    const std::uint8_t* rest() const { return data_ + std::min(pos_, size_); }
    std::size_t restSize() const { return size_ - std::min(pos_, size_); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

}  // namespace brimlo::fuzz

// qxresil::readUpTo: the bytes at an offset through a positional reader,
// asking again after short reads until the length is filled, the file ends or
// the reader fails. Returns the count placed (short at the end or on an error).
#pragma once

#include "io/PositionalReader.hpp"

#include <cstddef>
#include <cstdint>

namespace qxresil {

inline std::size_t readUpTo(const qx::PositionalReader& reader, std::int64_t offset, std::uint8_t* buffer,
                            std::size_t length) {
    if (!reader || offset < 0) return 0;
    std::size_t done = 0;
    while (done < length) {
        const std::int64_t n = reader(offset + static_cast<std::int64_t>(done), buffer + done, length - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

}  // namespace qxresil

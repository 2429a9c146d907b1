// qxresil::moovIsComplete: whether a usable movie box starts at an offset: a
// "moov" header that ends inside the range and whose children parse and fill
// it exactly, among them "mvhd" and "trak".
//
// Pure function of the reader; any thread. Reads the box headers only.
#pragma once

#include "io/Mp4BoxParser.hpp"
#include "io/PositionalReader.hpp"

#include <cstdint>

namespace qxresil {

// end (optional) receives the movie box's end offset on success.
bool moovIsComplete(const qx::PositionalReader& reader, std::int64_t offset, std::int64_t rangeEnd,
                    const AbortTest* abort, std::int64_t* end = nullptr);

}  // namespace qxresil

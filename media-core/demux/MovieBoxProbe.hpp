// Whether the top-level boxes of an ISO base media file hold a complete movie
// box: the question of the index wait for a file whose index is written last.
// Reads 16 bytes per box, at most 4095 boxes besides the movie box.
#pragma once

#include "io/PositionalReader.hpp"

#include <cstdint>

namespace qx {

// True when a top-level 'moov' ends inside the file and its first child has a
// printable type; false at the first malformed header, a short read, or once
// the walk leaves the file.
bool qxHasCompleteMovieBox(const PositionalReader& reader, std::int64_t size);

}  // namespace qx

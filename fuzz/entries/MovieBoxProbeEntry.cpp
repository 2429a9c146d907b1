// The index wait's movie-box probe over the input as a whole file, and over
// each of its shorter heads a download would have had first.
#include "FuzzEntries.hpp"

#include "BufferReader.hpp"
#include "FuzzCheck.hpp"
#include "demux/MovieBoxProbe.hpp"

namespace brimlo::fuzz {

void movieBoxProbe(const std::uint8_t* data, std::size_t size) {
    if (size > kParserMaxInputBytes) return;
    const qx::PositionalReader reader = bufferReader(data, size);
    const bool whole = qx::qxHasCompleteMovieBox(reader, static_cast<std::int64_t>(size));
    // A movie box complete in a head of the file is complete in the whole
    // file too: both walks pass the same boxes up to it.
    for (std::size_t head = size / 2; head > 0; head /= 2)
        BRIMLO_FUZZ_CHECK(whole || !qx::qxHasCompleteMovieBox(bufferReader(data, head), static_cast<std::int64_t>(head)));
}

}  // namespace brimlo::fuzz

/*
 * Walks the top-level boxes from offset 0, stepping by each declared size until a movie box turns
 * up, and reads headers only, never payloads. A box that does not fit in the given size ends the
 * walk with false, so a caller can ask again once the file has grown.
 */
#include "demux/MovieBoxProbe.hpp"
#include "platform/ByteOrder.hpp"

#include <cstring>

namespace qx {

namespace {

constexpr int kMaxOtherBoxes = 4095;

bool printableType(const std::uint8_t* t) {
    for (int i = 0; i < 4; ++i)
        if (t[i] < 0x20 || t[i] > 0x7E) return false;
    return true;
}

}  // namespace

bool qxHasCompleteMovieBox(const PositionalReader& reader, std::int64_t size) {
    std::int64_t pos = 0;
    std::uint8_t h[16];
    for (int others = 0; others < kMaxOtherBoxes && size - pos >= 8; ++others) {
        const std::int64_t n = reader(pos, h, sizeof h);
        // Eight bytes are enough for a 32-bit header, so a small last box may give a short read.
        if (n < 8 || !printableType(h + 4)) return false;
        std::uint64_t boxSize = platform::readBe32(h);
        std::int64_t header = 8;
        // Size 1 announces a 64-bit size after the type; size 0 means the box runs to the end of
        // the file.
        if (boxSize == 1) {
            if (n < 16) return false;
            boxSize = platform::readBe64(h + 8);
            header = 16;
        } else if (boxSize == 0) {
            boxSize = static_cast<std::uint64_t>(size - pos);
        }
        // The lower bound guarantees that pos advances. Comparing with the bytes left avoids
        // overflow in pos plus boxSize: at pos 40 of 100, a size of 60 passes and 61 fails.
        if (boxSize < static_cast<std::uint64_t>(header) || boxSize > static_cast<std::uint64_t>(size - pos)) {
            // A box that leaves the file: only a movie box could still be
            // complete later, and it is not now.
            return false;
        }
        if (std::memcmp(h + 4, "moov", 4) == 0) {
            std::uint8_t child[8];
            return reader(pos + header, child, sizeof child) == 8 && printableType(child + 4);
        }
        pos += static_cast<std::int64_t>(boxSize);
    }
    return false;
}

}  // namespace qx

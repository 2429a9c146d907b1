/*
 * Decodes a box header found at a file offset and, by hopping from one header to the next, tells
 * whether a file is a fragmented MP4. Each header costs one positional read of up to 16 bytes, and
 * the probe takes its next offset from the size that was just validated.
 */
#include "io/BoxHeader.hpp"

#include <limits>

namespace qxresil {

namespace {
// The fragment probe looks at no more top-level boxes than this.
constexpr int kFragmentProbeBoxes = 8;
}  // namespace

std::uint64_t readBe64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

std::uint32_t readBe32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

bool boxTypeByteOk(std::uint8_t b) {
    return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == ' ' || b == '-' ||
           b == '_' || b == 0xA9;
}

bool readBoxHeader(const qx::PositionalReader& reader, std::int64_t offset, std::int64_t end, BoxHeader& header) {
    if (offset < 0 || offset > end - 8) return false;
    std::uint8_t b[16] = {};
    const std::int64_t got = reader(offset, b, sizeof b);
    if (got < 8) return false;
    header = BoxHeader{};
    header.offset = offset;
    for (int i = 0; i < 4; ++i) header.type[i] = b[4 + i];
    std::int64_t size = readBe32(b);
    if (size == 1) {
        // With a size field of 1 the real size sits in bytes 8 to 15, so all 16 bytes must have
        // arrived.
        if (got < 16) return false;
        header.headerSize = 16;
        const std::uint64_t large = readBe64(b + 8);
        if (large == 0) {
            header.zeroLargeSize = true;
            size = end - offset;
        } else if (large > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return false;
        } else {
            size = static_cast<std::int64_t>(large);
        }
    } else if (size == 0) {
        header.extendsToEnd = true;
        size = end - offset;
    }
    for (std::uint8_t t : header.type)
        if (!boxTypeByteOk(t)) return false;
    // A size of 2 to 7, or a 64-bit one below 16, could not cover its own header. The second test
    // keeps offset + size representable, which probeFragmentedMp4 needs for its step to the next
    // box; a size past end still passes.
    if (size < header.headerSize || size > std::numeric_limits<std::int64_t>::max() - offset) return false;
    header.size = size;
    return true;
}

bool probeFragmentedMp4(const qx::PositionalReader& reader, std::int64_t size) {
    if (size < 8) return false;
    std::int64_t pos = 0;
    for (int i = 0; i < kFragmentProbeBoxes; ++i) {
        BoxHeader h;
        if (!readBoxHeader(reader, pos, size, h)) return false;
        if (h.is("moof")) return true;
        if (h.is("mdat") || h.extendsToEnd || h.zeroLargeSize) return false;
        pos = h.offset + h.size;
        if (pos > size) return false;
    }
    return false;
}

}  // namespace qxresil

// AV1 Annex B tail: the bytes are a cut temporal unit from its size field to
// the file's end. Whatever the layout, the prefix holds only whole OBUs, each
// in the low-overhead form, and never more than the input.
#include "FuzzEntries.hpp"

#include "FuzzCheck.hpp"
#include "io/AnnexBTail.hpp"

namespace brimlo::fuzz {

void annexBTail(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 20) return;
    const qx::AnnexBTailPrefix prefix = qx::parseAnnexBTail(data, size);
    BRIMLO_FUZZ_CHECK(prefix.obuCount <= qx::kAnnexBTailMaxObus);
    BRIMLO_FUZZ_CHECK(prefix.obus.empty() || prefix.unitSize > 0);
    // Each OBU gains at most its size field (one LEB128 of a 32-bit value).
    BRIMLO_FUZZ_CHECK(prefix.obus.size() <= size + 5u * static_cast<std::size_t>(prefix.obuCount));
    // The output walks as low-overhead OBUs that end exactly at its end.
    std::size_t pos = 0;
    int count = 0;
    while (pos < prefix.obus.size()) {
        const std::uint8_t header = prefix.obus[pos];
        BRIMLO_FUZZ_CHECK((header & 0x80) == 0 && (header & 0x02) != 0);
        pos += (header & 0x04) ? 2 : 1;
        BRIMLO_FUZZ_CHECK(pos <= prefix.obus.size());
        std::uint32_t obuSize = 0;
        const int n = qx::readAnnexBLeb128(prefix.obus.data() + pos, prefix.obus.size() - pos, obuSize);
        BRIMLO_FUZZ_CHECK(n > 0);
        pos += static_cast<std::size_t>(n);
        BRIMLO_FUZZ_CHECK(obuSize <= prefix.obus.size() - pos);
        pos += obuSize;
        ++count;
    }
    BRIMLO_FUZZ_CHECK(count == prefix.obuCount);
}

}  // namespace brimlo::fuzz

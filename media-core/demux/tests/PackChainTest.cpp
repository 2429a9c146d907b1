// The program-stream pack-chain locator over an MPEG-PS fixture: an intact
// chain gives -1 from any structure to any later one; a PES packet whose
// length field points into the middle of the next packet is found.
#include "demux/PackChain.hpp"

#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

qx::PositionalReader memoryReader(const std::vector<std::uint8_t>& data) {
    return [&data](std::int64_t offset, std::uint8_t* out, std::uint64_t length) -> std::int64_t {
        if (offset < 0) return -22;
        if (offset >= static_cast<std::int64_t>(data.size())) return 0;
        const auto n = std::min<std::uint64_t>(length, data.size() - static_cast<std::size_t>(offset));
        std::memcpy(out, data.data() + offset, n);
        return static_cast<std::int64_t>(n);
    };
}

// Offsets of the structures of a program stream, walked as a demuxer would
// (pack headers, then PES packets by their length fields).
std::vector<std::int64_t> structures(const std::vector<std::uint8_t>& d) {
    std::vector<std::int64_t> out;
    std::size_t p = 0;
    while (p + 14 <= d.size() && d[p] == 0 && d[p + 1] == 0 && d[p + 2] == 1) {
        out.push_back(static_cast<std::int64_t>(p));
        const std::uint8_t id = d[p + 3];
        if (id == 0xB9) p += 4;
        else if (id == 0xBA) p += (d[p + 4] & 0xC4) == 0x44 ? 14 + (d[p + 13] & 7) : 12;
        else p += ((d[p + 4] << 8) | d[p + 5]) + 6;
    }
    return out;
}

TEST(PackChain, AnIntactChainHasNothingToRepair) {
    const auto data = brimlo::testing::readFile(brimlo::testing::fixturePath("mpeg2_mp2.mpg"));
    const auto all = structures(data);
    ASSERT_GT(all.size(), 100u);
    const auto reader = memoryReader(data);
    const auto size = static_cast<std::int64_t>(data.size());
    qx::PackChainScratch scratch;
    // From each structure to the one 40 further on, as the reader would walk
    // from the last examined packet to the next.
    for (std::size_t i = 0; i + 40 < all.size(); i += 37)
        EXPECT_EQ(qx::scanPackChain(reader, all[i], all[i + 40], size, scratch), -1) << all[i];
    // The walk stops after 256 structures without a verdict.
    EXPECT_EQ(qx::scanPackChain(reader, 0, size, size, scratch), -1);
}

TEST(PackChain, APesLengthIntoTheNextPacketIsFound) {
    auto data = brimlo::testing::readFile(brimlo::testing::fixturePath("mpeg2_mp2.mpg"));
    const auto all = structures(data);
    // The first video PES after 64 KiB.
    std::size_t k = 0;
    while (k < all.size() && (all[k] < 65536 || data[static_cast<std::size_t>(all[k]) + 3] != 0xE0)) ++k;
    ASSERT_LT(k + 3, all.size());
    const std::int64_t damaged = all[k];
    data[static_cast<std::size_t>(damaged) + 5] ^= 0x10;  // the length now ends 16 bytes off
    const auto reader = memoryReader(data);
    const auto size = static_cast<std::int64_t>(data.size());
    qx::PackChainScratch scratch;
    EXPECT_EQ(qx::scanPackChain(reader, all[k - 2], all[k + 3], size, scratch), damaged);
    // A walk that ends before the damage does not see it.
    EXPECT_EQ(qx::scanPackChain(reader, all[k - 2], all[k - 1], size, scratch), -1);
    // Starting inside a packet is no structure: no verdict.
    EXPECT_EQ(qx::scanPackChain(reader, damaged + 1, all[k + 3], size, scratch), -1);
}

}  // namespace

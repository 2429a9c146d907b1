// HEVC picture parameter set headers and slice types: a B slice is told from
// a P or I slice only through the extra slice header bits of the PPS it names.
#include "io/HevcSliceHeader.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(HevcSliceHeader, PpsHeaderFields) {
    struct Case {
        Bytes unit;
        bool ok;
        std::uint32_t id, extra;
        bool dependent;
    };
    const Case cases[] = {
        // pps id 0, sps id 0, dependent 0, output 0, extra bits 000
        {{0x44, 0x01, 0xC0, 0x80}, true, 0, 0, false},
        // pps id 2 (011), sps id 0, dependent 1, output 0, extra bits 101
        {{0x44, 0x01, 0x7A, 0x80}, true, 2, 5, true},
        {{0x44, 0x01}, false, 0, 0, false},        // header only
        {{0x42, 0x01, 0xC0, 0x80}, false, 0, 0, false},  // an SPS
        // pps id 64: 0000001 000001 ...
        {{0x44, 0x01, 0x02, 0x0C, 0x00}, false, 0, 0, false},
    };
    for (const auto& c : cases) {
        std::uint32_t id = 99, extra = 99;
        bool dependent = false;
        EXPECT_EQ(qx::parseHevcPpsHeader(c.unit.data(), c.unit.size(), id, dependent, extra), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(id, c.id);
        EXPECT_EQ(extra, c.extra);
        EXPECT_EQ(dependent, c.dependent);
    }
}

TEST(HevcSliceHeader, SliceTypeThroughTheNamedPps) {
    const std::vector<qx::HevcPpsSliceBits> none = {{0, 0}};
    // TRAIL_R, first slice, pps 0, slice_type 0 (B) / 1 (P); IDR_W_RADL with I.
    const Bytes b = {0x02, 0x01, 0xE0, 0x00};
    const Bytes p = {0x02, 0x01, 0xD0, 0x00};
    const Bytes idr = {0x26, 0x01, 0xAC, 0x00};
    EXPECT_EQ(qx::hevcSliceType(b.data(), b.size(), none), 0);
    EXPECT_EQ(qx::hevcSliceType(p.data(), p.size(), none), 1);
    EXPECT_EQ(qx::hevcSliceType(idr.data(), idr.size(), none), 2);
    // Two extra bits before slice_type: 1 1 [00] 1 -> B.
    const Bytes extra = {0x02, 0x01, 0xC8, 0x00};
    EXPECT_EQ(qx::hevcSliceType(extra.data(), extra.size(), {{0, 0}, {0, 2}}), 0);  // the last entry counts
    EXPECT_EQ(qx::hevcSliceType(b.data(), b.size(), {{1, 0}}), -1);  // pps 0 unknown
    const Bytes later = {0x02, 0x01, 0x60, 0x00};  // not the first slice segment
    EXPECT_EQ(qx::hevcSliceType(later.data(), later.size(), none), -1);
    const Bytes vps = {0x40, 0x01, 0xE0, 0x00};
    EXPECT_EQ(qx::hevcSliceType(vps.data(), vps.size(), none), -1);
    EXPECT_EQ(qx::hevcSliceType(b.data(), 3, none), -1);
}

}  // namespace

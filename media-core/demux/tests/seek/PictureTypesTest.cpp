// Classification of length-prefixed access units by their NAL units.
#include "io/SamplePictureTypes.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<std::uint8_t> au(std::initializer_list<std::vector<std::uint8_t>> nals) {
    std::vector<std::uint8_t> out;
    for (const auto& n : nals) {
        const auto len = static_cast<std::uint32_t>(n.size());
        // The length goes out as four bytes, highest first: the two-byte unit 41 C0 becomes 00 00
        // 00 02 41 C0.
        out.insert(out.end(), {std::uint8_t(len >> 24), std::uint8_t(len >> 16), std::uint8_t(len >> 8),
                               std::uint8_t(len)});
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

// The 4 is the width of the length prefix and must match what au writes.
int h264(const std::vector<std::uint8_t>& a) { return qx::samplePictureTypes(a.data(), a.size(), 4, false, nullptr); }

TEST(PictureTypes, H264) {
    // slice headers: first_mb 0 ('1'), slice_type ue: P=0 '1', I=7 '0001000'
    const std::vector<std::uint8_t> pSlice{0x41, 0xC0}, iSlice{0x41, 0x88, 0x80}, idr{0x65, 0x88};
    const std::vector<std::uint8_t> aud{0x09, 0xF0}, seiRecovery{0x06, 0x06, 0x01, 0xC4, 0x80};
    EXPECT_EQ(h264(au({aud, idr})), qx::kPictureIdr);
    // After the header byte 41, C0 is 1 1 000000: first_mb 0, then slice_type 0, a P slice. The
    // delimiter before it has no say in the result.
    EXPECT_EQ(h264(au({aud, pSlice})), qx::kPictureInter);
    EXPECT_EQ(h264(au({iSlice})), qx::kPictureRecoverable);
    // The recovery point message lifts a unit that holds only a P slice, which alone would be
    // inter.
    EXPECT_EQ(h264(au({seiRecovery, pSlice})), qx::kPictureRecoverable);
    EXPECT_EQ(h264(au({iSlice, pSlice})), qx::kPictureInter);
    EXPECT_EQ(h264(au({aud})), qx::kPictureUndecided);
    auto truncated = au({pSlice});
    // Index 3 is the lowest byte of the first length, so the prefix now claims 200 bytes where two
    // remain.
    truncated[3] = 200;  // length past the end
    EXPECT_EQ(h264(truncated), qx::kPictureUndecided);
    EXPECT_EQ(qx::samplePictureTypes(nullptr, 0, 4, false, nullptr), qx::kPictureUndecided);
    EXPECT_EQ(qx::samplePictureTypes(pSlice.data(), pSlice.size(), 0, false, nullptr), qx::kPictureUndecided);
}

TEST(PictureTypes, Hevc) {
    // first_slice '1', pps id 0 '1', slice_type ue: B=0 '1', I=2 '011'
    const std::vector<std::uint8_t> cra{0x2A, 0x01, 0xC0, 0x00}, trailB{0x02, 0x01, 0xE0, 0x00},
        trailI{0x02, 0x01, 0xD8, 0x00};
    const std::vector<std::uint8_t> laterSegment{0x02, 0x01, 0x60, 0x00};  // first_slice_segment_in_pic_flag 0
    const std::vector<std::uint8_t> reservedIrap{0x2E, 0x01, 0x80, 0x00};   // type 23
    // Each table has one entry, a PPS id and its count of extra slice header bits. Those bits come
    // before slice_type, so a slice's type can't be located without the entry for its id. The
    // slices above name id 0, which pps1 lacks.
    const qx::HevcPpsBits pps0{{0, 0}}, pps1{{1, 0}};
    struct Case {
        const char* what;
        std::vector<std::uint8_t> sample;
        const qx::HevcPpsBits* pps;
        int kind;
    };
    const Case cases[] = {
        {"CRA", au({cra}), nullptr, qx::kPictureIdr},
        {"reserved IRAP type", au({reservedIrap}), nullptr, qx::kPictureIdr},
        {"B slice", au({trailB}), &pps0, qx::kPictureInter},
        {"I slice", au({trailI}), &pps0, qx::kPictureRecoverable},
        {"I slice and B slice", au({trailI, trailB}), &pps0, qx::kPictureInter},
        {"no table: a slice is only seen", au({trailB}), nullptr, qx::kPictureUndecided},
        {"not the first slice segment", au({laterSegment}), &pps0, qx::kPictureUndecided},
        {"PPS id missing from the table, even for an I slice", au({trailI}), &pps1, qx::kPictureUndecided},
        {"a unit of one byte", au({{0x02}, trailI}), &pps0, qx::kPictureUndecided},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(qx::samplePictureTypes(c.sample.data(), c.sample.size(), 4, true, c.pps), c.kind);
    }
}

TEST(PictureTypes, HevcConfigurationRecord) {
    // hvcC: 22 bytes of header fields, the array count, then arrays of
    // {type, count, entries of {length, NAL unit}}.
    const auto record = [](std::initializer_list<std::pair<int, std::vector<std::uint8_t>>> arrays) {
        std::vector<std::uint8_t> out(22, 0);
        out[0] = 1;
        // The array count lands at index 22, right after the fixed fields; the shortened records
        // below rely on that position.
        out.push_back(static_cast<std::uint8_t>(arrays.size()));
        for (const auto& [type, unit] : arrays) {
            // Every array holds one unit, and the high byte of its length is fixed at 0, so units
            // must stay under 256 bytes. The vps array becomes 20 00 01 00 04 and then its four
            // bytes.
            out.insert(out.end(), {static_cast<std::uint8_t>(type), 0, 1, 0, static_cast<std::uint8_t>(unit.size())});
            out.insert(out.end(), unit.begin(), unit.end());
        }
        return out;
    };
    // 7A 80 starts 011 1 1 0 101: PPS id 2, SPS id 0, two flags, then the three-bit count 5, which
    // crosses into the next byte.
    const std::vector<std::uint8_t> pps2{0x44, 0x01, 0x7A, 0x80};  // id 2, extra bits 5
    const std::vector<std::uint8_t> vps{0x40, 0x01, 0x0C, 0x01};
    const auto good = record({{32, vps}, {34, pps2}});
    const qx::HevcPpsBits table = qx::hevcConfigParameterSets(good.data(), good.size());
    // The type 32 array is stepped over and adds no entry.
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0].ppsId, 2u);
    EXPECT_EQ(table[0].extraSliceHeaderBits, 5u);
    // A 2-byte entry before the picture parameter sets ends the walk for good.
    const auto damaged = record({{32, {0x40, 0x01}}, {34, pps2}});
    EXPECT_TRUE(qx::hevcConfigParameterSets(damaged.data(), damaged.size()).empty());
    auto noArrays = good;
    // The array bytes are still there, but a count of 0 means none of them is walked.
    noArrays[22] = 0;
    EXPECT_TRUE(qx::hevcConfigParameterSets(noArrays.data(), noArrays.size()).empty());
    // 22 bytes end just before the array count.
    EXPECT_TRUE(qx::hevcConfigParameterSets(good.data(), 22).empty());
}

}  // namespace

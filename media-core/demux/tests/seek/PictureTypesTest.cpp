// Classification of length-prefixed access units by their NAL units.
#include "io/SamplePictureTypes.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<std::uint8_t> au(std::initializer_list<std::vector<std::uint8_t>> nals) {
    std::vector<std::uint8_t> out;
    for (const auto& n : nals) {
        const auto len = static_cast<std::uint32_t>(n.size());
        out.insert(out.end(), {std::uint8_t(len >> 24), std::uint8_t(len >> 16), std::uint8_t(len >> 8),
                               std::uint8_t(len)});
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

int h264(const std::vector<std::uint8_t>& a) { return qx::samplePictureTypes(a.data(), a.size(), 4, false, nullptr); }
int hevc(const std::vector<std::uint8_t>& a) { return qx::samplePictureTypes(a.data(), a.size(), 4, true, nullptr); }

TEST(PictureTypes, H264) {
    // slice headers: first_mb 0 ('1'), slice_type ue: P=0 '1', I=7 '0001000'
    const std::vector<std::uint8_t> pSlice{0x41, 0xC0}, iSlice{0x41, 0x88, 0x80}, idr{0x65, 0x88};
    const std::vector<std::uint8_t> aud{0x09, 0xF0}, seiRecovery{0x06, 0x06, 0x01, 0xC4, 0x80};
    EXPECT_EQ(h264(au({aud, idr})), qx::kPictureIdr);
    EXPECT_EQ(h264(au({aud, pSlice})), qx::kPictureInter);
    EXPECT_EQ(h264(au({iSlice})), qx::kPictureRecoverable);
    EXPECT_EQ(h264(au({seiRecovery, pSlice})), qx::kPictureRecoverable);
    EXPECT_EQ(h264(au({aud})), qx::kPictureUndecided);
    auto truncated = au({pSlice});
    truncated[3] = 200;  // length past the end
    EXPECT_EQ(h264(truncated), qx::kPictureUndecided);
    EXPECT_EQ(qx::samplePictureTypes(nullptr, 0, 4, false, nullptr), qx::kPictureUndecided);
    EXPECT_EQ(qx::samplePictureTypes(pSlice.data(), pSlice.size(), 0, false, nullptr), qx::kPictureUndecided);
}

TEST(PictureTypes, Hevc) {
    // first_slice '1', pps id 0 '1', slice_type ue: B=0 '1', I=2 '011'
    const std::vector<std::uint8_t> cra{0x2A, 0x01, 0xC0}, trailB{0x02, 0x01, 0xE0}, trailI{0x02, 0x01, 0xD8};
    EXPECT_EQ(hevc(au({cra})), qx::kPictureIdr);
    EXPECT_EQ(hevc(au({trailB})), qx::kPictureInter);
    EXPECT_EQ(hevc(au({trailI})), qx::kPictureRecoverable);
}

}  // namespace

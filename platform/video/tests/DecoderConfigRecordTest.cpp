// The decoder configuration record writer: the avcC and hvcC layouts with
// their fields taken from the first SPS, and the counts and sizes a record's
// fields cannot hold.
#include "TestMedia.hpp"
#include "platform/DecoderConfigRecord.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using platform::ParameterSet;
using videotest::Bytes;

const Bytes kSps = {0x67, 0x42, 0x00, 0x0A, 0xF8, 0x41, 0xA2};  // Baseline, 128 x 96
const Bytes kPps = {0x68, 0xCE, 0x06, 0xE2};

std::vector<ParameterSet> spans(const std::vector<Bytes>& v) { return {v.begin(), v.end()}; }

TEST(DecoderConfigRecord, AvcCLayoutAndLimits) {
    const auto record = platform::buildAvcC(spans({kSps, kPps}), 2);
    ASSERT_TRUE(record);
    EXPECT_EQ(*record, (Bytes{1,    0x42, 0x00, 0x0A, 0xFD, 0xE1, 0, 7,    0x67, 0x42, 0x00,
                              0x0A, 0xF8, 0x41, 0xA2, 1,    0,    4, 0x68, 0xCE, 0x06, 0xE2}));

    struct Case {
        const char* what;
        std::vector<Bytes> sets;
        int lengthSize;
    };
    std::vector<Bytes> thirtyTwoSps(32, kSps);
    thirtyTwoSps.push_back(kPps);
    std::vector<Bytes> manyPps(256, kPps);
    manyPps.insert(manyPps.begin(), kSps);
    const std::vector<Case> refused{
        {"no PPS", {kSps}, 4},
        {"no SPS", {kPps}, 4},
        {"3-byte lengths have no code", {kSps, kPps}, 3},
        {"32 SPS", thirtyTwoSps, 4},
        {"256 PPS", manyPps, 4},
        {"a PPS too long for its 16-bit size", {kSps, Bytes(0x10000, 0x68)}, 4},
        {"a slice among the sets", {kSps, kPps, {0x65, 0x88}}, 4},
        {"an SPS that does not read", {{0x67, 0x42, 0x00}, kPps}, 4},
    };
    for (const Case& c : refused) EXPECT_FALSE(platform::buildAvcC(spans(c.sets), c.lengthSize)) << c.what;
}

TEST(DecoderConfigRecord, HvcCFromTheCorpusSets) {
    for (const char* fixture : {"hevc_aac.mp4", "hevc10_eac3.mkv"}) {
        SCOPED_TRACE(fixture);
        const auto track = videotest::readVideoTrack(fixture);
        const std::vector<Bytes> sets = videotest::hvcCParameterSets(track.extradata);
        ASSERT_EQ(sets.size(), 3u);
        const auto record = platform::buildHvcC(spans(sets), 4);
        ASSERT_TRUE(record);
        // The header the encoder wrote and ours agree on everything the SPS
        // says: profile, tier, level, chroma format, bit depths, sub-layers.
        const Bytes& theirs = track.extradata;
        EXPECT_TRUE(std::equal(theirs.begin() + 1, theirs.begin() + 13, record->begin() + 1));
        for (std::size_t at : {16u, 17u, 18u}) EXPECT_EQ((*record)[at], theirs[at]) << at;
        EXPECT_EQ((*record)[21] & 0x3B, theirs[21] & 0x3B);  // sub-layers, length size
        EXPECT_EQ((*record)[22], 3);
        EXPECT_EQ(videotest::hvcCParameterSets(*record), sets);

        // Without a VPS the record holds two arrays; without an SPS or PPS none.
        EXPECT_EQ((*platform::buildHvcC(spans({sets[1], sets[2]}), 4))[22], 2);
        EXPECT_FALSE(platform::buildHvcC(spans({sets[0], sets[2]}), 4));
        EXPECT_FALSE(platform::buildHvcC(spans({sets[0], sets[1]}), 4));
        // 65536 units of one type do not fit the array's count.
        std::vector<Bytes> tooMany(0x10000, sets[2]);
        tooMany.push_back(sets[1]);
        EXPECT_FALSE(platform::buildHvcC(spans(tooMany), 4));
    }
}

}  // namespace

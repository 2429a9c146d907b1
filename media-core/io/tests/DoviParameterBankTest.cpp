// qx::DoviParameterBank and qx::parseHevcConfigRecord: which decoder
// configuration records fill the bank, what a failed parse leaves, the chains
// per PPS and the byte limit of the bank.

#include "io/DoviParameterBank.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "brimlo/testing/NalWriter.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

using brimlo::testing::NalWriter;

Bytes header(int type) { return {static_cast<std::uint8_t>(type << 1), 0x01}; }

Bytes vps(std::uint32_t id) {
    return NalWriter().bits(id, 4).bits(0x3, 2).bits(0, 6).bits(0, 3).flag(true).bits(0xFFFF, 16).unit(header(32));
}

// An SPS of one sub-layer; `extra` ue(v) fields after the id tell two sets
// of the same id apart.
Bytes sps(std::uint32_t vpsId, std::uint32_t id, std::uint32_t extra = 1) {
    NalWriter w;
    w.bits(vpsId, 4).bits(0, 3).flag(true);
    w.bits(0x01, 8).bits(0x60000000, 32).bits(0, 32).bits(0, 16).bits(0x5D, 8);  // profile_tier_level: Main, level 3.1
    return w.ue(id).ue(extra).unit(header(33));
}

// A PPS padded with `fill` bytes of 0x55.
Bytes pps(std::uint32_t id, std::uint32_t spsId, std::size_t fill = 2) {
    NalWriter w;
    w.ue(id).ue(spsId);
    for (std::size_t i = 0; i < fill; ++i) w.bits(0x55, 8);
    return w.unit(header(34));
}

Bytes sei() { return {0x4E, 0x01, 0x05, 0x02, 0xAA, 0xBB, 0x80}; }

struct Array {
    int type;
    std::vector<Bytes> units;
};

// An hvcC record (Main profile fields, 4-byte lengths) of the given arrays.
Bytes hvcc(const std::vector<Array>& arrays) {
    Bytes r{0x01,
            0x01,
            0x60,
            0x00,
            0x00,
            0x00,
            0x00,
            0x00,
            0x00,
            0x00,
            0x00,
            0x00,
            0x5D,
            0xF0,
            0x00,
            0xFC,
            0xFD,
            0xF8,
            0xF8,
            0x00,
            0x00,
            0x0F,
            static_cast<std::uint8_t>(arrays.size())};
    for (const Array& a : arrays) {
        r.push_back(static_cast<std::uint8_t>(0x80 | a.type));
        r.push_back(static_cast<std::uint8_t>(a.units.size() >> 8));
        r.push_back(static_cast<std::uint8_t>(a.units.size()));
        for (const Bytes& u : a.units) {
            r.push_back(static_cast<std::uint8_t>(u.size() >> 8));
            r.push_back(static_cast<std::uint8_t>(u.size()));
            r.insert(r.end(), u.begin(), u.end());
        }
    }
    return r;
}

Bytes withTrailingByte(Bytes r) {
    r.push_back(0);
    return r;
}

Bytes truncated(Bytes r) {
    r.resize(r.size() - 1);
    return r;
}

TEST(DoviParameterBank, WhichRecordsFillTheBank) {
    const Bytes complete = hvcc({{32, {vps(0)}}, {33, {sps(0, 0)}}, {34, {pps(0, 0)}}});
    Bytes wrongType = complete;
    wrongType[23] = 0x80 | 33;  // the VPS array claims to hold SPS units
    Bytes forbiddenBit = complete;
    forbiddenBit[28] |= 0x80;  // the VPS's first header byte
    Bytes noTemporalId = complete;
    noTemporalId[29] = 0x00;
    const Bytes noArrays = hvcc({});
    Bytes arraysClaimedOnly = noArrays;
    arraysClaimedOnly[22] = 1;
    arraysClaimedOnly.insert(arraysClaimedOnly.end(), {0xA0, 0x00, 0x00});

    struct Case {
        const char* name;
        Bytes record;
        bool parses;
    };
    const Case cases[] = {
        {"VPS, SPS and PPS", complete, true},
        {"23 bytes without arrays", noArrays, false},
        {"an empty VPS array", arraysClaimedOnly, false},
        {"a VPS alone", hvcc({{32, {vps(0)}}}), false},
        {"no SPS", hvcc({{32, {vps(0)}}, {34, {pps(0, 0)}}}), false},
        {"a PPS naming an absent SPS", hvcc({{32, {vps(0)}}, {33, {sps(0, 0)}}, {34, {pps(0, 1)}}}), false},
        {"an SPS naming an absent VPS", hvcc({{32, {vps(0)}}, {33, {sps(2, 0)}}, {34, {pps(0, 0)}}}), false},
        {"one SPS id twice, same bytes", hvcc({{32, {vps(0)}}, {33, {sps(0, 0), sps(0, 0)}}, {34, {pps(0, 0)}}}), true},
        {"one SPS id twice, different bytes",
         hvcc({{32, {vps(0)}}, {33, {sps(0, 0), sps(0, 0, 7)}}, {34, {pps(0, 0)}}}), false},
        {"SEI units beside the sets", hvcc({{32, {vps(0)}}, {33, {sps(0, 0)}}, {34, {pps(0, 0)}}, {39, {sei()}}}),
         true},
        {"an empty array among them", hvcc({{32, {vps(0)}}, {33, {sps(0, 0)}}, {40, {}}, {34, {pps(0, 0)}}}), true},
        {"one trailing byte", withTrailingByte(complete), false},
        {"the last unit cut short", truncated(complete), false},
        {"a unit of another type than its array", wrongType, false},
        {"a forbidden bit", forbiddenBit, false},
        {"temporal id plus one of 0", noTemporalId, false},
        {"configurationVersion 0",
         [&] {
             Bytes r = complete;
             r[0] = 0;
             return r;
         }(),
         false},
        {"two PPS on two SPS", hvcc({{32, {vps(0)}}, {33, {sps(0, 0), sps(0, 3)}}, {34, {pps(0, 0), pps(9, 3)}}}),
         true},
    };
    const Bytes sentinel = hvcc({{32, {vps(5)}}, {33, {sps(5, 5)}}, {34, {pps(5, 5)}}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qx::DoviParameterBank bank;
        ASSERT_TRUE(qx::parseHevcConfigRecord(sentinel.data(), sentinel.size(), bank));
        const auto before = bank.storedBytes();
        EXPECT_EQ(qx::parseHevcConfigRecord(c.record.data(), c.record.size(), bank), c.parses);
        if (c.parses) {
            // A fresh bank: the sentinel's sets are gone.
            EXPECT_TRUE(bank.pps(5).bytes.empty());
            EXPECT_TRUE(bank.validate());
        } else {
            EXPECT_EQ(bank.storedBytes(), before);
            EXPECT_EQ(bank.pps(5).bytes, pps(5, 5));
        }
    }
}

TEST(DoviParameterBank, ChainsFollowThePpsToItsSpsAndVps) {
    const Bytes v0 = vps(0), v1 = vps(1), s0 = sps(0, 0), s3 = sps(1, 3), p0 = pps(0, 0), p9 = pps(9, 3);
    const Bytes record = hvcc({{32, {v0, v1}}, {33, {s0, s3}}, {34, {p0, p9}}, {39, {sei()}}});
    qx::DoviParameterBank bank;
    ASSERT_TRUE(qx::parseHevcConfigRecord(record.data(), record.size(), bank));
    // The SEI unit is not kept.
    EXPECT_EQ(bank.storedBytes(), v0.size() + v1.size() + s0.size() + s3.size() + p0.size() + p9.size());

    qx::DoviParameterBank::Chain chain;
    ASSERT_TRUE(bank.chainForPps(9, chain));
    EXPECT_EQ(chain[0], v1);
    EXPECT_EQ(chain[1], s3);
    EXPECT_EQ(chain[2], p9);
    ASSERT_TRUE(bank.chainForPps(0, chain));
    EXPECT_EQ(chain[0], v0);
    EXPECT_EQ(chain[2], p0);
    // An empty slot or an id out of range leaves the chain as it was.
    EXPECT_FALSE(bank.chainForPps(1, chain));
    EXPECT_FALSE(bank.chainForPps(64, chain));
    EXPECT_EQ(chain[2], p0);

    // Units from packets: a PPS on an absent SPS is stored but breaks validation.
    qx::DoviParameterBank copy = bank;
    const Bytes orphan = pps(20, 9);
    EXPECT_TRUE(copy.addNal(orphan.data(), orphan.size(), false));
    EXPECT_FALSE(copy.validate());
    EXPECT_FALSE(copy.chainForPps(20, chain));
    EXPECT_TRUE(bank.validate());  // the copy is its own
    // Ids beyond the slots and types other than parameter sets are refused.
    for (const Bytes& refused : {pps(64, 0), sps(0, 16), sei(), Bytes{0x44, 0x01}}) {
        EXPECT_FALSE(copy.addNal(refused.data(), refused.size(), true));
    }
}

TEST(DoviParameterBank, ReplacingAPpsKeepsTheTotalWithinTheLimit) {
    const Bytes v = vps(0), s = sps(0, 0), p = pps(0, 0);
    const Bytes record = hvcc({{32, {v}}, {33, {s}}, {34, {p}}});
    qx::DoviParameterBank bank;
    ASSERT_TRUE(qx::parseHevcConfigRecord(record.data(), record.size(), bank));
    const std::size_t room = qx::DoviParameterBank::kMaxBytes - v.size() - s.size();

    // A different PPS of the same id is refused without replace.
    const Bytes longer = pps(0, 0, 40);
    EXPECT_FALSE(bank.addNal(longer.data(), longer.size(), false));
    EXPECT_TRUE(bank.addNal(p.data(), p.size(), false));  // the same bytes again
    EXPECT_TRUE(bank.addNal(longer.data(), longer.size(), true));
    EXPECT_EQ(bank.pps(0).bytes, longer);

    // A PPS of ids 0 and n fill bytes is n + 3 bytes long (0x55 fill needs no
    // emulation prevention).
    const Bytes atLimit = pps(0, 0, room - 3);
    ASSERT_EQ(atLimit.size(), room);
    EXPECT_TRUE(bank.addNal(atLimit.data(), atLimit.size(), true));
    EXPECT_EQ(bank.storedBytes(), qx::DoviParameterBank::kMaxBytes);

    const Bytes pastLimit = pps(1, 0, 1);
    EXPECT_FALSE(bank.addNal(pastLimit.data(), pastLimit.size(), false));
    EXPECT_TRUE(bank.addNal(p.data(), p.size(), true));  // shrinking makes room again
    const Bytes overLimit = pps(0, 0, room - 2);
    EXPECT_FALSE(bank.addNal(overLimit.data(), overLimit.size(), true));
    EXPECT_EQ(bank.pps(0).bytes, p);
    EXPECT_EQ(bank.storedBytes(), v.size() + s.size() + p.size());
}

TEST(DoviParameterBank, AnEncodersRecordFillsTheBank) {
    const std::string path = brimlo::testing::fixturePath("hevc_aac.mp4").string();
    AVFormatContext* fmt = nullptr;
    ASSERT_EQ(avformat_open_input(&fmt, path.c_str(), nullptr, nullptr), 0);
    Bytes record;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVCodecParameters* par = fmt->streams[i]->codecpar;
        if (par->codec_id == AV_CODEC_ID_HEVC) record.assign(par->extradata, par->extradata + par->extradata_size);
    }
    avformat_close_input(&fmt);
    ASSERT_GT(record.size(), 23u);

    qx::DoviParameterBank bank;
    ASSERT_TRUE(qx::parseHevcConfigRecord(record.data(), record.size(), bank));
    qx::DoviParameterBank::Chain chain;
    ASSERT_TRUE(bank.chainForPps(0, chain));
    EXPECT_EQ(chain[0][0] >> 1, 32);
    EXPECT_EQ(chain[1][0] >> 1, 33);
    EXPECT_EQ(chain[2][0] >> 1, 34);
}

}  // namespace

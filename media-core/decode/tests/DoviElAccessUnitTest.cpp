// The enhancement layer's access units and parameter sets: what an access
// unit keeps and refuses, and where its parameter sets may come from.
#include "VideoDecodeTestSupport.hpp"
#include "decode/DoviElAccessUnit.hpp"
#include "io/DoviElAttachment.hpp"
#include "platform/DecoderConfigRecord.hpp"

extern "C" {
#include <libavutil/dict.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace {

using decodetest::ByteVec;
using decodetest::cat;
using decodetest::kHevcPps;
using decodetest::kHevcSps;
using decodetest::kHevcVps;

const ByteVec kCode = {0, 0, 0, 1};
// Slices naming PPS 0: an IRAP (IDR_N_LP) one and a trailing one; and a
// trailing slice naming PPS 1.
const ByteVec kIrapSlice = {0x28, 0x01, 0xA0, 0x55};
const ByteVec kSlice = {0x02, 0x01, 0xC0, 0x66};
// The PPS id follows the leading flag bits. In a trailing slice one flag comes first, so 0xC0 (1 1
// ...) gives id 0 and 0xA0 (1 010 ...) gives id 1. An IRAP slice has a second flag, so the same
// 0xA0 (1 0 1 ...) gives id 0.
const ByteVec kSlicePps1 = {0x02, 0x01, 0xA0, 0x66};
// The NAL type is the first byte shifted right by one: 0x7C is 62, and the 0x4E of the next unit
// is 39, a prefix SEI.
const ByteVec kRpu = {0x7C, 0x01, 0x19, 0x08, 0x09};
const ByteVec kSei = {0x4E, 0x01, 0x05, 0x01, 0x80};

// The unit wrapped in a type-63 NAL unit.
ByteVec wrapped(const ByteVec& unit) { return cat({{0x7E, 0x01}, unit}); }

ByteVec annexB(const std::vector<ByteVec>& units) {
    ByteVec out;
    for (const ByteVec& u : units) out = cat({out, kCode, u});
    return out;
}

struct Built {
    bool ok = false, chainFound = false, irap = false;
    ByteVec bytes;
};

// The bank is passed by reference and keeps what a call adds, so calls sharing a bank build on
// each other; the chain and the unit list are fresh for each call.
Built build(const std::vector<ByteVec>& units, qx::DoviParameterBank& bank, bool separate) {
    const ByteVec au = annexB(units);
    std::vector<qx::DoviNal> nals;
    EXPECT_TRUE(qx::splitDoviNals(au.data(), au.size(), 0, nals, false));
    Built b;
    qx::DoviParameterBank::Chain chain;
    b.ok = qx::buildDoviElAccessUnit(nals, bank, chain, b.bytes, b.chainFound, b.irap, separate);
    return b;
}

TEST(DoviElAccessUnit, AssemblyCases) {
    // The sets an IRAP picture is expected to carry in front of it, in the order VPS, SPS, PPS.
    // Trailing pictures are expected without them.
    const ByteVec chain = annexB({kHevcVps, kHevcSps, kHevcPps});
    struct Case {
        const char* name;
        std::vector<ByteVec> units;
        bool separate;
        bool ok, chainFound, irap;
        ByteVec bytes;
    };
    // In rows where ok is false, the chainFound, irap and bytes values are not compared, because
    // the loop moves on after the ok check.
    const std::vector<Case> cases = {
        {"single stream: the wrapped units kept, the RPU and the base slice not",
         {kSlice, wrapped(kHevcVps), wrapped(kHevcSps), wrapped(kHevcPps), wrapped(kIrapSlice), wrapped(kSei), kRpu},
         false,
         true,
         true,
         true,
         cat({chain, annexB({kIrapSlice, kSei})})},
        {"single stream: a trailing picture gets no parameter sets",
         {kSlice, wrapped(kSlice), kRpu},
         false,
         true,
         true,
         false,
         annexB({kSlice})},
        {"single stream without wrapped units", {kSlice, kRpu}, false, true, false, false, {}},
        {"separate packet: its own units, the RPU left out",
         {kHevcVps, kHevcSps, kHevcPps, kIrapSlice, kRpu},
         true,
         true,
         true,
         true,
         cat({chain, annexB({kIrapSlice})})},
        {"two slices naming different PPS ids", {kIrapSlice, kSlicePps1}, true, false, true, true, {}},
        {"a PPS id the bank does not hold", {kSlicePps1}, true, false, true, false, {}},
        {"a slice too short to name its PPS", {{0x02, 0x01}}, true, false, false, false, {}},
        {"a wrapped unit with the forbidden bit is skipped",
         {wrapped({0x82, 0x01, 0xC0}), wrapped(kSlice)},
         false,
         true,
         true,
         false,
         annexB({kSlice})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new bank for each row, filled with the three sets beforehand, so a row whose units
        // carry no sets can still find its chain and no row depends on the one before.
        qx::DoviParameterBank bank;
        ASSERT_TRUE(bank.addNal(kHevcVps.data(), kHevcVps.size(), true));
        ASSERT_TRUE(bank.addNal(kHevcSps.data(), kHevcSps.size(), true));
        ASSERT_TRUE(bank.addNal(kHevcPps.data(), kHevcPps.size(), true));
        const Built b = build(c.units, bank, c.separate);
        EXPECT_EQ(b.ok, c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(b.chainFound, c.chainFound);
        EXPECT_EQ(b.irap, c.irap);
        EXPECT_EQ(b.bytes, c.bytes);
    }
}

TEST(DoviElAccessUnit, InBandParameterSetsReplaceTheBanked) {
    qx::DoviParameterBank bank;
    Built b = build({kHevcVps, kHevcSps, kHevcPps, kIrapSlice}, bank, true);
    ASSERT_TRUE(b.ok && b.chainFound && b.irap);
    // Differs from the banked SPS by one bit in its last byte, at the same length. The second
    // build passes no VPS or PPS, so those in the expected bytes must come from the bank the first
    // build filled.
    ByteVec changedSps = kHevcSps;
    changedSps.back() ^= 0x40;
    b = build({changedSps, kIrapSlice}, bank, true);
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(b.bytes, annexB({kHevcVps, changedSps, kHevcPps, kIrapSlice}));
}

TEST(DoviElAccessUnit, AnnexBMustBeginWithAStartCode) {
    // One stray byte before the first start code. forEachAnnexBUnit would skip such a byte, but
    // this splitter has to refuse the buffer and hand back no units.
    const ByteVec au = cat({{0x07}, annexB({kSlice})});
    std::vector<qx::DoviNal> nals;
    EXPECT_FALSE(qx::splitDoviNals(au.data(), au.size(), 0, nals, false));
    EXPECT_TRUE(nals.empty());
}

ByteVec hvcc() {
    const std::vector<platform::ParameterSet> sets = {kHevcVps, kHevcSps, kHevcPps};
    return platform::buildHvcC(sets, 4).value_or(ByteVec{});
}

std::string hex(const ByteVec& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

TEST(DoviElAccessUnit, ConfigurationFromStreamMetadata) {
    const std::string lower = hex(hvcc());
    ASSERT_FALSE(lower.empty());
    std::string upper = lower;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    struct Case {
        const char* name;
        std::string key, value;
        bool loaded;
    };
    // Each refused row breaks one rule. The 44 digits are an even count and make 22 bytes, one
    // less than the 23 bytes that precede the first array of an hvcC record, so length alone is at
    // fault there.
    const std::vector<Case> cases = {
        {"lower-case hexadecimal", qx::kDoviElConfigKey, lower, true},
        {"upper-case hexadecimal", qx::kDoviElConfigKey, upper, false},
        {"an odd length", qx::kDoviElConfigKey, lower + "0", false},
        {"shorter than a record", qx::kDoviElConfigKey, lower.substr(0, 44), false},
        {"a key of another case", "QX.DOVI.EL_CONFIG.V1", lower, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        decodetest::Params par = decodetest::makeParams(AV_CODEC_ID_HEVC, 320, 240);
        AVDictionary* dict = nullptr;
        av_dict_set(&dict, c.key.c_str(), c.value.c_str(), 0);
        std::size_t size = 0;
        std::uint8_t* packed = av_packet_pack_dictionary(dict, &size);
        av_dict_free(&dict);
        ASSERT_TRUE(packed);
        // On success the parameters take ownership of the packed buffer, so it is not freed here.
        // The dictionary could go earlier because packing made its own copy.
        ASSERT_TRUE(av_packet_side_data_add(&par->coded_side_data, &par->nb_coded_side_data,
                                            AV_PKT_DATA_STRINGS_METADATA, packed, size, 0));
        qx::DoviParameterBank bank;
        qx::loadDoviElConfig(par.get(), bank);
        qx::DoviParameterBank::Chain chain;
        // The lookup of PPS 0 stands in for a result of the load: the bank started empty, so a
        // chain is found just when the configuration reached it.
        EXPECT_EQ(bank.chainForPps(0, chain), c.loaded);
        if (c.loaded) {
            EXPECT_EQ(chain[1], kHevcSps);
        }
    }
}

TEST(DoviElAccessUnit, ConfigurationFromNewExtradata) {
    qx::DoviParameterBank bank;
    // With a VPS alone the bank has no full chain, so the stored size shows whether a call left it
    // alone and the later lookup shows that the record was loaded.
    ASSERT_TRUE(bank.addNal(kHevcVps.data(), kHevcVps.size(), true));
    qx::DoviParameterBank::Chain chain;
    decodetest::Packet plain = decodetest::makePacket(annexB({kSlice}), 0, 0);
    EXPECT_TRUE(qx::loadDoviElExtradata(plain.get(), bank));
    EXPECT_EQ(bank.storedBytes(), kHevcVps.size());  // no side data: unchanged

    const ByteVec record = hvcc();
    decodetest::Packet good = decodetest::makePacket(annexB({kSlice}), 0, 0);
    std::uint8_t* sd = av_packet_new_side_data(good.get(), AV_PKT_DATA_NEW_EXTRADATA, record.size());
    std::memcpy(sd, record.data(), record.size());
    EXPECT_TRUE(qx::loadDoviElExtradata(good.get(), bank));
    EXPECT_TRUE(bank.chainForPps(0, chain));

    decodetest::Packet bad = decodetest::makePacket(annexB({kSlice}), 0, 0);
    sd = av_packet_new_side_data(bad.get(), AV_PKT_DATA_NEW_EXTRADATA, record.size() - 1);
    std::memcpy(sd, record.data(), record.size() - 1);
    EXPECT_FALSE(qx::loadDoviElExtradata(bad.get(), bank));
    EXPECT_EQ(bank.storedBytes(), 0u);  // a record that does not parse empties the bank
}

}  // namespace

/*
 * Checks how parameter sets are found, compared and extracted from H.264 and HEVC data, whether it
 * is framed by start codes, by length fields or as an avcC or hvcC record. The tests climb from
 * the lowest step, finding one start code, through splitting units and fingerprinting to whole
 * extraction and a scan-type verdict. Inputs are short byte vectors, and most of the damaged ones
 * are a well-formed record with a byte or its tail changed at a fixed offset. Those offsets depend
 * on the record layout and the sample sets, so a change to either means working them out again.
 */
#include "decode/VideoParameterSets.hpp"

#include "VideoDecodeTestSupport.hpp"

#include "platform/ParameterSets.hpp"

#include <gtest/gtest.h>

namespace vps = qx::vps;
using namespace decodetest;

namespace {

vps::Bytes B(const ByteVec& v) { return vps::Bytes(v.data(), v.size()); }

// Copies each unit out of the callback so that the tests can compare whole lists, with empty units
// kept as entries.
std::vector<ByteVec> annexBUnits(const ByteVec& data) {
    std::vector<ByteVec> units;
    vps::forEachAnnexBUnit(B(data), [&](vps::Bytes u) {
        units.emplace_back(u.begin(), u.end());
        return true;
    });
    return units;
}

}  // namespace

TEST(VideoParameterSets, StartCodeSearch) {
    struct Case {
        ByteVec data;
        std::size_t from;
        // The position counts from the start of data, not from the search offset: {0x67, 0x42,
        // 0x80, 0, 0, 1} searched from 3 gives 3, not 0.
        std::size_t expected;
    };
    const Case cases[] = {
        {{0, 0, 1, 0x67}, 0, 0},
        {{0, 0, 0, 1, 0x67}, 0, 0},           // four-byte code at the start
        {{0x67, 0x42, 0, 0, 0, 1, 0x68}, 0, 2},  // four-byte code: its leading zero
        {{0x67, 0x42, 0, 0, 1, 0x68}, 0, 2},
        {{0x67, 0x42, 0x80, 0, 0, 1}, 3, 3},
        {{0, 0, 2, 0, 0, 3}, 0, vps::npos},
        {{0, 0}, 0, vps::npos},
        {{}, 0, vps::npos},
    };
    for (const auto& c : cases) EXPECT_EQ(vps::findStartCode(B(c.data), c.from), c.expected);

    // A long buffer scans the same as a short one.
    ByteVec longBuf(1000, 0x55);
    longBuf[700] = 0;
    longBuf[701] = 0;
    longBuf[702] = 1;
    EXPECT_EQ(vps::findStartCode(B(longBuf), 0), 700u);
    // One more zero in front turns the same code into a four-byte one, so the answer moves back
    // from 700 to 699.
    longBuf[699] = 0;
    EXPECT_EQ(vps::findStartCode(B(longBuf), 0), 699u);
}

TEST(VideoParameterSets, AnnexBUnitsSplitAtEveryCode) {
    // The 0x09 stands before the first start code and belongs to no unit, so four codes give
    // exactly four units.
    const ByteVec data = {0x09, 0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB, 0, 0, 0, 1, 0x65, 0xCC, 0, 0, 1};
    const auto units = annexBUnits(data);
    ASSERT_EQ(units.size(), 4u);
    EXPECT_EQ(units[0], (ByteVec{0x67, 0xAA}));
    EXPECT_EQ(units[1], (ByteVec{0x68, 0xBB}));  // the next code's leading zero is not part of it
    EXPECT_EQ(units[2], (ByteVec{0x65, 0xCC}));
    EXPECT_TRUE(units[3].empty());  // a code at the very end
}

TEST(VideoParameterSets, FingerprintUsesItsOwnSeedAndZeroMeansNone) {
    // Zero is reserved for "nothing to fingerprint", so callers can tell it from the value of real
    // data.
    EXPECT_EQ(vps::fingerprint({}), 0u);
    const ByteVec one = {0x42};
    // Pins the order for one byte: XOR into the seed first, then multiply by the prime, as FNV-1a
    // does.
    EXPECT_EQ(vps::fingerprint(B(one)), (vps::kFingerprintSeed ^ 0x42) * vps::kFingerprintPrime);
    const ByteVec a = {1, 2, 3}, b = {1, 2, 4};
    EXPECT_NE(vps::fingerprint(B(a)), vps::fingerprint(B(b)));
}

TEST(VideoParameterSets, ParameterSetFingerprintIgnoresTrailingZerosAndOtherUnits) {
    const ByteVec plain = cat({kStartCode, kH264Sps, kStartCode, kH264Pps});
    // The low five bits of the first byte give the H.264 unit type: 0x09 is type 9, a delimiter,
    // and 0x65 is type 5, a slice. Neither may affect the result, nor may the two zeros after the
    // SPS.
    const ByteVec padded = cat({kStartCode, {0x09, 0xF0}, kStartCode, kH264Sps, {0, 0}, kStartCode, kH264Pps,
                                kStartCode, {0x65, 0x88}});
    const auto fp = vps::annexBParameterSetFingerprint(B(plain), false);
    EXPECT_NE(fp, 0u);
    EXPECT_EQ(vps::annexBParameterSetFingerprint(B(padded), false), fp);
    const ByteVec prefixed = cat({lengthPrefixed(kH264Sps), lengthPrefixed(kH264Pps), lengthPrefixed({0x65, 0x88})});
    // The same sets framed by four-byte lengths must give the same value, so fingerprints can be
    // compared across both framings.
    EXPECT_EQ(vps::lengthPrefixedParameterSetFingerprint(B(prefixed), false, 4), fp);
    const ByteVec none = cat({kStartCode, {0x65, 0x88}});
    EXPECT_EQ(vps::annexBParameterSetFingerprint(B(none), false), 0u);
}

TEST(VideoParameterSets, ExtractionAcrossModesAndDamage) {
    const ByteVec sets = cat({kStartCode, kH264Sps, kStartCode, kH264Pps});
    const ByteVec goodAvcC = avcC(4);
    ByteVec spsPastEnd = goodAvcC;
    // Bytes 6 and 7 of an avcC record hold the first SPS size, high byte first, and the SPS itself
    // starts at byte 8.
    spsPastEnd[7] = 0x40;  // SPS size 64 runs past the end
    ByteVec zeroSize = goodAvcC;
    zeroSize[7] = 0;
    // Cuts the record right after the SPS, where the byte with the PPS count would follow.
    ByteVec noPpsCount = ByteVec(goodAvcC.begin(), goodAvcC.begin() + 8 + kH264Sps.size());
    ByteVec withTrailing = goodAvcC;
    withTrailing.insert(withTrailing.end(), {0xFC, 0xF8, 0xF8, 0x00});  // high-profile extension bytes

    struct Case {
        const char* name;
        ByteVec data;
        bool hevc;
        vps::ExtractMode mode;
        int lengthSize;
        bool valid;
        ByteVec expected;
    };
    const ByteVec hevcSets = cat({kStartCode, kHevcVps, kStartCode, kHevcSps, kStartCode, kHevcPps});
    // Empty input is valid and yields nothing, while input that is present but malformed is
    // refused. In the two cases that repeat an SPS after a slice (0x65, or 0x26 for HEVC), the
    // repeat must not appear in the output.
    const Case cases[] = {
        {"empty", {}, false, vps::ExtractMode::Record, 4, true, {}},
        {"too short", {1, 2, 3}, false, vps::ExtractMode::Record, 4, false, {}},
        {"annexb record", cat({sets, kStartCode, {0x65, 0x88}, kStartCode, kH264Sps}), false,
         vps::ExtractMode::Record, 4, true, sets},
        {"annexb no code", {0x67, 0x42, 0x00, 0x0A, 0x11}, false, vps::ExtractMode::AnnexB, 4, false, {}},
        {"annexb code at end", cat({kStartCode, kH264Sps, kStartCode}), false, vps::ExtractMode::AnnexB, 4, false,
         {}},
        {"annexb hevc unit shorter than header", cat({kStartCode, {0x40}, kStartCode, kHevcSps}), true,
         vps::ExtractMode::AnnexB, 4, false, {}},
        {"avcC", goodAvcC, false, vps::ExtractMode::Record, 4, true, sets},
        {"avcC trailing bytes", withTrailing, false, vps::ExtractMode::Record, 4, true, sets},
        {"avcC sps past end", spsPastEnd, false, vps::ExtractMode::Record, 4, false, {}},
        {"avcC zero size", zeroSize, false, vps::ExtractMode::Record, 4, false, {}},
        {"avcC no pps count", noPpsCount, false, vps::ExtractMode::Record, 4, false, {}},
        {"length prefixed", cat({lengthPrefixed(kHevcVps), lengthPrefixed(kHevcSps), lengthPrefixed(kHevcPps),
                                 lengthPrefixed({0x26, 0x01, 0xAF}), lengthPrefixed(kHevcSps)}),
         true, vps::ExtractMode::LengthPrefixed, 4, true, hevcSets},
        {"length prefixed zero length", cat({lengthPrefixed(kH264Sps), {0, 0, 0, 0}}), false,
         vps::ExtractMode::LengthPrefixed, 4, false, {}},
        {"length prefixed past end", cat({lengthPrefixed(kH264Sps), {0, 0, 0, 9, 0x68}}), false,
         vps::ExtractMode::LengthPrefixed, 4, false, {}},
        {"length prefixed partial length field", cat({lengthPrefixed(kH264Sps), {0, 0}}), false,
         vps::ExtractMode::LengthPrefixed, 4, false, {}},
        {"length size 5", lengthPrefixed(kH264Sps), false, vps::ExtractMode::LengthPrefixed, 5, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = vps::extractParameterSets(B(c.data), c.hevc, c.mode, c.lengthSize);
        EXPECT_EQ(r.valid, c.valid);
        // Compared for refused input too: a good SPS in front of the damage must not leak out as a
        // partial result.
        EXPECT_EQ(r.bytes, c.expected);
    }
}

TEST(VideoParameterSets, HvcCRecordKeepsOnlyParameterSetArraysAndRefusesLeftovers) {
    const std::vector<platform::ParameterSet> sets = {B(kHevcVps), B(kHevcSps), B(kHevcPps)};
    auto hvcC = platform::buildHvcC(sets, 4);
    ASSERT_TRUE(hvcC);
    // Append a prefix-SEI array.
    ByteVec withSei = *hvcC;
    // Byte 22 of an hvcC record counts its arrays, so it must grow with the one appended below.
    withSei[22] += 1;
    // Array type 39, one unit (0, 1), unit size 3 (0, 3), then the three bytes of the unit.
    withSei.insert(withSei.end(), {39, 0, 1, 0, 3, 0x4E, 0x01, 0x05});
    const ByteVec expected = cat({kStartCode, kHevcVps, kStartCode, kHevcSps, kStartCode, kHevcPps});
    auto r = vps::extractParameterSets(B(withSei), true, vps::ExtractMode::Record, 4);
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(r.bytes, expected);

    // Unlike avcC, where extension bytes may follow the sets, an hvcC record must end exactly with
    // its last array.
    ByteVec leftover = withSei;
    leftover.push_back(0);
    EXPECT_FALSE(vps::extractParameterSets(B(leftover), true, vps::ExtractMode::Record, 4).valid);
    // The SEI unit still claims three bytes but has one left. The record is refused although all
    // three parameter sets are intact.
    ByteVec truncated(withSei.begin(), withSei.end() - 2);
    EXPECT_FALSE(vps::extractParameterSets(B(truncated), true, vps::ExtractMode::Record, 4).valid);
}

TEST(VideoParameterSets, SpsFingerprintAndHevcScanVerdict) {
    const ByteVec list = cat({kStartCode, kHevcVps, kStartCode, kHevcSps, kStartCode, kHevcPps});
    // Only the PPS differs from the list above, so the SPS fingerprint must stay the same.
    const ByteVec otherPps = cat({kStartCode, kHevcVps, kStartCode, kHevcSps, kStartCode, {0x44, 0x01, 0xC1}});
    EXPECT_NE(vps::spsFingerprint(B(list), true), 0u);
    EXPECT_EQ(vps::spsFingerprint(B(list), true), vps::spsFingerprint(B(otherPps), true));
    EXPECT_EQ(vps::spsFingerprint(B(cat({kStartCode, kHevcPps})), true), 0u);

    EXPECT_EQ(vps::hevcSpsScanVerdict(B(list)), 1);  // progressive source, frame only
    ByteVec interlacedSps = kHevcSps;
    // From the top bit down, the flags are progressive, interlaced, non-packed and frame only. So
    // 0x50 is interlaced (0x40) with frame only (0x10), and 0x80 below is progressive alone.
    interlacedSps[9] = 0x50;  // the flags byte (after the escaped compatibility flags): interlaced
    EXPECT_EQ(vps::hevcSpsScanVerdict(B(cat({kStartCode, interlacedSps}))), 2);
    ByteVec unprovenSps = kHevcSps;
    unprovenSps[9] = 0x80;  // progressive but not frame only
    EXPECT_EQ(vps::hevcSpsScanVerdict(B(cat({kStartCode, unprovenSps}))), 0);
    EXPECT_EQ(vps::hevcSpsScanVerdict(B(cat({kStartCode, {0x42, 0x01, 0x01}}))), 0);  // too short to prove
}

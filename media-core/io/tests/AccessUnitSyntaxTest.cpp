// The access-unit syntax checks: Annex B, AV1 OBUs and length-prefixed NAL units.
#include "io/AccessUnitSyntax.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using V = qx::AccessUnitVerdict;

TEST(AccessUnitSyntax, ModesAndKinds) {
    const Bytes zeros(64, 0);
    const Bytes noise = {1, 2, 3};
    // mode 1 answers all zero without reading (a null-free buffer of noise).
    EXPECT_EQ(qx::checkAccessUnitSyntax(noise.data(), noise.size(), qx::kAccessUnitAv1, 0, 1).verdict, V::kAllZero);
    EXPECT_EQ(qx::checkAccessUnitSyntax(noise.data(), noise.size(), 0, 0, 1).verdict, V::kNone);
    EXPECT_EQ(qx::checkAccessUnitSyntax(zeros.data(), zeros.size(), qx::kAccessUnitAv1, 0, -1).verdict, V::kAllZero);
    EXPECT_EQ(qx::checkAccessUnitSyntax(nullptr, 0, qx::kAccessUnitAv1, 0, 0).verdict, V::kNone);
    EXPECT_EQ(qx::checkAccessUnitSyntax(noise.data(), noise.size(), 9, 0, 0).verdict, V::kNone);
}

TEST(AccessUnitSyntax, AnnexBStartAndResync) {
    // Starting with a start code: valid whatever follows.
    for (const Bytes& b : {Bytes{0, 0, 1, 0xFF, 0xFF}, Bytes{0, 0, 0, 1, 0x80}, Bytes{0, 0, 0, 0, 1, 9}}) {
        const V v = qx::checkAnnexBUnits(b.data(), b.size(), qx::kAnnexBH264);
        EXPECT_EQ(v.verdict, V::kValid);
        EXPECT_EQ(v.validBytes, static_cast<std::int64_t>(b.size()));
    }
    // H.264 after damage: an IDR slice with first_mb_in_slice 0 resynchronises.
    Bytes h264 = {0xDE, 0xAD, 0xBE, 0xEF, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x65, 0x88, 0x10, 0x20};
    V v = qx::checkAnnexBUnits(h264.data(), h264.size(), qx::kAnnexBH264);
    EXPECT_EQ(v.verdict, V::kInvalid);
    EXPECT_EQ(v.resyncOffset, 4);
    EXPECT_EQ(v.units, 2);
    EXPECT_TRUE(v.sawPicture);
    h264[7] = 0xE7;  // forbidden bit
    EXPECT_EQ(qx::checkAnnexBUnits(h264.data(), h264.size(), qx::kAnnexBH264).resyncOffset, 0);
    // HEVC: temporal id 0 breaks the rules.
    Bytes hevc = {0xAA, 0xBB, 0xCC, 0, 0, 1, 0x26, 0x01, 0xAF, 0x00, 0x00};
    EXPECT_EQ(qx::checkAnnexBUnits(hevc.data(), hevc.size(), qx::kAnnexBHevc).resyncOffset, 3);
    hevc[7] = 0x00;
    EXPECT_EQ(qx::checkAnnexBUnits(hevc.data(), hevc.size(), qx::kAnnexBHevc).resyncOffset, 0);
}

TEST(AccessUnitSyntax, Mpeg2SequenceHeaderWithOneDamagedPrefixByte) {
    // 00 00 05 B3 (one byte off), 320x240, aspect 1 / 25 fps, marker set.
    Bytes b = {0x00, 0x00, 0x05, 0xB3, 0x14, 0x00, 0xF0, 0x13, 0xFF, 0xFF, 0xE0, 0x00, 0x00, 0x00, 0x01, 0xB8};
    b.resize(24, 0);
    const V v = qx::checkAnnexBUnits(b.data(), b.size(), qx::kAnnexBMpeg12);
    EXPECT_EQ(v.verdict, V::kInvalid);
    EXPECT_TRUE(v.fixable);
    EXPECT_EQ(v.badByte, 2);
    EXPECT_EQ(v.expectedByte, 0x01);
    b[1] = 0x07;  // two damaged bytes: not fixable
    EXPECT_FALSE(qx::checkAnnexBUnits(b.data(), b.size(), qx::kAnnexBMpeg12).fixable);
}

TEST(AccessUnitSyntax, Av1ObuChains) {
    // Temporal delimiter (type 2, size 0), then a frame OBU (type 6) of 3 bytes.
    const Bytes good = {0x12, 0x00, 0x32, 0x03, 1, 2, 3};
    V v = qx::checkAv1ObuChain(good.data(), good.size());
    EXPECT_EQ(v.verdict, V::kValid);
    EXPECT_EQ(v.units, 2);
    EXPECT_TRUE(v.sawPicture);
    // The last OBU claims more bytes than remain: broken, the first counted.
    const Bytes cut = {0x12, 0x00, 0x32, 0x09, 1, 2, 3};
    v = qx::checkAv1ObuChain(cut.data(), cut.size());
    EXPECT_EQ(v.verdict, V::kInvalid);
    EXPECT_TRUE(v.broken);
    EXPECT_EQ(v.units, 1);
    EXPECT_EQ(v.validBytes, 2);
    // A reserved bit makes the chain invalid even when it fits.
    const Bytes reserved = {0x13, 0x00};
    v = qx::checkAv1ObuChain(reserved.data(), reserved.size());
    EXPECT_EQ(v.verdict, V::kInvalid);
    EXPECT_TRUE(v.sawReserved);
    // An OBU without a size field runs to the end, but not with a reserved type.
    const Bytes open = {0x30, 1, 2, 3};
    EXPECT_EQ(qx::checkAv1ObuChain(open.data(), open.size()).verdict, V::kValid);
    const Bytes reservedType = {0x48, 1, 2};
    EXPECT_EQ(qx::checkAv1ObuChain(reservedType.data(), reservedType.size()).verdict, V::kInvalid);
}

TEST(AccessUnitSyntax, LengthPrefixedUnits) {
    const Bytes good = {0, 0, 0, 2, 0x65, 0x88, 0, 0, 0, 1, 0x06};
    V v = qx::checkAccessUnitSyntax(good.data(), good.size(), qx::accessUnitKind(qx::kAccessUnitLengthPrefixed, 4), 0, 0);
    EXPECT_EQ(v.verdict, V::kValid);
    EXPECT_EQ(v.units, 2);
    EXPECT_TRUE(v.sawPicture);
    const Bytes overlong = {0, 0, 0, 2, 0x65, 0x88, 0, 0, 0, 9, 0x06};
    v = qx::checkAccessUnitSyntax(overlong.data(), overlong.size(),
                                  qx::accessUnitKind(qx::kAccessUnitLengthPrefixed, 4), 0, 0);
    EXPECT_EQ(v.verdict, V::kInvalid);
    EXPECT_EQ(v.validBytes, 6);
    // HEVC: an IDR (type 19) with temporal id 1.
    const Bytes hevc = {0, 3, 0x26, 0x01, 0xAF};
    v = qx::checkAccessUnitSyntax(hevc.data(), hevc.size(), qx::accessUnitKind(qx::kAccessUnitLengthPrefixed, 2),
                                  qx::kAccessUnitHevc, 0);
    EXPECT_EQ(v.verdict, V::kValid);
    // The first length is damaged; the units after it still close at the end:
    // the chain resynchronises at the second unit, so the packet is no noise.
    const Bytes resyncs = {0, 0, 0x10, 0, 0x06, 0x05, 0x01, 0x80, 0, 0, 0, 3, 0x65, 0x88, 0x84};
    v = qx::checkAccessUnitSyntax(resyncs.data(), resyncs.size(), qx::accessUnitKind(qx::kAccessUnitLengthPrefixed, 4),
                                  0, 0);
    EXPECT_EQ(v.verdict, V::kInvalid);
    EXPECT_TRUE(v.broken);
    EXPECT_EQ(v.validBytes, 0);
    EXPECT_EQ(v.resyncOffset, 8);
    // A forbidden bit in a unit that closes the chain: invalid, no resync needed.
    const Bytes forbidden = {0, 0, 0, 2, 0xE5, 0x88};
    v = qx::checkAccessUnitSyntax(forbidden.data(), forbidden.size(),
                                  qx::accessUnitKind(qx::kAccessUnitLengthPrefixed, 4), 0, 0);
    EXPECT_EQ(v.verdict, V::kInvalid);
    EXPECT_TRUE(v.sawReserved);
    EXPECT_EQ(v.resyncOffset, 0);
}

}  // namespace

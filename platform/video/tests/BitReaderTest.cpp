// The one bit reader of the video bitstreams: reads most significant bit
// first, never past its end, with a sticky error and bounded Exp-Golomb codes;
// over a NAL unit's payload it steps over the emulation-prevention bytes.
#include "platform/BitReader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using platform::BitReader;

TEST(BitReader, ReadsMostSignificantBitFirstAcrossBytes) {
    const std::vector<std::uint8_t> b = {0b1010'0000, 0b1111'0001};
    BitReader r(b);
    EXPECT_EQ(r.bit(), 1u);
    EXPECT_EQ(r.bits(3), 0b010u);
    EXPECT_EQ(r.bits(8), 0b0000'1111u);
    EXPECT_EQ(r.position(), 12u);
    EXPECT_EQ(r.remaining(), 4u);
    EXPECT_EQ(r.bits(4), 0b0001u);
    EXPECT_FALSE(r.error());
    const std::vector<std::uint8_t> word = {0xDE, 0xAD, 0xBE, 0xEF};
    BitReader w(word);
    EXPECT_EQ(w.bits(32), 0xDEADBEEFu);
    EXPECT_EQ(w.bits(0), 0u);
    EXPECT_FALSE(w.error());
}

// Codes 1, 010, 011, 00100, ... are 0, 1, 2, 3, ...; se maps them to 0, 1, -1, 2, -2.
TEST(BitReader, ExpGolombCodes) {
    const std::vector<std::uint8_t> b = {0b1010'0110, 0b0100'0010, 0b1000'0000};
    BitReader u(b);
    EXPECT_EQ(u.ue(), 0u);
    EXPECT_EQ(u.ue(), 1u);
    EXPECT_EQ(u.ue(), 2u);
    EXPECT_EQ(u.ue(), 3u);
    EXPECT_EQ(u.ue(), 4u);
    EXPECT_FALSE(u.error());
    BitReader s(b);
    const std::int32_t want[] = {0, 1, -1, 2, -2};
    for (std::int32_t v : want) EXPECT_EQ(s.se(), v);
    EXPECT_FALSE(s.error());
}

// 31 leading zeros is the longest code taken (2^32 - 2 at the most); 32 is
// a data error, not a wrapped or huge value.
TEST(BitReader, ExpGolombIsBounded) {
    std::vector<std::uint8_t> longest(8, 0);
    longest[3] = 0x01;  // 31 zeros, the marker, then 31 ones
    for (int i = 4; i < 8; ++i) longest[i] = 0xFF;
    BitReader ok(longest);
    EXPECT_EQ(ok.ue(), 0xFFFFFFFEu);
    EXPECT_FALSE(ok.error());

    std::vector<std::uint8_t> tooLong(9, 0);
    tooLong[4] = 0x80;  // 32 zeros, then the marker
    BitReader bad(tooLong);
    EXPECT_EQ(bad.ue(), 0u);
    EXPECT_TRUE(bad.error());

    const std::vector<std::uint8_t> zeros(64, 0);  // no marker at all
    BitReader none(zeros);
    EXPECT_EQ(none.ue(), 0u);
    EXPECT_TRUE(none.error());
    EXPECT_LE(none.position(), 33u);  // gave up at the bound, not at the end
}

// Past the end, reads yield 0 and the error stays set, also for later reads
// that would have found bits.
TEST(BitReader, ErrorsAreSticky) {
    struct Case {
        const char* name;
        void (*overrun)(BitReader&);
    } cases[] = {
        {"bits", [](BitReader& r) { r.bits(17); }},
        {"skip", [](BitReader& r) { r.skip(17); }},
        {"ue", [](BitReader& r) {
             r.skip(15);
             r.ue();  // one 1 bit left: 0; then nothing for the next
             r.ue();
         }},
        {"width", [](BitReader& r) { r.bits(33); }},
    };
    const std::vector<std::uint8_t> b = {0xFF, 0xFF};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BitReader r(b);
        c.overrun(r);
        EXPECT_TRUE(r.error());
        EXPECT_EQ(r.bit(), 0u);
        EXPECT_EQ(r.bits(1), 0u);
        EXPECT_TRUE(r.error());
    }
    BitReader empty(nullptr, 4);
    EXPECT_EQ(empty.remaining(), 0u);
    EXPECT_EQ(empty.bit(), 0u);
    EXPECT_TRUE(empty.error());
}

TEST(BitReader, Av1UvlcSaturatesAtThirtyTwoZeros) {
    const std::vector<std::uint8_t> three = {0b0010'0000};
    BitReader r(three);
    EXPECT_EQ(r.uvlc(), 3u);
    EXPECT_FALSE(r.error());

    const std::vector<std::uint8_t> zeros(5, 0);
    BitReader z(zeros);
    EXPECT_EQ(z.uvlc(), UINT32_MAX);
    EXPECT_FALSE(z.error());
    EXPECT_EQ(z.position(), 32u);

    const std::vector<std::uint8_t> cut = {0x00};  // runs out before the marker
    BitReader c(cut);
    EXPECT_EQ(c.uvlc(), 0u);
    EXPECT_TRUE(c.error());
}

// Each 0x03 after two zero bytes is dropped; the zero count starts again
// after a dropped byte, so 00 00 03 03 keeps the second 03. Positions count
// RBSP bits, and reading stops at the escaped end.
TEST(BitReader, RbspViewDropsEmulationPrevention) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> escaped, rbsp;
    };
    const std::vector<Case> cases{
        {"one escape", {0x00, 0x00, 0x03, 0x01}, {0x00, 0x00, 0x01}},
        {"two in a row", {0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x02}, {0x00, 0x00, 0x00, 0x00, 0x02}},
        {"a 03 after a dropped one stays", {0x00, 0x00, 0x03, 0x03}, {0x00, 0x00, 0x03}},
        {"one zero is not enough", {0x00, 0x03, 0x00, 0x03}, {0x00, 0x03, 0x00, 0x03}},
        {"escape at the very end", {0x05, 0x00, 0x00, 0x03}, {0x05, 0x00, 0x00}},
        {"no zeros", {0x03, 0x03}, {0x03, 0x03}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(platform::unescapeRbsp(c.escaped), c.rbsp);
        BitReader r = BitReader::rbsp(c.escaped);
        for (std::uint8_t want : c.rbsp) EXPECT_EQ(r.bits(8), want);
        EXPECT_FALSE(r.error());
        EXPECT_EQ(r.position(), 8 * c.rbsp.size());
        EXPECT_EQ(r.bit(), 0u);
        EXPECT_TRUE(r.error());
    }
    // An Exp-Golomb code across an escape: 00 00 03 01 is ue with 23 zeros
    // then the marker and 23 more bits, of which the stream holds fewer.
    const std::vector<std::uint8_t> across = {0x00, 0x00, 0x03, 0x01, 0xFF, 0xFF, 0xFE};
    BitReader u = BitReader::rbsp(across);
    EXPECT_EQ(u.ue(), (1u << 23) - 1 + 0x7FFFFFu);
    EXPECT_FALSE(u.error());
    EXPECT_EQ(platform::unescapeRbsp(across, 2).size(), 2u);  // a byte limit
    // skip() goes over escapes as reads do.
    BitReader s = BitReader::rbsp(across);
    s.skip(24);
    EXPECT_EQ(s.bits(8), 0xFFu);
}

}  // namespace

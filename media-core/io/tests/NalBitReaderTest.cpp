// qx::NalBitReader: the header bytes are not read, emulation prevention is
// removed, an emulation-prevention byte no encoder writes makes the unit
// malformed, a failed read consumes nothing and ue(v) stops at 15 zeros.

#include "io/NalBitReader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A unit with the header of a PPS before `payload`.
Bytes unit(const Bytes& payload) {
    Bytes out(payload.size() + 2);
    out[0] = 0x44;
    out[1] = 0x01;
    std::copy(payload.begin(), payload.end(), out.begin() + 2);
    return out;
}

// The bytes the reader reads, eight bits at a time until a read fails.
Bytes payloadOf(qx::NalBitReader& r) {
    Bytes out;
    for (;;) {
        const std::uint64_t before = r.position();
        const auto byte = static_cast<std::uint8_t>(r.readBits(8));
        if (r.position() == before) return out;
        out.push_back(byte);
    }
}

TEST(NalBitReader, PayloadAfterTheHeaderWithEmulationPreventionRemoved) {
    struct Case {
        const char* name;
        Bytes nal;
        std::size_t limit;
        bool ok;
        Bytes payload;
    };
    const Case cases[] = {
        {"plain", unit({0xA5, 0x00, 0x01}), qx::NalBitReader::kNoByteLimit, true, {0xA5, 0x00, 0x01}},
        {"0x03 after two zeros dropped",
         unit({0x00, 0x00, 0x03, 0x01, 0x80}),
         qx::NalBitReader::kNoByteLimit,
         true,
         {0x00, 0x00, 0x01, 0x80}},
        {"0x03 before 0x03 dropped once",
         unit({0x00, 0x00, 0x03, 0x03, 0x80}),
         qx::NalBitReader::kNoByteLimit,
         true,
         {0x00, 0x00, 0x03, 0x80}},
        {"0x03 after one zero kept",
         unit({0x10, 0x00, 0x03, 0x80}),
         qx::NalBitReader::kNoByteLimit,
         true,
         {0x10, 0x00, 0x03, 0x80}},
        // The header's zero bytes do not count as the two zeros.
        {"0x03 right after a zero header",
         {0x00, 0x00, 0x03, 0x80},
         qx::NalBitReader::kNoByteLimit,
         true,
         {0x03, 0x80}},
        {"0x03 as the last byte",
         unit({0x12, 0x00, 0x00, 0x03}),
         qx::NalBitReader::kNoByteLimit,
         false,
         {0x12, 0x00, 0x00}},
        {"0x03 before a byte above 3",
         unit({0x00, 0x00, 0x03, 0x04, 0x80}),
         qx::NalBitReader::kNoByteLimit,
         false,
         {0x00, 0x00}},
        {"byte limit", unit({1, 2, 3, 4, 5}), 3, true, {1, 2, 3}},
        {"header only", {0x44, 0x01}, qx::NalBitReader::kNoByteLimit, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qx::NalBitReader r(c.nal.data(), c.nal.size(), c.limit);
        EXPECT_EQ(r.ok(), c.ok);
        EXPECT_EQ(payloadOf(r), c.payload);
    }
}

TEST(NalBitReader, AFailedReadConsumesNothingAndLeavesTheReaderFailed) {
    const Bytes nal = unit({0xB4, 0x0F});  // 1011 0100 0000 1111
    qx::NalBitReader r(nal.data(), nal.size());
    EXPECT_EQ(r.readBits(3), 0b101u);
    EXPECT_EQ(r.readBits(33), 0u);  // more than 32 bits
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.position(), 3u);
    EXPECT_EQ(r.readBits(14), 0u);  // past the end
    EXPECT_EQ(r.position(), 3u);
    // What fits still reads, but the reader stays failed for the caller's check.
    EXPECT_EQ(r.readBits(13), 0b1010000001111u);
    EXPECT_FALSE(r.ok());

    qx::NalBitReader skipping(nal.data(), nal.size());
    skipping.skipBits(16);
    EXPECT_TRUE(skipping.ok());
    skipping.skipBits(1);
    EXPECT_FALSE(skipping.ok());
}

TEST(NalBitReader, UeTakesAtMostFifteenLeadingZeros) {
    // 15 zeros, a one and 15 ones: the largest code, 65,534.
    const Bytes largest = unit({0x00, 0x01, 0xFF, 0xFE});
    qx::NalBitReader r(largest.data(), largest.size());
    EXPECT_EQ(r.readUe(), 65534u);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.position(), 31u);

    const Bytes sixteenZeros = unit({0x00, 0x00, 0xFF, 0xFF});
    qx::NalBitReader refused(sixteenZeros.data(), sixteenZeros.size());
    EXPECT_EQ(refused.readUe(), 0u);
    EXPECT_FALSE(refused.ok());

    // 1, 010, 011, 00100: 0, 1, 2, 3.
    const Bytes small = unit({0xA6, 0x40});
    qx::NalBitReader codes(small.data(), small.size());
    for (std::uint32_t want = 0; want < 4; ++want) EXPECT_EQ(codes.readUe(), want);
    EXPECT_TRUE(codes.ok());

    // A code cut short by the end of the unit fails.
    const Bytes cut = unit({0x00});
    qx::NalBitReader shortCode(cut.data(), cut.size());
    EXPECT_EQ(shortCode.readUe(), 0u);
    EXPECT_FALSE(shortCode.ok());
}

}  // namespace

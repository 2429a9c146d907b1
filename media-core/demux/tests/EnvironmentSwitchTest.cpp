// Switches read once per process, exercised through the driver as a child
// process: repairs off, inline reads, the AVIO buffer size.
#include "DriverProcess.hpp"

#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

namespace {

using brimlo::testing::ScratchDir;

// Zeroes the first four bytes, the Matroska file's EBML signature, so that the copy opens only if
// a repair puts them back.
std::string brokenSignature(const ScratchDir& dir) {
    const auto path = dir.copyOf("h264_flac.mkv");
    brimlo::testing::patchFile(path, 0, {0x00, 0x00, 0x00, 0x00});
    return path.string();
}

TEST(EnvironmentSwitches, ResilientZeroTurnsCandidateRecoveryOff) {
    ScratchDir dir;
    const auto path = brokenSignature(dir);
    struct Case {
        const char* value;  // nullptr: unset
        bool repaired;
    };
    // Of these values only "0" switches recovery off; "no" leaves it on, just like an unset
    // variable.
    for (const Case c : {Case{nullptr, true}, Case{"0", false}, Case{"1", true}, Case{"no", true}}) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        std::map<std::string, std::string> env;
        // For the unset case the name stays out of the map, and runDriver strips an inherited one,
        // so the child really sees no such variable.
        if (c.value) env["QX_RESILIENT"] = c.value;
        // The hexadecimal argument spells the four signature bytes that brokenSignature destroyed.
        const auto line = qxtest::runDriver({"--restore-head", "1a45dfa3", path}, env);
        ASSERT_TRUE(line.ran);
        if (c.repaired) {
            EXPECT_EQ(line.number("open"), 0);
            EXPECT_EQ(line.number("events"), 1);
        } else {
            EXPECT_LT(line.number("open"), 0);
            // A missing field reads as -999999, which would also pass as a negative open result.
            // The exact 0 expected here rules out a line without fields.
            EXPECT_EQ(line.number("events"), 0);
        }
    }
}

TEST(EnvironmentSwitches, InlineReadsAndBufferSizesReadTheSamePackets) {
    const auto path = brimlo::testing::fixturePath("h264_aac.mp4").string();
    const auto reference = qxtest::runDriver({"--read", path}, {});
    ASSERT_TRUE(reference.ran);
    ASSERT_EQ(reference.number("open"), 0);
    // Without at least one packet the comparisons below would prove nothing.
    ASSERT_GT(reference.number("packets"), 0);
    EXPECT_EQ(reference.number("worker"), 1);
    EXPECT_EQ(reference.number("slotKB"), 1024);
    struct Variant {
        std::map<std::string, std::string> env;
        int worker;
        int slotKB;  // slots are 1 MiB, or the AVIO buffer size when larger
    };
    // Of the buffer sizes only 4096 changes the slot. 4 KB is below the 1 MiB slot and leaves
    // 1024. 4097 also gives 1024 and not 4096, so a value too large is ignored, not cut down to
    // the largest one.
    const std::vector<Variant> variants = {
        {{{"QX_IO_INLINE", "1"}}, 0, 1024},    {{{"QX_IO_INLINE", "0"}}, 1, 1024},
        {{{"QX_IO_INLINE", ""}}, 1, 1024},     {{{"QX_IO_BUFKB", "4"}}, 1, 1024},
        {{{"QX_IO_BUFKB", "4096"}}, 1, 4096},  {{{"QX_IO_BUFKB", "3"}}, 1, 1024},
        {{{"QX_IO_BUFKB", "4097"}}, 1, 1024}};
    for (const auto& v : variants) {
        // Relies on each variant setting exactly one variable, as only the first is named.
        SCOPED_TRACE(v.env.begin()->first + "=" + v.env.begin()->second);
        const auto line = qxtest::runDriver({"--read", path}, v.env);
        ASSERT_TRUE(line.ran);
        EXPECT_EQ(line.number("open"), 0);
        EXPECT_EQ(line.number("packets"), reference.number("packets"));
        EXPECT_EQ(line.number("worker"), v.worker);
        EXPECT_EQ(line.number("slotKB"), v.slotKB);
    }
}

// With recovery off nothing is laid over the file: no read-time install, no
// reopen in place, and every byte reads as stored.
TEST(EnvironmentSwitches, ResilientZeroLeavesEveryByteAsStored) {
    ScratchDir dir;
    const auto path = dir.copyOf("h264_aac.ts").string();
    for (const char* value : {"0", "1"}) {
        SCOPED_TRACE(value);
        const auto line = qxtest::runDriver({"--patch-check", path}, {{"QX_RESILIENT", value}});
        ASSERT_TRUE(line.ran);
        ASSERT_EQ(line.number("open"), 0);
        const bool on = value[0] == '1';
        EXPECT_EQ(line.number("installed"), on ? 1 : 0);
        // With recovery on, the test makes no claim about a reopen.
        if (!on) {
            EXPECT_EQ(line.number("reopened"), 0);
        }
        EXPECT_EQ(line.number("asStored"), on ? 0 : 1);
    }
}

}  // namespace

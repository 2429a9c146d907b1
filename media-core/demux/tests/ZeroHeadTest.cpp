// A file whose head is zero-filled (a download that has not filled it, a
// damaged copy) opens with one more attempt that skips the zeros, from 64 KiB on.
#include "DemuxDriver.hpp"

#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace {

using brimlo::testing::ScratchDir;

std::string withZeroHead(const ScratchDir& dir, const char* fixture, std::size_t zeros) {
    auto bytes = brimlo::testing::readFile(brimlo::testing::fixturePath(fixture));
    bytes.insert(bytes.begin(), zeros, 0);
    const auto path = dir.path() / (std::to_string(zeros) + "-" + fixture);
    brimlo::testing::writeFile(path, bytes);
    return path.string();
}

struct ZeroHead {
    std::size_t zeros;
    bool opens;
};

void PrintTo(const ZeroHead& z, std::ostream* os) { *os << z.zeros << " zero bytes"; }

class ZeroHeadRetry : public ::testing::TestWithParam<ZeroHead> {};

TEST_P(ZeroHeadRetry, SkipsAZeroHeadOfAtLeast64KiB) {
    const ZeroHead& z = GetParam();
    ScratchDir dir;
    qxtest::DemuxDriver driver;
    const auto outcome = driver.open(withZeroHead(dir, "h264_flac.mkv", z.zeros));
    EXPECT_EQ(driver.demuxer().openDiagnosis().zeroHead, static_cast<std::int64_t>(z.zeros));
    if (z.opens) {
        ASSERT_EQ(outcome.result, 0);
        EXPECT_TRUE(outcome.zeroHeadSkipped);
        // Found only through the extension after the skip, kept because its
        // streams are usable.
        EXPECT_FALSE(driver.demuxer().neutralProbe());
        EXPECT_NE(outcome.formatName.find("matroska"), std::string::npos);
        EXPECT_GT(driver.readAll().packets, 0);
    } else {
        EXPECT_LT(outcome.result, 0);
        EXPECT_EQ(outcome.hint, 0);
    }
    EXPECT_TRUE(outcome.events.empty());  // no candidate recovery involved
}

INSTANTIATE_TEST_SUITE_P(Thresholds, ZeroHeadRetry,
                         ::testing::Values(ZeroHead{65535, false}, ZeroHead{65536, true}, ZeroHead{1 << 20, true}));

TEST(ZeroHead, ZeroedFirstBytesOfATransportStreamStillOpen) {
    ScratchDir dir;
    const auto path = dir.copyOf("h264_aac.ts");
    brimlo::testing::patchFile(path, 0, std::vector<std::uint8_t>(65536, 0));
    qxtest::DemuxDriver driver;
    const auto outcome = driver.open(path.string());
    ASSERT_EQ(outcome.result, 0);
    EXPECT_NE(outcome.formatName.find("mpegts"), std::string::npos);
    EXPECT_GT(driver.readAll().packets, 0);
}

// The zero scan reads at most 16 MiB: a longer zero head is reported as capped
// and the retry skips exactly 16 MiB (here still short of the data).
TEST(ZeroHead, ScanStopsAt16MiB) {
    ScratchDir dir;
    qxtest::DemuxDriver driver;
    const auto outcome = driver.open(withZeroHead(dir, "h264_flac.mkv", 20u << 20));
    EXPECT_LT(outcome.result, 0);
    EXPECT_EQ(outcome.hint, 1);
    EXPECT_EQ(outcome.diagnosis, "zeroHead");
    EXPECT_EQ(driver.demuxer().openDiagnosis().zeroHead, 16 << 20);
    EXPECT_TRUE(driver.demuxer().openDiagnosis().capped);
}

}  // namespace

// A format found mostly through the file's extension (probe score 24 or less)
// is re-examined by content alone under a neutral name.
#include "DemuxDriver.hpp"
#include "DriverProcess.hpp"

#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

namespace {

using brimlo::testing::ScratchDir;

// An ID3v2 tag a little larger than the payload makes libavformat fall back to
// the extension (score 24) while the payload itself probes weakly.
std::string taggedHead(const ScratchDir& dir, const char* fixture, std::size_t bytes, const char* name) {
    const std::size_t body = bytes + 190;
    std::vector<std::uint8_t> file = {'I', 'D', '3', 4, 0, 0,
                                      static_cast<std::uint8_t>((body >> 21) & 0x7f),
                                      static_cast<std::uint8_t>((body >> 14) & 0x7f),
                                      static_cast<std::uint8_t>((body >> 7) & 0x7f),
                                      static_cast<std::uint8_t>(body & 0x7f)};
    file.resize(10 + body, 0);
    const auto payload = brimlo::testing::readFile(brimlo::testing::fixturePath(fixture));
    file.insert(file.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(bytes));
    const auto path = dir.path() / name;
    brimlo::testing::writeFile(path, file);
    return path.string();
}

TEST(WeakProbe, ContentNamesAnotherFormatThatOpens) {
    ScratchDir dir;
    const auto path = taggedHead(dir, "ac3.ac3", 1000, "misnamed.aac");
    qxtest::DemuxDriver driver;
    const auto outcome = driver.open(path);
    ASSERT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.formatName, "ac3");
    EXPECT_TRUE(driver.demuxer().neutralProbe());
    EXPECT_EQ(driver.demuxer().neutralProbeName(), (dir.path() / "qx-neutral-probe").string());
    ASSERT_EQ(outcome.events.size(), 1u);
    EXPECT_EQ(outcome.events[0].text, "弱后缀提示纠正（aac → ac3）");
    EXPECT_GT(driver.readAll().packets, 0);
}

TEST(WeakProbe, ContentAgreeingWithTheExtensionChangesNothing) {
    ScratchDir dir;
    const auto path = taggedHead(dir, "ac3.ac3", 1000, "right.ac3");
    qxtest::DemuxDriver driver;
    const auto outcome = driver.open(path);
    ASSERT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.formatName, "ac3");
    EXPECT_FALSE(driver.demuxer().neutralProbe());
    EXPECT_TRUE(outcome.events.empty());
}

// Nothing by content and no usable stream: the weak detection is refused and
// every later attempt of the open probes under the neutral name.
TEST(WeakProbe, NoContentFormatAndNoUsableStreamRefusesTheDetection) {
    ScratchDir dir;
    const auto path = taggedHead(dir, "hevc.hevc", 1000, "noise.aac");
    qxtest::DemuxDriver driver;
    const auto outcome = driver.open(path);
    EXPECT_LT(outcome.result, 0);
    EXPECT_TRUE(driver.demuxer().neutralProbe());
    EXPECT_TRUE(outcome.events.empty());
}

TEST(WeakProbe, RepairsOffKeepTheExtensionsFormat) {
    ScratchDir dir;
    const auto path = taggedHead(dir, "ac3.ac3", 1000, "misnamed.aac");
    const auto line = qxtest::runDriver({path}, {{"QX_RESILIENT", "0"}});
    ASSERT_TRUE(line.ran);
    EXPECT_EQ(line.number("open"), 0);
    EXPECT_EQ(line.text("format"), "aac");
    EXPECT_EQ(line.number("events"), 0);
}

}  // namespace

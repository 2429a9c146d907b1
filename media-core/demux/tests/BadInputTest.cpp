// Bad input gets a clear error, never a crash or a hang, and nothing is written.
#include "DemuxDriver.hpp"

#include "brimlo/testing/FileModes.hpp"
#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/error.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <ostream>

namespace {

namespace fs = std::filesystem;
using brimlo::testing::ScratchDir;

// One row of the table below: how to make the input and what open must report for it.
struct BadInput {
    const char* name;
    // Runs inside the test with that test's own scratch directory, so each case builds its input
    // afresh.
    std::function<std::string(const ScratchDir&)> make;  // returns the path to open
    int expected;                                        // 0: any negative error
    int hint;
};

// GoogleTest finds this overload by argument type and prints the case's name in place of the
// object's raw bytes.
void PrintTo(const BadInput& b, std::ostream* os) { *os << b.name; }

class BadInputOpen : public ::testing::TestWithParam<BadInput> {};

TEST_P(BadInputOpen, FailsWithAClearErrorAndLeavesTheFileAlone) {
    const BadInput& b = GetParam();
    ScratchDir dir;
    const std::string path = b.make(dir);
    std::error_code ec;
    // Contents are taken for regular files only: reading the FIFO here would block, as nothing
    // writes to it. The error_code overloads keep a missing or odd path from throwing.
    const auto before = fs::exists(path, ec) && fs::is_regular_file(path, ec) ? brimlo::testing::readFile(path)
                                                                              : std::vector<std::uint8_t>{};
    qxtest::DemuxDriver driver;
    const auto outcome = driver.open(path);
    if (b.expected != 0) {
        EXPECT_EQ(outcome.result, b.expected);
    }
    // Checked for every row, so those with expected 0 still have to fail.
    EXPECT_LT(outcome.result, 0);
    // AVERROR_EXIT is the result of an abort, and nobody aborts here; bad input has to report an
    // error of its own.
    EXPECT_NE(outcome.result, AVERROR_EXIT);
    EXPECT_EQ(outcome.hint, b.hint);
    // A failed open must leave neither a format context nor an open file behind.
    EXPECT_EQ(driver.demuxer().formatContext(), nullptr);
    EXPECT_EQ(driver.demuxer().currentLocalIO(), nullptr);
    if (fs::is_regular_file(path, ec)) {
        EXPECT_EQ(brimlo::testing::readFile(path), before);
    }
}

std::string writeBytes(const ScratchDir& dir, const char* name, std::vector<std::uint8_t> bytes) {
    const auto path = dir.path() / name;
    brimlo::testing::writeFile(path, bytes);
    return path.string();
}

// AVERROR negates the errno value, so AVERROR(ENOENT) is a negative result like FFmpeg's own
// errors. Rows with 0 in that place leave the exact code open.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadInputOpen,
    ::testing::Values(
        BadInput{"missing", [](const ScratchDir& d) { return (d.path() / "absent.mp4").string(); }, AVERROR(ENOENT), 0},
        BadInput{"empty", [](const ScratchDir& d) { return writeBytes(d, "empty.mp4", {}); }, 0, 0},
        BadInput{"zeros_1MiB",
                 [](const ScratchDir& d) { return writeBytes(d, "zeros.mkv", std::vector<std::uint8_t>(1 << 20)); }, 0,
                 1},
        BadInput{"directory",
                 [](const ScratchDir& d) {
                     // The directory and the FIFO below carry media extensions, so a check of the
                     // name alone would not catch them.
                     fs::create_directory(d.path() / "folder.mp4");
                     return (d.path() / "folder.mp4").string();
                 },
                 AVERROR(EISDIR), 0},
        BadInput{"fifo",
                 [](const ScratchDir& d) {
                     const auto p = (d.path() / "pipe.ts").string();
                     // No process opens the other end, so a plain blocking open for reading would
                     // hang here instead of failing.
                     mkfifo(p.c_str(), 0600);
                     return p;
                 },
                 AVERROR(EINVAL), 0},
        BadInput{"url", [](const ScratchDir&) { return std::string("file:///etc/hostname"); }, AVERROR(EINVAL), 0},
        BadInput{"empty_path", [](const ScratchDir&) { return std::string(); }, AVERROR(EINVAL), 0},
        BadInput{"garbage",
                 [](const ScratchDir& d) {
                     std::vector<std::uint8_t> bytes(200000);
                     std::uint32_t x = 12345;
                     // A linear congruential generator with a fixed seed gives the same noise in
                     // every run; the first byte is 211. The top byte is used because the low bits
                     // of such a generator repeat after short periods.
                     for (auto& b : bytes) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
                     return writeBytes(d, "noise.bin", bytes);
                 },
                 0, 0}));

TEST(BadInput, UnreadableFileFailsWithPermissionError) {
    // Permission bits do not hold back a process with root's rights: the open would succeed and
    // the EACCES check would fail. In that case the test is handed to the helper instead.
    if (!brimlo::testing::fileModesBind()) return brimlo::testing::runCurrentTestBoundByFileModes();
    ScratchDir dir;
    const auto path = dir.copyOf("h264_aac.mp4");
    // Taking away all permissions bars opening the file, not deleting it, which depends on the
    // directory, so the scratch directory can still be removed.
    fs::permissions(path, fs::perms::none);
    qxtest::DemuxDriver driver;
    EXPECT_EQ(driver.open(path.string()).result, AVERROR(EACCES));
}

// An MP4 whose movie box was at the tail and got cut off: the media data runs
// to the end, so the core can tell the index is missing.
TEST(BadInput, TruncatedMp4WithoutItsIndexIsDiagnosedAsIndexAtTail) {
    ScratchDir dir;
    const auto path = dir.copyOf("h264_aac.mp4");
    const auto size = fs::file_size(path);
    // Half the file drops the boxes at its end, while the mdat header still declares the full size
    // and so reaches past the new end.
    fs::resize_file(path, size / 2);
    qxtest::DemuxDriver driver;
    const auto outcome = driver.open(path.string());
    EXPECT_LT(outcome.result, 0);
    EXPECT_EQ(outcome.hint, 3);
    EXPECT_EQ(outcome.diagnosis, "indexAtTail");
    const auto& d = driver.demuxer().openDiagnosis();
    // These flags are what the hint rests on: a recognised MP4 with its media data running to the
    // end and no moov seen.
    EXPECT_TRUE(d.mp4 && d.ftyp && d.mdat && d.mdatToEnd);
    EXPECT_FALSE(d.moov);
}

TEST(BadInput, TruncatedMatroskaStillOpens) {
    ScratchDir dir;
    const auto path = dir.copyOf("h264_flac.mkv");
    // The first half keeps the track descriptions and the earlier clusters, enough to open the
    // file and read packets before the cut.
    fs::resize_file(path, fs::file_size(path) / 2);
    qxtest::DemuxDriver driver;
    ASSERT_EQ(driver.open(path.string()).result, 0);
    const auto read = driver.readAll();
    EXPECT_GT(read.packets, 0);
    EXPECT_LT(read.result, 0);  // ends with an error or end of file, never hangs
}

}  // namespace

namespace {

// Noise in front of a valid file: streams that resynchronise (transport and
// program streams) still open; containers that must start at offset 0 fail
// cleanly with the first attempt's error.
TEST(BadInput, GarbagePrependedToAFile) {
    struct Case {
        const char* fixture;
        bool opens;
    };
    // 5000 is not a multiple of the 188-byte transport packet (26 × 188 = 4888, 112 left over), so
    // the reader cannot stay on a grid counted from offset 0 and has to search for the sync bytes.
    std::vector<std::uint8_t> noise(5000);
    std::uint32_t x = 7;
    for (auto& b : noise) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    for (const Case c : {Case{"h264_aac.ts", true}, Case{"mpeg2_mp2.mpg", true}, Case{"h264_flac.mkv", false},
                         Case{"h264_aac.mp4", false}}) {
        SCOPED_TRACE(c.fixture);
        ScratchDir dir;
        auto bytes = brimlo::testing::readFile(brimlo::testing::fixturePath(c.fixture));
        // Every byte of the fixture moves back by 5000, so the container's signature is no longer
        // at offset 0.
        bytes.insert(bytes.begin(), noise.begin(), noise.end());
        const auto path = dir.path() / (std::string("noisy-") + c.fixture);
        brimlo::testing::writeFile(path, bytes);
        qxtest::DemuxDriver driver;
        const auto outcome = driver.open(path.string());
        if (c.opens) {
            ASSERT_EQ(outcome.result, 0);
            // Opening alone is not enough: packets have to come out of the stream behind the
            // noise.
            EXPECT_GT(driver.readAll().packets, 0);
        } else {
            EXPECT_EQ(outcome.result, AVERROR_INVALIDDATA);
            EXPECT_EQ(outcome.hint, 0);
            EXPECT_EQ(driver.demuxer().formatContext(), nullptr);
        }
    }
}

}  // namespace

namespace {

// Builds a box with an 8-byte header and a filler payload. The declared size and the real payload
// length are separate arguments so that a row can make them disagree: ("moof", 24, 16) is
// consistent, as 8 + 16 = 24, while ("ftyp", 4096, 8) claims far more than its 16 bytes.
std::vector<std::uint8_t> boxBytes(const char* type, std::uint32_t size, std::size_t payload) {
    std::vector<std::uint8_t> b(8 + payload, 0x5A);
    for (int i = 0; i < 4; ++i) {
        // Box sizes are big-endian: the shifts run 24, 16, 8, 0, so 24 is stored as 00 00 00 18.
        b[i] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
        b[4 + i] = static_cast<std::uint8_t>(type[i]);
    }
    return b;
}

std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// What the open-failure diagnosis takes from the top level of a file that
// failed to open: whether it looks like MP4 (a valid first box of a type
// that starts such files, behind a zero head under 64 KiB) and whether a
// moof is among the walked boxes.
TEST(BadInput, TheDiagnosisWalksTheTopLevelBoxes) {
    // An mdat whose 64-bit largesize is 0: it runs to the end of the file.
    std::vector<std::uint8_t> largeToEnd = boxBytes("mdat", 1, 8 + 4096);
    // A 32-bit size of 1 says that a 64-bit size follows the header; bytes 8 to 15 are that field,
    // and the 4096 filler bytes after it are the media data.
    std::fill(largeToEnd.begin() + 8, largeToEnd.begin() + 16, 0);
    // The sizes place each box. With the moof last, the mdat covers 16 to 1048 (16 + 1032) and so
    // stops short of the end. The overrunning ftyp claims 4096 bytes in a 40-byte file, so the
    // walk never reaches the moof behind it. The zero head of 65536 bytes is exactly 64 KiB and
    // thus already too long.
    struct Row {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool mp4, moof, mdatToEnd;
    } rows[] = {
        {"ftyp, moof, mdat", cat({boxBytes("ftyp", 16, 8), boxBytes("moof", 24, 16), boxBytes("mdat", 4104, 4096)}), true,
         true, true},
        {"moof after the mdat", cat({boxBytes("ftyp", 16, 8), boxBytes("mdat", 1032, 1024), boxBytes("moof", 24, 16)}),
         true, true, false},
        {"mdat with a largesize of 0 first", largeToEnd, true, false, true},
        {"a first box of another type", cat({boxBytes("abcd", 16, 8), boxBytes("moof", 24, 16)}), false, false, false},
        {"a first box with a bad type byte", cat({boxBytes("ft\x01p", 16, 8), boxBytes("moof", 24, 16)}), false, false,
         false},
        {"a zero head of 64 KiB", cat({std::vector<std::uint8_t>(65536, 0), boxBytes("ftyp", 16, 8),
                                       boxBytes("moof", 24, 16)}),
         false, false, false},
        {"a moof beyond a box that overruns the file", cat({boxBytes("ftyp", 4096, 8), boxBytes("moof", 24, 16)}), true,
         false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir dir;
        const auto path = dir.path() / "head.mp4";
        brimlo::testing::writeFile(path, row.bytes);
        qxtest::DemuxDriver driver;
        // The diagnosis belongs to a failed open, so a row that opened would make the checks below
        // meaningless.
        ASSERT_LT(driver.open(path.string()).result, 0);
        const auto& d = driver.demuxer().openDiagnosis();
        EXPECT_EQ(d.mp4, row.mp4);
        EXPECT_EQ(d.moof, row.moof);
        EXPECT_EQ(d.mdatToEnd, row.mdatToEnd);
    }
}

}  // namespace

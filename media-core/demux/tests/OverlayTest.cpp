// The patch overlay: patches show through every read, at any boundary and past
// the physical end, and are never written back.
#include "LocalIOFixture.hpp"
#include "DemuxDriver.hpp"

#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include <algorithm>
#include <thread>

namespace {

using qxresil::Patch;
using qxresil::PatchList;

// Checks reads through a patch overlay at three levels: libavformat's avio calls, the static read
// and seek callbacks called directly, and a demuxer opened on a real transport stream. The
// parameterised suite compares what is read with a model built independently from the same patch
// list, then checks that the file on disk still holds its pattern. The edge tests cover exact
// return values, the growing size and generation count, and installs from several threads.
// Wherever bytes may already be buffered, the tests first fill the buffer, then install, then read
// the same position again.
constexpr std::int64_t kFileSize = 10000;
constexpr int kAvioBuffer = 4096;

// What a reader must see: the file, zeros up to the furthest patch, patches
// laid in list order.
std::vector<std::uint8_t> expectedView(const PatchList& patches) {
    // The view never gets shorter than the file. A patch at 9990 with 20 bytes makes it 10,010
    // bytes long, and one at 10500 with 500 bytes makes it 11,000, with zeros from 10000 to 10499.
    std::int64_t end = kFileSize;
    for (const auto& p : patches)
        if (p.offset >= 0) end = std::max(end, p.end());
    std::vector<std::uint8_t> view(static_cast<size_t>(end), 0);
    for (std::int64_t i = 0; i < kFileSize; ++i) view[static_cast<size_t>(i)] = qxtest::patternByte(i);
    // Copying in list order lets a later patch overwrite an earlier one: with 100 bytes at 2000
    // and 100 at 2050, bytes 2050 to 2099 come from the second. A patch with a negative offset is
    // dropped whole, even where its tail would reach byte 0 or beyond.
    for (const auto& p : patches)
        if (p.offset >= 0) std::copy(p.bytes.begin(), p.bytes.end(), view.begin() + p.offset);
    return view;
}

std::vector<std::uint8_t> fill(std::size_t n, std::uint8_t v) { return std::vector<std::uint8_t>(n, v); }

struct OverlayCase {
    const char* name;
    PatchList patches;
};

void PrintTo(const OverlayCase& c, std::ostream* os) { *os << c.name; }

// The bool goes to the fixture as its reader-thread switch, so each patch list runs both with and
// without that thread.
class Overlay : public ::testing::TestWithParam<std::tuple<OverlayCase, bool>> {};

TEST_P(Overlay, EveryReadShowsThePatchedView) {
    const auto& [c, readerThread] = GetParam();
    qxtest::LocalIOFixture f(kFileSize, kAvioBuffer, readerThread);
    f.io().installOverlay(std::make_shared<const PatchList>(c.patches));
    const auto want = expectedView(c.patches);

    EXPECT_EQ(avio_size(f.avio()), static_cast<std::int64_t>(want.size()));
    // Sequential reads in odd-sized pieces cross every buffer and patch edge.
    std::vector<std::uint8_t> got;
    // 777 does not divide 4096: five pieces end at 3885, so the sixth straddles the first buffer
    // edge.
    std::vector<std::uint8_t> piece(777);
    int n;
    // The last piece is usually short (10,000 bytes are twelve pieces and 676 bytes), so only n
    // bytes are appended. Zero or a negative error code ends the loop.
    while ((n = avio_read(f.avio(), piece.data(), static_cast<int>(piece.size()))) > 0)
        got.insert(got.end(), piece.begin(), piece.begin() + n);
    EXPECT_EQ(got, want);
    EXPECT_TRUE(avio_feof(f.avio()));

    // Seeks anywhere, backwards included.
    for (std::int64_t at : {std::int64_t{0}, std::int64_t{4090}, std::int64_t{9990}, std::int64_t{100},
                            static_cast<std::int64_t>(want.size()) - 5}) {
        ASSERT_EQ(avio_seek(f.avio(), at, SEEK_SET), at);
        std::vector<std::uint8_t> part(300);
        const int r = avio_read(f.avio(), part.data(), 300);
        // The expected length shrinks near the end of the patched view, not of the file. At 9990
        // it is 10 without patches, 20 with the patch across the physical end, and 300 when the
        // view is 11,000 bytes long.
        const auto expectLen = std::min<std::int64_t>(300, static_cast<std::int64_t>(want.size()) - at);
        // This must stop the test on a mismatch, because r is used as an iterator offset just
        // below and a negative error code would point before the buffer.
        ASSERT_EQ(r, expectLen) << "at " << at;
        EXPECT_TRUE(std::equal(part.begin(), part.begin() + r, want.begin() + at)) << "at " << at;
    }
    // Never written back.
    const auto stored = brimlo::testing::readFile(f.path());
    for (std::int64_t i = 0; i < kFileSize; ++i) ASSERT_EQ(stored[static_cast<size_t>(i)], qxtest::patternByte(i));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Overlay,
    ::testing::Combine(
        ::testing::Values(OverlayCase{"none", {}},
                          OverlayCase{"across_buffer_edge", {Patch{4090, fill(12, 0xAA)}}},
                          OverlayCase{"first_and_last_byte", {Patch{0, {0x11}}, Patch{kFileSize - 1, {0x22}}}},
                          OverlayCase{"later_wins", {Patch{2000, fill(100, 0x01)}, Patch{2050, fill(100, 0x02)}}},
                          OverlayCase{"across_physical_end", {Patch{9990, fill(20, 0xCC)}}},
                          OverlayCase{"past_logical_end", {Patch{10500, fill(500, 0xBB)}}},
                          OverlayCase{"negative_offset_ignored", {Patch{-5, fill(10, 0xEE)}, Patch{50, {0x33}}}}),
        ::testing::Bool()),
    [](const auto& info) {
        // The suffix keeps the two runs of a case apart, as gtest needs unique test names.
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_thread" : "_inline");
    });

// A read that ends at the physical end of a file with a patch 1,000 bytes
// beyond it delivers the zeros and the patch, then end of file.
TEST(OverlayEdges, ReadAtPhysicalEndFillsZerosUpToThePatch) {
    qxtest::LocalIOFixture f(kFileSize, kAvioBuffer, true);
    f.io().installOverlay(std::make_shared<const PatchList>(PatchList{Patch{10500, fill(500, 0xBB)}}));
    std::vector<std::uint8_t> buf(4096);
    ASSERT_EQ(qx::LocalFileIO::avioSeek(&f.io(), 9900, SEEK_SET), 9900);
    // From 9900 the one call returns 100 file bytes, 500 zeros and 500 patch bytes. That puts the
    // zeros at buf[100] to buf[599] and the patch at buf[600] to buf[1099].
    ASSERT_EQ(qx::LocalFileIO::avioRead(&f.io(), buf.data(), 4096), 1100);
    EXPECT_EQ(buf[99], qxtest::patternByte(9999));
    EXPECT_EQ(buf[100], 0);
    EXPECT_EQ(buf[599], 0);
    EXPECT_EQ(buf[600], 0xBB);
    EXPECT_EQ(buf[1099], 0xBB);
    EXPECT_EQ(qx::LocalFileIO::avioRead(&f.io(), buf.data(), 4096), AVERROR_EOF);
    // AVSEEK_SIZE asks for the size instead of moving, and the answer counts the patch: 10500 +
    // 500.
    EXPECT_EQ(qx::LocalFileIO::avioSeek(&f.io(), 0, AVSEEK_SIZE), 11000);
}

TEST(OverlayEdges, PatchesInstalledLaterShowOverBytesAlreadyInTheSlots) {
    qxtest::LocalIOFixture f(kFileSize, kAvioBuffer, true);
    std::vector<std::uint8_t> buf(100);
    // This read has to come before the install, so that bytes 0 to 99 have already been fetched
    // unpatched.
    ASSERT_EQ(qx::LocalFileIO::avioRead(&f.io(), buf.data(), 100), 100);
    f.io().installOverlay(std::make_shared<const PatchList>(PatchList{Patch{10, {0x77}}}));
    ASSERT_EQ(qx::LocalFileIO::avioSeek(&f.io(), 0, SEEK_SET), 0);
    ASSERT_EQ(qx::LocalFileIO::avioRead(&f.io(), buf.data(), 100), 100);
    EXPECT_EQ(buf[10], 0x77);
    EXPECT_EQ(f.io().overlayGeneration(), 1);
}

TEST(OverlayEdges, InstallersOnSeveralThreadsLoseNoPatch) {
    qxtest::LocalIOFixture f(kFileSize, kAvioBuffer, false);
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    std::vector<std::thread> installers;
    for (int t = 0; t < kThreads; ++t)
        installers.emplace_back([&, t] {
            // Thread t owns offsets t * 200 to t * 200 + 199, so the 800 one-byte patches never
            // overlap. A lost one shows both in the list size and as a wrong byte at its own
            // offset.
            for (int i = 0; i < kEach; ++i)
                f.io().addPatches({Patch{std::int64_t(t) * kEach + i, {std::uint8_t(0xA0 + t)}}});
        });
    for (auto& th : installers) th.join();
    const auto list = f.io().overlay();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), std::size_t(kThreads * kEach));
    EXPECT_EQ(f.io().overlayGeneration(), kThreads * kEach);
    std::vector<std::uint8_t> buf(kThreads * kEach);
    ASSERT_EQ(qx::LocalFileIO::avioRead(&f.io(), buf.data(), kThreads * kEach), kThreads * kEach);
    // The value names the thread that wrote it: offset 450 is in the third block, so it must read
    // 0xA2.
    for (int i = 0; i < kThreads * kEach; ++i) ASSERT_EQ(buf[i], 0xA0 + i / kEach) << i;
}

TEST(OverlayEdges, CutRangeReadsAsEndOfFile) {
    qxtest::LocalIOFixture f(kFileSize, kAvioBuffer, false);
    f.io().cutRanges = {{1000, 2000}};
    std::vector<std::uint8_t> buf(4096);
    ASSERT_EQ(qx::LocalFileIO::avioSeek(&f.io(), 500, SEEK_SET), 500);
    // The read from 500 stops at the cut's start and returns the 500 bytes before it. The next one
    // starts on the cut and reports end of file, though the file goes on to 10,000.
    EXPECT_EQ(qx::LocalFileIO::avioRead(&f.io(), buf.data(), 4096), 500);
    EXPECT_EQ(qx::LocalFileIO::avioRead(&f.io(), buf.data(), 4096), AVERROR_EOF);
    EXPECT_EQ(f.io().cutHitPos, 1000);
}

TEST(OverlayEdges, SeeksWithBadArgumentsAreRefused) {
    qxtest::LocalIOFixture f(kFileSize, kAvioBuffer, false);
    EXPECT_EQ(qx::LocalFileIO::avioSeek(&f.io(), -1, SEEK_SET), AVERROR(EINVAL));
    // Counted from the end, this lands at 10000 - 20000, before the start of the file. The -10
    // below is accepted because it lands at 9990.
    EXPECT_EQ(qx::LocalFileIO::avioSeek(&f.io(), -20000, SEEK_END), AVERROR(EINVAL));
    EXPECT_EQ(qx::LocalFileIO::avioSeek(&f.io(), 0, 42), AVERROR(EINVAL));
    EXPECT_EQ(qx::LocalFileIO::avioSeek(&f.io(), -10, SEEK_END), kFileSize - 10);
}

TEST(OverlayEdges, ReadAtShowsStoredBytes) {
    qxtest::LocalIOFixture f(kFileSize, kAvioBuffer, true);
    std::vector<std::uint8_t> buf(3000);
    EXPECT_EQ(f.io().readAt(9000, buf.data(), 3000, false), 1000);  // short only at the end
    EXPECT_EQ(buf[0], qxtest::patternByte(9000));
    EXPECT_EQ(f.io().readAt(0, buf.data(), 0, false), 0);
    EXPECT_EQ(f.io().readAt(-1, buf.data(), 10, false), AVERROR(EINVAL));
    EXPECT_EQ(f.io().readAt(0, nullptr, 10, false), AVERROR(EINVAL));
}

// Patches installed while libavformat holds buffered bytes: the buffer is
// refilled from the same position, so the patched bytes are read, not skipped.
TEST(OverlayEdges, InstallingPatchesRefillsTheReadBufferFromTheSamePosition) {
    brimlo::testing::ScratchDir dir;
    const auto path = dir.copyOf("h264_aac.ts");
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(path));
    qxtest::DemuxDriver driver;
    ASSERT_EQ(driver.open(path.string()).result, 0);
    AVIOContext* pb = driver.demuxer().formatContext()->pb;
    ASSERT_EQ(avio_seek(pb, 1000, SEEK_SET), 1000);
    avio_r8(pb);  // the buffer now holds the bytes after 1001
    // The second patch lies 10 bytes past the physical end, so the size becomes size + 11. The
    // true asks for the read buffer to be dropped; the bytes after 1001 were buffered unpatched.
    ASSERT_TRUE(driver.demuxer().installPatches({Patch{1001, {0xDE, 0xAD}}, Patch{size + 10, {0x5A}}}, true));
    EXPECT_EQ(avio_tell(pb), 1001);
    EXPECT_EQ(avio_r8(pb), 0xDE);
    EXPECT_EQ(avio_r8(pb), 0xAD);
    EXPECT_EQ(avio_size(pb), size + 11);
    ASSERT_EQ(avio_seek(pb, size + 10, SEEK_SET), size + 10);
    EXPECT_EQ(avio_r8(pb), 0x5A);
    EXPECT_EQ(brimlo::testing::readFile(path), brimlo::testing::readFile(brimlo::testing::fixturePath("h264_aac.ts")));

    driver.abort();
    EXPECT_FALSE(driver.demuxer().installPatches({Patch{0, {0x00}}}, true));
}

// A repair installed from another thread than the demux owner's leaves
// libavformat's buffer to its owner, which drops it before its next read, so
// the patched bytes are read there and the buffer is never touched by two
// threads.
TEST(OverlayEdges, AFlushAskedForFromAnotherThreadIsMadeByTheOwnersNextRead) {
    brimlo::testing::ScratchDir dir;
    const auto path = dir.copyOf("h264_aac.ts");
    qxtest::DemuxDriver driver;
    ASSERT_EQ(driver.open(path.string()).result, 0);
    AVIOContext* pb = driver.demuxer().formatContext()->pb;
    ASSERT_EQ(avio_seek(pb, 1000, SEEK_SET), 1000);
    avio_r8(pb);
    // These pointers and the byte under them are the evidence that the other thread's install left
    // the buffer alone.
    const unsigned char* const bufPtr = pb->buf_ptr;
    const unsigned char* const bufEnd = pb->buf_end;
    const std::uint8_t stored = *pb->buf_ptr;
    // If the file already held 0xDE here, a patched and an unpatched read would look the same.
    ASSERT_NE(stored, 0xDE);
    std::thread repair([&] { EXPECT_TRUE(driver.demuxer().installPatches({Patch{1001, {0xDE, 0xAD}}}, true)); });
    repair.join();
    EXPECT_EQ(pb->buf_ptr, bufPtr);
    EXPECT_EQ(pb->buf_end, bufEnd);
    EXPECT_EQ(*pb->buf_ptr, stored);
    EXPECT_EQ(avio_tell(pb), 1001);

    AVPacket* pkt = av_packet_alloc();
    // This read on the owner's thread carries out the pending flush. Without it, the seek back to
    // 1001 could be met from the old buffer and show the stored byte.
    ASSERT_EQ(driver.demuxer().readPacket(pkt), 1);
    av_packet_free(&pkt);
    ASSERT_EQ(avio_seek(pb, 1001, SEEK_SET), 1001);
    EXPECT_EQ(avio_r8(pb), 0xDE);
    EXPECT_EQ(avio_r8(pb), 0xAD);
}

// Repairs on several threads installing at once: every patch stays.
TEST(OverlayEdges, ConcurrentInstallersThroughTheDemuxerLoseNoPatch) {
    qxtest::DemuxDriver driver;
    ASSERT_EQ(driver.open(brimlo::testing::fixturePath("h264_aac.ts").string()).result, 0);
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    std::vector<std::thread> installers;
    for (int t = 0; t < kThreads; ++t)
        installers.emplace_back([&, t] {
            // The false asks for no flush, so the test empties the buffer itself once the
            // installers have joined.
            for (int i = 0; i < kEach; ++i)
                driver.demuxer().installPatches({Patch{std::int64_t(t) * kEach + i, {std::uint8_t(0xA0 + t)}}},
                                                false);
        });
    for (auto& th : installers) th.join();
    AVIOContext* pb = driver.demuxer().formatContext()->pb;
    // Opening the file has left bytes in the buffer. They are dropped before the seek, or offset 0
    // could be served from bytes read before the patches.
    avio_flush(pb);
    pb->eof_reached = 0;
    ASSERT_EQ(avio_seek(pb, 0, SEEK_SET), 0);
    std::vector<std::uint8_t> buf(kThreads * kEach);
    ASSERT_EQ(avio_read(pb, buf.data(), kThreads * kEach), kThreads * kEach);
    int lost = 0;
    // Counting the mismatches instead of stopping at the first shows how many patches were lost.
    for (int i = 0; i < kThreads * kEach; ++i) lost += buf[i] != 0xA0 + i / kEach;
    EXPECT_EQ(lost, 0);
}

}  // namespace

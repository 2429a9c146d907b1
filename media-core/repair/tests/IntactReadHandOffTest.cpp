// An intact file read to its end through the read path, with the container
// repairs installed as the player installs them, in every container: the
// read-time checks judge bytes the packet reads just fetched (or the header
// right after them), so on a local volume they read nothing through the
// reader thread. Each such read was a hand-off to that thread, and the first
// one started it, after which every sequential read of the file went through
// it too. Each file is read as it lies and as a copy just written, whose
// reads are also watched for zeros a writer has not filled yet. The reads
// go straight into libavformat's buffer (a copy out of a read slot each was
// a second pass over the whole file), and a second open of the copy just
// written asks the process table nothing the first one just asked.
#include "repair/ContainerRepairs.hpp"

#include "demux/SourceGrowth.hpp"
#include "demux/tests/DemuxDriver.hpp"
#include "io/RecoveryRegistry.hpp"
#include "io/TsLaneState.hpp"

#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/packet.h>
}

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace {

// Reads the demuxer's packets to the end of the file: how many there were.
std::int64_t readToEnd(qx::Demuxer& demuxer) {
    AVPacket* pkt = av_packet_alloc();
    std::int64_t packets = 0;
    while (demuxer.readPacket(pkt) == 1) {
        ++packets;
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    return packets;
}

// Reads an intact file's packets to the end (more than 20, none needing a
// repair): the local I/O they came through.
std::shared_ptr<qx::LocalFileIO> readIntactToEnd(qx::Demuxer& demuxer, std::int64_t& packets) {
    packets = readToEnd(demuxer);
    EXPECT_GT(packets, 20);
    EXPECT_TRUE(demuxer.takeRecoveryEvents().empty()) << "an intact file needs no repair";
    return demuxer.currentLocalIO();
}

class IntactReadHandOffs : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override { qxresil::installContainerRepairs(); }
};

void expectNoHandOff(const std::string& path) {
    SCOPED_TRACE(path);
    qxtest::DemuxDriver driver;
    const auto opened = driver.open(path);
    ASSERT_EQ(opened.result, 0);
    EXPECT_TRUE(opened.events.empty()) << "an intact file needs no repair";
    std::int64_t packets = 0;
    const auto io = readIntactToEnd(driver.demuxer(), packets);
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->readerHandoffs(), 0u) << packets << " packets";
    EXPECT_FALSE(io->readerThreadStarted());
    EXPECT_GT(io->directReads(), 0u);
    EXPECT_EQ(io->slotCopyBytes(), 0u) << "bytes copied from the read slots into libavformat's buffer";
    // A demuxer that steps between interleaved tracks jumps every few samples:
    // a whole buffer read after each jump read the file several times over.
    const auto size = static_cast<std::uint64_t>(std::filesystem::file_size(path));
    EXPECT_LE(io->stats().byteCount, 2 * size + 64 * 1024) << io->stats().jumpCount << " jumps";
}

TEST_P(IntactReadHandOffs, ReadTimeChecksHandNoReadToTheReaderThread) {
    expectNoHandOff(brimlo::testing::fixturePath(GetParam()).string());
    const brimlo::testing::ScratchDir dir;
    const std::string copy = dir.copyOf(GetParam()).string();
    expectNoHandOff(copy);
    const std::uint64_t walks = qx::writerTableWalks();
    expectNoHandOff(copy);
    EXPECT_EQ(qx::writerTableWalks(), walks) << "the writer of an unchanged file looked up again";
}

// The open-time checks of a transport stream (the program scan, the
// transport header, ADTS and video PES header checks) judge the same head of
// the file: it is read once for them all, where each read it on its own
// before (four times the bytes of a small file).
TEST(IntactOpenReads, TransportStreamChecksReadTheHeadOnce) {
    qxresil::installContainerRepairs();
    for (const char* name : {"h264_aac.ts", "h264_ac3.m2ts"}) {
        SCOPED_TRACE(name);
        const std::string path = brimlo::testing::fixturePath(name).string();
        qxtest::DemuxDriver driver;
        ASSERT_EQ(driver.open(path).result, 0);
        const auto size = static_cast<std::uint64_t>(std::filesystem::file_size(path));
        const qx::Demuxer& demuxer = driver.demuxer();
        EXPECT_LE(demuxer.plannerBytes(), size + 64 * 1024);
        EXPECT_LE(demuxer.plannerReads(), 3u);
    }
}

// The head window the open-time checks of a transport stream share is a MiB
// and more: made afresh at every open it came from new pages, a page fault
// per 4 KiB of it at every open. A second open of a transport stream takes
// the buffer the first one gave back.
TEST(IntactOpenReads, TransportStreamHeadWindowIsKeptBetweenOpens) {
    qxresil::installContainerRepairs();
    const std::string path = brimlo::testing::fixturePath("h264_aac.ts").string();
    {
        qxtest::DemuxDriver driver;
        ASSERT_EQ(driver.open(path).result, 0);
    }
    const std::uint64_t made = qxresil::tsWindowBlocksMade();
    for (int open = 0; open < 3; ++open) {
        qxtest::DemuxDriver driver;
        ASSERT_EQ(driver.open(path).result, 0);
        readToEnd(driver.demuxer());
    }
    EXPECT_EQ(qxresil::tsWindowBlocksMade(), made) << "window buffers made afresh";
}

// The bytes this process has read through read calls so far (rchar).
std::uint64_t processReadBytes() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

// The open-time AVI index check tests 32 entries spread over the file
// against the 8-byte chunk headers they point at: each is read as it is,
// where each cost a 64 KiB block of the planners' cache (2 MB of a file of
// 2.7 MB). The whole open, libavformat's reads included, reads a fraction.
TEST(IntactOpenReads, AviIndexSamplesReadTheirHeadersOnly) {
    qxresil::installContainerRepairs();
    const std::string path = brimlo::testing::fixturePath("mpeg4_mp3_long.avi").string();
    const auto size = static_cast<std::uint64_t>(std::filesystem::file_size(path));
    qxtest::DemuxDriver driver;
    const std::uint64_t before = processReadBytes();
    ASSERT_EQ(driver.open(path).result, 0);
    const std::uint64_t read = processReadBytes() - before;
    ASSERT_GT(size, 2u << 20);
    EXPECT_LE(read, size / 4);
}

// The fragment check of a fragmented MP4 walks each fragment's boxes (a
// dozen headers of a few bytes) just after libavformat read them: they come
// out of libavformat's buffer, not a system call each. The movie box and the
// index at the end, walked once by the first check, come through the
// planners' blocks: a handful of reads, not one per box header.
TEST(IntactFragmentReads, FragmentChecksReadTheBytesLibavformatJustRead) {
    qxresil::installContainerRepairs();
    for (const char* name : {"h264_aac_frag.mp4", "h264_aac_6s_sidx.mp4"}) {
        SCOPED_TRACE(name);
        qxtest::DemuxDriver driver;
        ASSERT_EQ(driver.open(brimlo::testing::fixturePath(name).string()).result, 0);
        std::int64_t packets = 0;
        const auto io = readIntactToEnd(driver.demuxer(), packets);
        ASSERT_NE(io, nullptr);
        EXPECT_GE(io->checkReadsFromAvioBuffer(), 20u) << "the fragments' box headers";
        EXPECT_LE(io->checkReadsFromFile(), 4u) << io->checkReadsFromAvioBuffer() << " from libavformat's buffer";
    }
}

// Every packet of an intact file passes the read-time checks, but a check
// whose delivery watch (transport streams) or open-time frame walk (raw
// audio: the first MiB) has judged the bytes under the packet already is not
// asked: the repair would decline it at once, and asking it cost a call
// through the registry per packet (a tenth of the read path's own work on a
// raw AAC file). Only packets the watches have not reached are asked: none
// but the last at the end of the file.
TEST(IntactReadDispatch, JudgedPacketsAreNotHandedToTheReadTimeRepairs) {
    qxresil::installContainerRepairs();
    const std::shared_ptr<const qx::RecoveryRegistry> installed = qx::recoveryRegistry();
    auto asks = std::make_shared<std::map<std::string, int>>();
    qx::RecoveryRegistry table = *installed;
    const auto counted = [&asks](const char* name, auto routine) {
        return [asks, name, routine](auto&&... args) {
            ++(*asks)[name];
            return routine(std::forward<decltype(args)>(args)...);
        };
    };
    table.attemptRawAudioFrameRecovery = counted("raw-audio", installed->attemptRawAudioFrameRecovery);
    table.attemptTsTransportRecovery = counted("ts-hdr", installed->attemptTsTransportRecovery);
    table.attemptTsAdtsRecovery = counted("ts-adts", installed->attemptTsAdtsRecovery);
    table.attemptTsPesHeaderRecovery = counted("ts-pes", installed->attemptTsPesHeaderRecovery);
    qx::installRecoveryRegistry(table);

    for (const char* name : {"aac.aac", "ac3.ac3", "h264_aac.ts", "h264_ac3.m2ts"}) {
        SCOPED_TRACE(name);
        asks->clear();
        qxtest::DemuxDriver driver;
        ASSERT_EQ(driver.open(brimlo::testing::fixturePath(name).string()).result, 0);
        const std::int64_t packets = readToEnd(driver.demuxer());
        EXPECT_GT(packets, 50);
        EXPECT_TRUE(driver.demuxer().takeRecoveryEvents().empty()) << "an intact file needs no repair";
        for (const auto& [repair, count] : *asks) EXPECT_LE(count, 4) << repair << " asked; " << packets << " packets";
    }
    qx::installRecoveryRegistry(*installed);
}

INSTANTIATE_TEST_SUITE_P(Containers, IntactReadHandOffs,
                         ::testing::Values("h264_aac.mp4", "h264_aac_6s_sidx.mp4", "h264_aac_frag.mp4", "h264_flac.mkv",
                                           "vp9_opus.webm", "h264_aac.ts", "h264_ac3.m2ts", "mpeg2_mp2.mpg",
                                           "theora_vorbis.ogg", "mpeg4_mp3.avi", "wmv2_wmav2.asf", "h264_aac.flv",
                                           "rv20_ac3.rm", "aac.aac", "ac3.ac3"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

}  // namespace

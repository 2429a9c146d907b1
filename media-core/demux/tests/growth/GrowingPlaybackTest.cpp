// Playback of files while a writer thread appends to them, on a test clock
// that a pump thread moves 5 ms for every real millisecond.
#include "ReadFixture.hpp"
#include "demux/Demuxer.hpp"
#include "demux/SourceGrowth.hpp"
#include "demux/SourceStatStall.hpp"
#include "io/AuxWorkerQuota.hpp"
#include "platform/Clock.hpp"

#include "brimlo/testing/Fixtures.hpp"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;

// No packet (stream and decode time) of the tally is delivered twice.
void expectEachPacketOnce(const qxtest::ReadTally& tally) {
    std::set<std::pair<int, std::int64_t>> seen;
    for (const auto& p : tally.packets) {
        if (p.discarded) continue;
        EXPECT_TRUE(seen.insert({p.stream, p.dts}).second) << "stream " << p.stream << " dts " << p.dts;
    }
}

// Where the top-level fragment headers of an MP4 file start.
std::vector<std::size_t> moofOffsets(const std::vector<std::uint8_t>& file) {
    std::vector<std::size_t> offsets;
    for (std::size_t at = 0; at + 8 <= file.size();) {
        const std::size_t size = (std::size_t{file[at]} << 24) | (file[at + 1] << 16) | (file[at + 2] << 8) | file[at + 3];
        if (std::equal(file.begin() + static_cast<std::ptrdiff_t>(at) + 4, file.begin() + static_cast<std::ptrdiff_t>(at) + 8,
                       "moof"))
            offsets.push_back(at);
        if (size < 8) break;
        at += size;
    }
    return offsets;
}

// Where the Clusters of a Matroska file start (their element ID, searched).
std::vector<std::size_t> clusterOffsets(const std::vector<std::uint8_t>& file) {
    static constexpr std::uint8_t kCluster[] = {0x1F, 0x43, 0xB6, 0x75};
    std::vector<std::size_t> offsets;
    for (auto at = file.begin(); (at = std::search(at, file.end(), std::begin(kCluster), std::end(kCluster))) != file.end();
         ++at)
        offsets.push_back(static_cast<std::size_t>(at - file.begin()));
    return offsets;
}

// Inside the CRC-32 element that opens the Cluster starting at `cluster`: two
// bytes into its four-byte value.
std::size_t insideClusterCrc(const std::vector<std::uint8_t>& file, std::size_t cluster) {
    static constexpr std::uint8_t kCrc32[] = {0xBF, 0x84};
    const auto from = file.begin() + static_cast<std::ptrdiff_t>(cluster);
    const auto to = file.begin() + static_cast<std::ptrdiff_t>(std::min(cluster + 16, file.size()));
    const auto at = std::search(from, to, std::begin(kCrc32), std::end(kCrc32));
    return at == to ? 0 : static_cast<std::size_t>(at - file.begin()) + 4;
}

// Every 100th transport packet of an MPEG-TS file.
std::vector<std::size_t> transportPacketOffsets(const std::vector<std::uint8_t>& file) {
    std::vector<std::size_t> offsets;
    for (std::size_t at = 0; at + 188 <= file.size(); at += 100 * 188) offsets.push_back(at);
    return offsets;
}

// The packets of each stream (decode time and byte position), in the order
// delivered; those dropped on the way back after a reopen left out.
std::map<int, std::vector<std::pair<std::int64_t, std::int64_t>>> packetsPerStream(const qxtest::ReadTally& tally) {
    std::map<int, std::vector<std::pair<std::int64_t, std::int64_t>>> packets;
    for (const auto& p : tally.packets)
        if (!p.discarded) packets[p.stream].emplace_back(p.dts, p.pos);
    return packets;
}

class GrowingPlaybackTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::clock::setUptimeOverrideForTesting([this] { return now.load(); });
        qx::setWriterLookupForTesting([this](const std::string&) { return writer.load(); });
        pump = std::thread([this] {
            while (!stopPump.load()) {
                now += 5'000;
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    void TearDown() override {
        stopPump = true;
        if (writerThread.joinable()) writerThread.join();
        pump.join();
        qx::setWriterLookupForTesting({});
        platform::clock::setUptimeOverrideForTesting({});
    }

    // Appends bytes [from, to) of source to path in chunks, one every real
    // millisecond; the writer holds the file while it writes and lets it go
    // when stopping is true at the end.
    void startWriter(const std::filesystem::path& path, std::vector<std::uint8_t> source, std::size_t from,
                     std::size_t to, std::size_t chunk) {
        writerThread = std::thread([this, path, source = std::move(source), from, to, chunk] {
            std::ofstream out(path, std::ios::binary | std::ios::app);
            for (std::size_t at = from; at < to && !stopPump.load(); at += chunk) {
                const std::size_t n = std::min(chunk, to - at);
                out.write(reinterpret_cast<const char*>(source.data() + at), static_cast<std::streamsize>(n));
                out.flush();
                std::this_thread::sleep_for(1ms);
            }
            writer = qx::kWriterAbsent;
        });
    }

    // Reads the file to its end (at most maxPackets) while it is written in
    // steps: the first step is the file at the open; up to the second is
    // written at once (the file changes after the open, before the reader
    // reaches the end of what the open parsed: it is known to be written from
    // the start), each later step once the reader waits at the write front or
    // at the end of the structure it parsed; then the writer lets the file go.
    void readWhileWrittenInSteps(const std::filesystem::path& path, const std::vector<std::uint8_t>& full,
                                 const std::vector<std::size_t>& steps, int maxPackets, qx::Demuxer& demuxer,
                                 qxtest::ReadTally& tally) {
        writeStart(path, full, steps[0]);
        ASSERT_EQ(demuxer.open(path.string(), false), 0);
        std::atomic<bool> readerDone{false};
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out.write(reinterpret_cast<const char*>(full.data() + steps[0]),
                  static_cast<std::streamsize>(steps[1] - steps[0]));
        out.flush();
        writerThread = std::thread([&] {
            for (std::size_t i = 2; i < steps.size(); ++i) {
                while (!readerDone.load() && !stopPump.load() && !demuxer.sourceGrowthState().waiting)
                    std::this_thread::sleep_for(1ms);
                out.write(reinterpret_cast<const char*>(full.data() + steps[i - 1]),
                          static_cast<std::streamsize>(steps[i] - steps[i - 1]));
                out.flush();
                // The reader takes the step before the next is written (a
                // reader that keeps waiting over it gets the next step after a while).
                for (int n = 0; n < 200 && !readerDone.load() && demuxer.sourceGrowthState().waiting; ++n)
                    std::this_thread::sleep_for(1ms);
            }
            out.close();
            writer = qx::kWriterAbsent;
        });
        tally = qxtest::readToEnd(demuxer, maxPackets);
        readerDone = true;
        writerThread.join();
    }

    // The first `size` bytes of the file, written as the file at the open.
    static void writeStart(const std::filesystem::path& path, const std::vector<std::uint8_t>& full, std::size_t size) {
        brimlo::testing::writeFile(
            path, std::vector<std::uint8_t>(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(size)));
    }

    // The file grows once, by 8 KiB from 48 KiB on; then its writer goes quiet.
    static void growOnceThenQuiet(const std::filesystem::path& path, const std::vector<std::uint8_t>& full) {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out.write(reinterpret_cast<const char*>(full.data() + 48 * 1024), 8 * 1024);
    }
    // Whether the reader comes to wait at the write front (within 20 s).
    static bool waitsAtWriteFront(const qx::Demuxer& demuxer) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!demuxer.sourceGrowthState().waiting && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        return demuxer.sourceGrowthState().waiting;
    }

    static qxtest::ReadTally readComplete(const std::filesystem::path& path) {
        qx::Demuxer demuxer;
        EXPECT_EQ(demuxer.open(path.string(), false), 0);
        return qxtest::readToEnd(demuxer);
    }
    static int delivered(const qxtest::ReadTally& tally) {
        int n = 0;
        for (const auto& [stream, count] : tally.perStream) n += count;
        return n;
    }

    std::atomic<std::int64_t> now{1'000'000};
    std::atomic<std::int32_t> writer{qx::kWriterPresent};
    std::atomic<bool> stopPump{false};
    std::thread pump, writerThread;
    brimlo::testing::ScratchDir dir;
};

// A recording being written: the reader waits at the write front and plays
// every packet the complete file holds, then ends cleanly once the writer
// has gone.
TEST_F(GrowingPlaybackTest, MatroskaAndTransportStreamPlayWhileGrowing) {
    for (const char* fixture : {"h264_flac.mkv", "h264_aac.ts"}) {
        SCOPED_TRACE(fixture);
        writer = qx::kWriterPresent;
        const auto full = brimlo::testing::readFile(brimlo::testing::fixturePath(fixture));
        const qxtest::ReadTally complete = readComplete(brimlo::testing::fixturePath(fixture));
        ASSERT_GT(delivered(complete), 20);

        const auto path = dir.path() / (std::string("growing-") + fixture);
        const std::size_t start = 24 * 1024;
        writeStart(path, full, start);
        qx::Demuxer demuxer;
        ASSERT_EQ(demuxer.open(path.string(), false), 0);
        startWriter(path, full, start, full.size(), 4096);
        const qxtest::ReadTally tally = qxtest::readToEnd(demuxer);
        writerThread.join();

        EXPECT_EQ(tally.result, 0);  // a clean end of stream
        EXPECT_EQ(tally.errors, 0);
        EXPECT_EQ(delivered(tally), delivered(complete));
        EXPECT_EQ(demuxer.sourceGrowthState().mode, qx::kGrowthSettled);
        EXPECT_FALSE(demuxer.sourceGrowthState().waiting);
    }
}

// The writer stops for good part-way: playback ends cleanly at what was
// written, without an error and without waiting forever.
TEST_F(GrowingPlaybackTest, WriterThatStopsEndsPlaybackAtWhatWasWritten) {
    const auto full = brimlo::testing::readFile(brimlo::testing::fixturePath("h264_aac.ts"));
    const auto path = dir.path() / "cut.ts";
    const std::size_t start = 24 * 1024, cut = full.size() * 3 / 5 / 188 * 188;
    writeStart(path, full, start);
    qx::Demuxer demuxer;
    ASSERT_EQ(demuxer.open(path.string(), false), 0);
    startWriter(path, full, start, cut, 4096);
    const qxtest::ReadTally tally = qxtest::readToEnd(demuxer);
    writerThread.join();

    EXPECT_EQ(tally.result, 0);
    EXPECT_GT(delivered(tally), 10);
    for (const auto& p : tally.packets) EXPECT_LT(p.pos, static_cast<std::int64_t>(cut));
    EXPECT_EQ(demuxer.sourceGrowthState().mode, qx::kGrowthSettled);
}

// A complete fast-start MP4 to which a writer appends after the open: its
// structure ends long before the file does. It is parsed again once, and the
// same end is then not reopened over and over: playback ends.
TEST_F(GrowingPlaybackTest, StructuralEndOfAGrownFileIsNotReopenedInALoop) {
    const auto path = dir.path() / "recording.mp4";
    std::filesystem::copy_file(brimlo::testing::fixturePath("h264_aac_faststart.mp4"), path);
    const qxtest::ReadTally complete = readComplete(path);
    qx::Demuxer demuxer;
    ASSERT_EQ(demuxer.open(path.string(), false), 0);
    startWriter(path, std::vector<std::uint8_t>(1 << 20, 0x47), 0, 1 << 20, 64 * 1024);
    writerThread.join();
    writer = qx::kWriterAbsent;

    const qxtest::ReadTally tally = qxtest::readToEnd(demuxer, 20 * delivered(complete));
    EXPECT_EQ(tally.result, 0);
    EXPECT_EQ(delivered(tally), delivered(complete));
    EXPECT_GE(demuxer.growthReopenCount(), 1);
    EXPECT_LE(demuxer.growthReopenCount(), 2);
}

// A fragmented recording to which fragments were appended after the open: the
// structure read at the open ends at the last fragment then written, the file
// is parsed again while playback goes on, and every packet of the complete
// file is delivered exactly once.
TEST_F(GrowingPlaybackTest, AGrownFileIsParsedAgainWithoutDeliveringAPacketTwice) {
    const auto full = brimlo::testing::readFile(brimlo::testing::fixturePath("h264_aac_6s_frag.mp4"));
    const qxtest::ReadTally complete = readComplete(brimlo::testing::fixturePath("h264_aac_6s_frag.mp4"));
    // The start of the third fragment: the file as written before the open.
    const std::vector<std::size_t> moofs = moofOffsets(full);
    ASSERT_GE(moofs.size(), 3u);
    const std::size_t cut = moofs[2];
    const auto path = dir.path() / "recording.mp4";
    writeStart(path, full, cut);
    qx::Demuxer demuxer;
    ASSERT_EQ(demuxer.open(path.string(), false), 0);
    // The rest is written before the reader reaches the end it parsed.
    startWriter(path, full, cut, full.size(), 16 * 1024);
    writerThread.join();
    const qxtest::ReadTally tally = qxtest::readToEnd(demuxer, 20 * delivered(complete));

    EXPECT_EQ(tally.result, 0);
    EXPECT_GE(demuxer.growthReopenCount(), 1);
    EXPECT_EQ(delivered(tally), delivered(complete));
    expectEachPacketOnce(tally);
}

// A recording read while its writer adds the rest in steps, the first one
// before the reader reaches the end parsed at the open, each later one only
// once the reader waits at the write front; the first ending in the middle of a
// fragment and the last adding less than one fragment: the structure parsed
// at each reopen ends in a partly written fragment, and what is written after
// it is parsed again too. Every packet of the complete file is delivered
// exactly once.
TEST_F(GrowingPlaybackTest, FragmentsWrittenAfterAReopenMidFragmentAreRead) {
    const auto full = brimlo::testing::readFile(brimlo::testing::fixturePath("h264_aac_6s_frag.mp4"));
    const qxtest::ReadTally complete = readComplete(brimlo::testing::fixturePath("h264_aac_6s_frag.mp4"));
    const std::vector<std::size_t> moofs = moofOffsets(full);
    ASSERT_GE(moofs.size(), 6u);
    // Open at the third fragment; then the middle of the fifth fragment's
    // media data, the middle of the sixth fragment's header, the end.
    const std::vector<std::size_t> steps{moofs[2], (moofs[4] + moofs[5]) / 2, moofs[5] + 100, full.size()};
    qx::Demuxer demuxer;
    qxtest::ReadTally tally;
    ASSERT_NO_FATAL_FAILURE(
        readWhileWrittenInSteps(dir.path() / "recording.mp4", full, steps, 20 * delivered(complete), demuxer, tally));

    EXPECT_EQ(tally.result, 0);
    EXPECT_EQ(delivered(tally), delivered(complete));
    expectEachPacketOnce(tally);
}

// A recording read while the test writes it in steps, each step ending at a
// chosen byte of the container's structure: inside a box or element header,
// inside a payload, exactly at a boundary. The file holds the first step at
// the open; each later step is written once the reader waits at the write
// front or at the end of the structure it parsed. Wherever a step ends, the
// reader waits, reads on once more bytes are there and delivers every packet
// of the finished file, in order, none twice, then ends cleanly once the
// writer has let go of the file.
TEST_F(GrowingPlaybackTest, ARecordingIsFollowedWhereverAStepEnds) {
    struct Case {
        const char* fixture;
        // Where the container's top-level pieces start: fragments, Clusters,
        // transport packets.
        std::vector<std::size_t> (*pieces)(const std::vector<std::uint8_t>&);
        // A further step inside the first child of a piece, where the
        // container has one worth cutting (0: none).
        std::size_t (*insideFirstChild)(const std::vector<std::uint8_t>&, std::size_t) = nullptr;
    };
    const Case cases[] = {
        {"h264_aac_6s_frag.mp4", moofOffsets},
        // A segment index at the head naming every fragment, a random access
        // index at the tail.
        {"h264_aac_6s_sidx.mp4", moofOffsets},
        {"h264_aac_30s.mkv", clusterOffsets, insideClusterCrc},
        {"h264_aac.ts", transportPacketOffsets},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        writer = qx::kWriterPresent;
        const auto full = brimlo::testing::readFile(brimlo::testing::fixturePath(c.fixture));
        const qxtest::ReadTally complete = readComplete(brimlo::testing::fixturePath(c.fixture));
        const std::vector<std::size_t> at = c.pieces(full);
        ASSERT_GE(at.size(), 6u);
        std::vector<std::size_t> steps{
            at[1],                    // the open: exactly at a boundary
            at[2] + 4,                // inside a header
            at[3] + 100,              // inside the first child's payload (a fragment's run table)
            (at[3] + at[4]) / 2 + 1,  // inside the media payload
            at[4] + 24,               // inside a child's header
            at[5],                    // exactly at a boundary
            full.size()};
        if (c.insideFirstChild) {
            // Inside a small first child that is skipped, not read (a
            // Cluster's CRC-32).
            const std::size_t inside = c.insideFirstChild(full, at[3]);
            ASSERT_GT(inside, at[2] + 4);
            ASSERT_LT(inside, at[3] + 100);
            steps.insert(steps.begin() + 2, inside);
        }
        qx::Demuxer demuxer;
        qxtest::ReadTally tally;
        ASSERT_NO_FATAL_FAILURE(readWhileWrittenInSteps(dir.path() / (std::string("steps-") + c.fixture), full, steps,
                                                        20 * delivered(complete), demuxer, tally));

        EXPECT_EQ(tally.result, 0);
        EXPECT_EQ(tally.errors, 0);
        // Every packet of the finished file, in order, none twice.
        EXPECT_EQ(packetsPerStream(tally), packetsPerStream(complete));
        EXPECT_EQ(demuxer.sourceGrowthState().mode, qx::kGrowthSettled);
    }
}

// A browser's partial download filled in pieces: the zero-filled hole is not
// handed to the decoders; it shows as its time span while the reader waits in
// front of it, and playback goes on once the downloader fills it.
TEST_F(GrowingPlaybackTest, HoleOfAPartialDownloadIsMappedAndWaitedFor) {
    const auto full = brimlo::testing::readFile(brimlo::testing::fixturePath("h264_aac.ts"));
    const std::int64_t size = static_cast<std::int64_t>(full.size());
    const std::int64_t holeStart = 40 * 1024, holeEnd = 112 * 1024;
    ASSERT_GT(size, holeEnd + 4096);
    const qxtest::ReadTally complete = readComplete(brimlo::testing::fixturePath("h264_aac.ts"));

    const auto path = dir.path() / "movie.ts.part";
    brimlo::testing::writeWithHole(path, full, holeStart, holeEnd);
    qx::Demuxer demuxer;
    ASSERT_EQ(demuxer.open(path.string(), false), 0);
    std::atomic<bool> done{false};
    qxtest::ReadTally tally;
    std::thread reader([&] {
        tally = qxtest::readToEnd(demuxer);
        done = true;
    });

    // The reader comes to wait in front of the hole.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!(demuxer.sourceGrowthState().waiting && demuxer.sourceGrowthState().waitPos >= 0) &&
           std::chrono::steady_clock::now() < deadline && !done.load())
        std::this_thread::sleep_for(1ms);
    const qx::SourceGrowthSnapshot waiting = demuxer.sourceGrowthState();
    EXPECT_TRUE(waiting.waiting);
    EXPECT_TRUE(waiting.sparse);
    EXPECT_EQ(waiting.mode, qx::kGrowthGrowing);
    EXPECT_GE(waiting.waitPos, holeStart - 4096);
    EXPECT_LT(waiting.waitPos, holeEnd);

    // The hole, as the player core's scan sees it, is its stretch of the timeline.
    auto job = demuxer.pendingScanJob();
    const std::int64_t durationUs = 2'000'000;
    {
        std::lock_guard lock(job->mutex);
        job->durationUs = durationUs;
    }
    const qx::TimeSpans spans = qx::qxRunPendingScan(*job);
    ASSERT_EQ(spans.size(), 1u);
    const std::int64_t expectFrom = holeStart * durationUs / size, expectTo = holeEnd * durationUs / size;
    EXPECT_NEAR(static_cast<double>(spans[0].first), static_cast<double>(expectFrom), 0.1e6);
    EXPECT_NEAR(static_cast<double>(spans[0].second), static_cast<double>(expectTo), 0.1e6);

    // The downloader fills the hole and finishes; playback goes on to the end.
    brimlo::testing::patchFile(path, holeStart,
                               std::vector<std::uint8_t>(full.begin() + holeStart, full.begin() + holeEnd));
    writer = qx::kWriterAbsent;
    reader.join();
    EXPECT_EQ(tally.result, 0);
    EXPECT_EQ(tally.errors, 0);
    EXPECT_EQ(delivered(tally), delivered(complete));
}

// A read waiting at the write front of a file its writer still holds ends at
// once when the core stops (abort) or a seek asks the wait to give way.
TEST_F(GrowingPlaybackTest, StopAndSeekEndAWaitAtTheWriteFront) {
    const auto full = brimlo::testing::readFile(brimlo::testing::fixturePath("h264_aac.ts"));
    for (const bool byAbort : {true, false}) {
        SCOPED_TRACE(byAbort ? "abort" : "yield");
        const auto path = dir.path() / (byAbort ? "abort.ts" : "yield.ts");
        writeStart(path, full, 48 * 1024);
        qx::Demuxer demuxer;
        std::atomic<bool> giveWay{false};
        demuxer.setGrowthYield([&] { return giveWay.load(); });
        ASSERT_EQ(demuxer.open(path.string(), false), 0);
        growOnceThenQuiet(path, full);  // after the open
        std::atomic<int> result{1};
        std::thread reader([&] { result = qxtest::readToEnd(demuxer).result; });
        ASSERT_TRUE(waitsAtWriteFront(demuxer));
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(result.load(), 1);  // still waiting: the writer holds the file
        if (byAbort) {
            demuxer.requestAbort();
        } else {
            giveWay = true;
            demuxer.wakeSourceWait();
        }
        reader.join();
        EXPECT_EQ(result.load(), AVERROR_EXIT);
        EXPECT_FALSE(demuxer.sourceGrowthState().waiting);
    }
}

// The status query of a wait at the write front runs off the demux thread:
// when the volume's server stops answering it, a stop still ends the wait at
// once and leaves the query stuck on its own thread.
TEST_F(GrowingPlaybackTest, StopBeatsAStalledStatusQuery) {
    const auto full = brimlo::testing::readFile(brimlo::testing::fixturePath("h264_aac.ts"));
    const auto path = dir.path() / "share.ts";
    writeStart(path, full, 48 * 1024);
    qx::Demuxer demuxer;
    ASSERT_EQ(demuxer.open(path.string(), false), 0);
    growOnceThenQuiet(path, full);  // after the open
    std::atomic<int> result{1};
    std::thread reader([&] { result = qxtest::readToEnd(demuxer).result; });
    ASSERT_TRUE(waitsAtWriteFront(demuxer));

    // From now on every status query hangs for 60 s. The wait queries the
    // status every pass, so a query comes to hang within a pass.
    int before = qx::auxWorkersRunning();  // less a query of the wait that just passed
    for (int n = 0; n < 20; ++n, std::this_thread::sleep_for(1ms)) before = std::min(before, qx::auxWorkersRunning());
    qx::setSourceStatStallForTesting(60'000);
    std::this_thread::sleep_for(300ms);
    const int stalled = qx::auxWorkersRunning();
    demuxer.requestAbort();
    reader.join();
    qx::setSourceStatStallForTesting(0);

    EXPECT_EQ(result.load(), AVERROR_EXIT);
    EXPECT_FALSE(demuxer.sourceGrowthState().waiting);
    // The stop came while a query hung, and returned without it.
    EXPECT_GT(stalled, before);
    EXPECT_GE(qx::auxWorkersRunning(), stalled);
}

}  // namespace

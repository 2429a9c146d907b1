// The MP4 read-time repairs as the demuxer runs them: damaged copies of a
// fragmented clip (a run offset, a sample size) and of a plain clip whose
// sample tables disagree with the media play through repaired; the
// sample-table attempt keeps its caps and never tries a window twice; a
// window plan is taken only while its guards still read the same.
#include "repair/ContainerRepairs.hpp"
#include "repair/FragmentRunRealignment.hpp"
#include "repair/Mp4ReadTimeRepairs.hpp"

#include "Mp4TableWriter.hpp"
#include "PlayThrough.hpp"
#include "brimlo/testing/BytesReader.hpp"
#include "brimlo/testing/Fixtures.hpp"
#include "demux/tests/DemuxDriver.hpp"
#include "io/Mp4BoxParser.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/error.h>
}

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using brimlo::testing::ScratchDir;

// Installs the container repairs before each test that plays a file through the demuxer;
// Mp4WindowAcceptance calls its functions directly and needs no fixture.
class Mp4ReadTimeRepairs : public ::testing::Test {
protected:
    void SetUp() override { qxresil::installContainerRepairs(); }
};

// A failed open is reported with EXPECT because ASSERT returns without a value and would not
// compile in a function with a result. Playing therefore goes on after a failed open, and the
// caller still gets a PlayResult.
qxtest::PlayResult playFile(const std::string& path) {
    qxtest::DemuxDriver driver;
    EXPECT_EQ(driver.open(path).result, 0);
    return qxtest::playThrough(driver.demuxer());
}

bool anyContains(const std::vector<std::string>& texts, const std::string& part) {
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(part) != std::string::npos; });
}

// The fixture's second fragment, and in it the video trun's data_offset
// field and its first sample_size field.
struct VideoTrun {
    // File positions, except for record, which is the byte length of one sample's entry in the
    // trun. A dataOffset of 0 means that no trun was found.
    std::size_t moof = 0, dataOffset = 0, firstSize = 0, record = 0;
};
// Walks the top-level boxes by their sizes to the second moof, then scans byte by byte for the
// first trun type after its start instead of descending through the boxes. That trun is taken to
// be the video one and to carry a data_offset. Without a second moof the result stays all zero.
VideoTrun secondVideoTrun(const Bytes& file) {
    VideoTrun t;
    std::size_t moof = 0;
    for (std::size_t p = 0, seen = 0; p + 8 <= file.size();) {
        const std::uint32_t size = qxresil::readBe32(file.data() + p);
        if (std::memcmp(file.data() + p + 4, "moof", 4) == 0 && ++seen == 2) {
            moof = p;
            break;
        }
        // A size below 8 cannot cover its own header, and a size of 0 would hold the loop in place
        // for ever.
        if (size < 8) break;
        p += size;
    }
    t.moof = moof;
    for (std::size_t p = moof; moof && p + 8 < file.size(); ++p) {
        if (std::memcmp(file.data() + p, "trun", 4) != 0) continue;
        // p is at the type, 4 bytes into the box. Counted from the box start, version and flags
        // are at 8, sample_count at 12 and data_offset at 16.
        const std::size_t trun = p - 4;
        const std::uint32_t flags = qxresil::readBe32(file.data() + trun + 8) & 0xFFFFFF;
        t.dataOffset = trun + 16;
        // Each flag bit within 0xF00 adds one 4-byte field to every sample's entry: flags 0x301
        // (duration and size) give 8 bytes.
        t.record = 4 * static_cast<std::size_t>(__builtin_popcount(flags & 0xF00));
        // The entries follow 12 bytes of payload, or 16 when first_sample_flags is present (flag
        // 4), and a duration comes before the size. Flags 0x305 thus put the first size at trun +
        // 8 + 16 + 4 = trun + 28.
        t.firstSize = trun + 8 + ((flags & 4) ? 16 : 12) + ((flags & 0x100) ? 4 : 0);
        break;
    }
    return t;
}

TEST_F(Mp4ReadTimeRepairs, DamagedFragmentRunsPlayRepaired) {
    const std::string fixture = brimlo::testing::fixturePath("h264_aac_frag.mp4").string();
    const auto intact = playFile(fixture);
    // The limits below are relative to this count, so they would mean little if the intact clip
    // hardly played.
    ASSERT_GT(intact.videoFrames, 40);
    const Bytes bytes = brimlo::testing::readFile(fixture);
    const VideoTrun trun = secondVideoTrun(bytes);
    ASSERT_GT(trun.dataOffset, 0u);
    // The fifth size is four entries after the first. Its third byte holds bits 8 to 15, so
    // flipping 0x02 there changes the size by 512.
    const std::size_t fifthSize = trun.firstSize + 4 * trun.record;
    const std::vector<std::tuple<const char*, std::size_t, std::function<void(Bytes&)>>> cases = {
        {"data_offset 16 bytes too small", trun.dataOffset,
         [&](Bytes& f) {
             const std::uint32_t v = qxresil::readBe32(f.data() + trun.dataOffset) - 16;
             for (int i = 0; i < 4; ++i) f[trun.dataOffset + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
         }},
        {"fifth sample_size with bit 9 flipped", fifthSize, [&](Bytes& f) { f[fifthSize + 2] ^= 0x02; }},
    };
    for (const auto& [name, field, damage] : cases) {
        SCOPED_TRACE(name);
        ScratchDir dir;
        Bytes damaged = bytes;
        damage(damaged);
        // Planned for a packet in that fragment: the one field, back to its stored bytes.
        const auto plan = qxresil::planFmp4Realign(brimlo::testing::readerOver(damaged, nullptr),
                                                   static_cast<std::int64_t>(damaged.size()),
                                                   static_cast<std::int64_t>(trun.moof) + 1000, 1, 4, false, nullptr);
        EXPECT_EQ(plan.kind, "fmp4-realign");
        ASSERT_EQ(plan.patches.size(), 1u);
        EXPECT_EQ(plan.patches[0].offset, static_cast<std::int64_t>(field));
        EXPECT_EQ(plan.patches[0].bytes, Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(field),
                                               bytes.begin() + static_cast<std::ptrdiff_t>(field) + 4));
        const auto path = dir.path() / "damaged.mp4";
        brimlo::testing::writeFile(path, damaged);
        const auto played = playFile(path.string());
        EXPECT_TRUE(anyContains(played.events, "fmp4-realign")) << played.events.size();
        // The watch asks on the third broken packet in a row: the two before it
        // were delivered broken; every later picture of the clip decodes.
        EXPECT_GE(played.videoFrames, intact.videoFrames - 2);
        EXPECT_LE(played.decodeErrors, 2);
        EXPECT_EQ(played.result, 0);
        EXPECT_EQ(brimlo::testing::readFile(path), damaged);  // never written
    }
}

const qxtest::Mp4Samples& clip() {
    static const qxtest::Mp4Samples samples =
        qxtest::samplesOf(brimlo::testing::readFile(brimlo::testing::fixturePath("carve_h264.mp4")));
    return samples;
}

// Chunks one and two hold the same number of samples, so the sample-to-chunk table comes out as
// two entries, (1, 12, 1) and (3, 8, 1). The damage below relies on both being there.
qxtest::Mp4File threeChunks() {
    qxtest::Mp4Layout layout;
    layout.chunks = {12, 12, 8};
    return qxtest::writeMp4(clip(), layout);
}

TEST_F(Mp4ReadTimeRepairs, DamagedSampleTablesPlayRepaired) {
    ScratchDir dir;
    const qxtest::Mp4File intactFile = threeChunks();
    brimlo::testing::writeFile(dir.path() / "intact.mp4", intactFile.flat());
    const auto intact = playFile((dir.path() / "intact.mp4").string());
    ASSERT_EQ(intact.videoFrames, 32);
    // Counted from 0, sample 17 is the sixth picture of the second chunk, so a wrong size also
    // moves the computed start of the six pictures after it.
    const auto size17 = static_cast<std::uint32_t>(clip().samples[17].size());
    const std::vector<std::tuple<const char*, std::function<void(qxtest::Mp4File&)>, const char*>> cases = {
        {"chunk offset 4 bytes too large",
         [](qxtest::Mp4File& f) { f.put32(f.offsetEntries + 4, static_cast<std::uint32_t>(f.chunkOffsets[1] + 4)); },
         "mp4-stco-entries"},
        {"sample 17 100 bytes too small", [&](qxtest::Mp4File& f) { f.put32(f.stszEntries + 4 * 17, size17 - 100); },
         "mp4-stsz-entries"},
        {"chunks of 12, 12, 8 read as 10, 10, 12",
         [](qxtest::Mp4File& f) {
             // The payload opens with 8 bytes of version, flags and entry count, and an entry is
             // three 4-byte words. Samples per chunk is thus at 12 in the first entry and at 24 in
             // the second. The new values still add up to 32 (10 + 10 + 12), so only the grouping
             // is wrong.
             f.put32(f.stscPayload + 12, 10);
             f.put32(f.stscPayload + 24, 12);
         },
         "mp4-stsc-entries"},
    };
    for (const auto& [name, damage, kind] : cases) {
        SCOPED_TRACE(name);
        qxtest::Mp4File f = threeChunks();
        damage(f);
        const auto path = dir.path() / "damaged.mp4";
        brimlo::testing::writeFile(path, f.flat());
        const auto played = playFile(path.string());
        EXPECT_TRUE(anyContains(played.events, kind)) << played.events.size();
        // Unlike in the fragment test, no lost picture is allowed for: the count must match the
        // intact file exactly.
        EXPECT_EQ(played.videoFrames, intact.videoFrames);
        EXPECT_EQ(played.decodeErrors, 0);
    }
}

TEST_F(Mp4ReadTimeRepairs, SampleTableAttemptsKeepTheirCaps) {
    // Every chunk offset one byte off: no repair proves itself, so every
    // attempt comes back empty.
    ScratchDir dir;
    qxtest::Mp4File f = threeChunks();
    // All three entries move by the same amount, so no chunk keeps a correct start.
    for (std::size_t c = 0; c < f.chunkOffsets.size(); ++c)
        f.put32(f.offsetEntries + 4 * static_cast<std::int64_t>(c), static_cast<std::uint32_t>(f.chunkOffsets[c] + 20));
    const auto path = dir.path() / "unplannable.mp4";
    brimlo::testing::writeFile(path, f.flat());
    qxtest::DemuxDriver driver;
    ASSERT_EQ(driver.open(path.string()).result, 0);
    qx::Demuxer& d = driver.demuxer();
    const std::int64_t pos = f.chunkOffsets[1];
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(d.readRecoveryForTesting().mp4.askSampleTable(d.repairCalls(), pos + i));
    // Two whole-table runs, one window: the later positions lie inside it.
    EXPECT_EQ(d.readRecoveryForTesting().mp4.repairs.wholeTableRuns, 2);
    ASSERT_EQ(d.readRecoveryForTesting().mp4.repairs.triedWindows.size(), 1u);
    EXPECT_EQ(d.readRecoveryForTesting().mp4.repairs.triedWindows[0].first, 0);
    // The window reaches 4 MiB (4 << 20) past the position of the first ask.
    EXPECT_EQ(d.readRecoveryForTesting().mp4.repairs.triedWindows[0].second, pos + (4 << 20));
    // An ask is counted even when it starts no further whole-table run: three asks, two runs.
    EXPECT_EQ(d.readRecoveryForTesting().mp4.tableAttempts, 3);
}

TEST(Mp4WindowAcceptance, GuardsAreReadAgainUnderCancelAndBudget) {
    const Bytes file = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    struct Case {
        const char* name;
        std::int32_t state;
        // What the plan claims to have read at offset 2, where the file holds 3, 4, 5.
        Bytes guard;
        // Metadata bytes the plan has already spent out of 16 MiB (16 << 20). With two bytes left,
        // the three guard bytes no longer fit.
        std::int64_t metadataUsed;
        bool cancelOnRead;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"planned, guards hold", qxresil::mp4window::kWindowPlanned, {3, 4, 5}, 0, false, true},
        {"not planned", qxresil::mp4window::kWindowNothing, {3, 4, 5}, 0, false, false},
        {"a guard changed", qxresil::mp4window::kWindowPlanned, {3, 4, 6}, 0, false, false},
        {"a stop during the re-read", qxresil::mp4window::kWindowPlanned, {3, 4, 5}, 0, true, false},
        {"the metadata budget spent", qxresil::mp4window::kWindowPlanned, {3, 4, 5}, 16 << 20, false, false},
        {"two bytes of budget left", qxresil::mp4window::kWindowPlanned, {3, 4, 5}, (16 << 20) - 2, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool stopped = false;
        qx::ReadSourceView view;
        const qx::PositionalReader inner = brimlo::testing::readerOver(file, nullptr);
        view.read = [&](std::int64_t offset, std::uint8_t* buffer, std::uint64_t length) {
            // Raised before the bytes are delivered: the read itself still succeeds, so only a
            // look at cancel after it can turn the result down.
            if (c.cancelOnRead) stopped = true;
            return inner(offset, buffer, length);
        };
        view.alive = [] { return true; };
        view.size = view.logicalSize = static_cast<std::int64_t>(file.size());
        const std::function<bool()> cancel = [&stopped] { return stopped; };
        qxresil::mp4window::WindowResult r;
        r.state = c.state;
        r.kind = "mp4-stsz-window";
        r.patches.push_back(qxresil::be32Patch(2, 7));
        r.guards.push_back({2, c.guard});
        r.metadataBytesRead = c.metadataUsed;
        EXPECT_EQ(qxresil::acceptWindowResult(r, cancel, view), c.accepted);
    }
    // The confirmation reader: AVERROR_EXIT past its limit or once cancelled.
    std::uint64_t counter = 0;
    qx::ReadSourceView view;
    view.read = brimlo::testing::readerOver(file, nullptr);
    const auto reader = qxresil::mp4WindowConfirmationReader(nullptr, view, 6, &counter);
    std::uint8_t buffer[8];
    EXPECT_EQ(reader(0, buffer, 4), 4);
    // 4 bytes used plus 4 asked for make 8, over the limit of 6. The read is refused whole, not
    // cut to the 2 bytes left, and is not charged: the 2-byte read after it fits and brings the
    // counter to exactly 6.
    EXPECT_EQ(reader(4, buffer, 4), AVERROR_EXIT);
    EXPECT_EQ(reader(4, buffer, 2), 2);
    EXPECT_EQ(counter, 6u);
}

}  // namespace

// The open-failure chain: alone over bytes in memory (which steps it asks,
// in which order, with which findings of the open diagnosis), and as the
// demuxer runs it: a damaged copy of a real clip for each repair of the
// chain fails the plain open, opens through the repair and plays; a file
// with nothing to repair fails soon with its diagnosis. The file itself is
// never written.
#include "repair/ContainerRepairs.hpp"
#include "repair/OpenFailureChain.hpp"

#include "PlayThrough.hpp"
#include "demux/tests/DemuxDriver.hpp"
#include "io/AsfPackets.hpp"
#include "io/Mp4BoxParser.hpp"

#include "brimlo/testing/BytesReader.hpp"
#include "brimlo/testing/Fixtures.hpp"
#include "platform/ByteOrder.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using brimlo::testing::ScratchDir;
using Bytes = std::vector<std::uint8_t>;

std::uint32_t be32At(const Bytes& b, std::size_t at) { return qxresil::readBe32(b.data() + at); }
void putBe32(Bytes& b, std::size_t at, std::uint32_t value) { platform::writeBe32(b.data() + at, value); }

// The offset of the first top-level box of the type (npos when none).
std::size_t topLevelBox(const Bytes& file, const char* type, int nth = 0) {
    for (std::size_t at = 0; at + 8 <= file.size();) {
        if (std::memcmp(file.data() + at + 4, type, 4) == 0 && nth-- == 0) return at;
        const std::uint32_t size = be32At(file, at);
        if (size < 8) break;
        at += size;
    }
    return std::string::npos;
}

// The first box of the type at or after from, found by its type bytes.
std::size_t boxAfter(const Bytes& file, const char* type, std::size_t from = 0) {
    for (std::size_t i = from + 4; i + 4 <= file.size(); ++i)
        if (std::memcmp(file.data() + i, type, 4) == 0) return i - 4;
    return std::string::npos;
}

Bytes fixtureBytes(const char* name) { return brimlo::testing::readFile(brimlo::testing::fixturePath(name)); }

// A recording cut where its movie box begins.
Bytes cutBeforeMoov(const char* fixture) {
    Bytes b = fixtureBytes(fixture);
    const std::size_t moov = topLevelBox(b, "moov");
    EXPECT_NE(moov, std::string::npos) << fixture;
    if (moov != std::string::npos) b.resize(moov);
    return b;
}

Bytes randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(gen());
    return b;
}

struct ChainRun {
    qxresil::RecoveryPlan plan;
    std::vector<std::size_t> viewsAsked;  // the accepted patches each opening view was asked with
};

ChainRun runChain(const Bytes& file, bool looksMp4, bool moofSeen, const qxresil::PatchList& accepted = {},
                  const qxresil::AbortTest* abort = nullptr) {
    ChainRun run;
    qx::OpenFailureQuery query;
    query.looksMp4 = looksMp4;
    query.moofSeen = moofSeen;
    query.openingView = [&run](const qxresil::PatchList& patches) {
        run.viewsAsked.push_back(patches.size());
        return qx::ReadSourceView{};  // not open: the inferred-order step has nothing to read
    };
    run.plan.kind = "left over";
    run.plan.patches.push_back({0, {1}});
    qxresil::planOpenFailure(brimlo::testing::readerOver(file), static_cast<std::int64_t>(file.size()), accepted, abort,
                             query, &run.plan);
    return run;
}

// Which MP4 steps run follows the diagnosis: carving and the inferred order
// only for a file that looks like MP4 without a top-level moof; whatever
// declines, the output is the plan of the last step that ran.
TEST(OpenFailureChainSteps, TheDiagnosisChoosesTheMp4Steps) {
    const Bytes lost = cutBeforeMoov("carve_h264_inband.mp4");
    const Bytes lostBFrames = cutBeforeMoov("carve_h264_bframes.mp4");
    struct Row {
        const char* name;
        const Bytes* file;
        bool looksMp4, moofSeen;
        const char* kind;
        std::size_t viewsAsked;
    } rows[] = {
        {"carvable, looks like MP4", &lost, true, false, "mp4-carve-h264", 0},
        {"carvable, a moof was seen", &lost, true, true, "", 0},
        {"carvable, not taken for MP4", &lost, false, false, "", 0},
        {"B-frames: carving declines, the inferred order is asked", &lostBFrames, true, false, "", 1},
        {"B-frames, a moof was seen", &lostBFrames, true, true, "", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ChainRun run = runChain(*row.file, row.looksMp4, row.moofSeen);
        EXPECT_EQ(run.plan.kind, row.kind);
        EXPECT_EQ(run.plan.patches.empty(), *row.kind == '\0');
        EXPECT_EQ(run.viewsAsked.size(), row.viewsAsked);
    }
}

// The inferred-order step sees the file being opened with the accepted
// patches, and every step reads through them.
TEST(OpenFailureChainSteps, StepsSeeTheAcceptedPatches) {
    const Bytes lostBFrames = cutBeforeMoov("carve_h264_bframes.mp4");
    const qxresil::PatchList accepted = {{40, {0x00}}, {41, {0x00}}};
    const ChainRun run = runChain(lostBFrames, true, false, accepted);
    EXPECT_EQ(run.viewsAsked, (std::vector<std::size_t>{2}));

    // A carvable file whose mdat header an accepted patch destroys is no
    // longer carved.
    const Bytes lost = cutBeforeMoov("carve_h264_inband.mp4");
    const std::size_t mdat = topLevelBox(lost, "mdat");
    ASSERT_NE(mdat, std::string::npos);
    EXPECT_EQ(runChain(lost, true, false).plan.kind, "mp4-carve-h264");
    EXPECT_TRUE(runChain(lost, true, false, {{static_cast<std::int64_t>(mdat + 4), {'x', 'x', 'x', 'x'}}})
                    .plan.patches.empty());
}

// Files that are not MP4 reach the planners chosen by their first bytes and,
// last, the signature rebuild; a head too short for a test leaves it out.
TEST(OpenFailureChainSteps, TheHeadChoosesTheLaterPlanners) {
    Bytes mkv = fixtureBytes("h264_flac.mkv");
    std::fill(mkv.begin(), mkv.begin() + 4, 0);
    Bytes asf = fixtureBytes("wmv2_wmav2.asf");
    qxresil::AsfGeometry geometry;
    ASSERT_TRUE(qxresil::readAsfGeometry(brimlo::testing::readerOver(asf), static_cast<std::int64_t>(asf.size()), geometry));
    asf[static_cast<std::size_t>(geometry.filePropertiesOffset) + 92 + 3] |= 0x40;  // the minimum packet length
    Bytes asfNoGuid = asf;
    std::fill(asfNoGuid.begin(), asfNoGuid.begin() + 16, 0);
    const Bytes guidOnly(qxresil::kAsfHeaderGuid.begin(), qxresil::kAsfHeaderGuid.end() - 1);
    Bytes ogg = fixtureBytes("vorbis.ogg");
    ogg[40] ^= 0x04;
    Bytes ac3 = fixtureBytes("ac3.ac3");
    ac3[4] ^= 0x04;  // the first frame's length code
    struct Row {
        const char* name;
        const Bytes* file;
        const char* kind;
    } rows[] = {
        {"Matroska without its EBML signature", &mkv, "ebml-header"},
        {"ASF with a wrong packet length", &asf, "asf-packet-size"},
        // Without the GUID the packet-length planner is not asked; the
        // signature rebuild puts the GUID back first.
        {"the same without its GUID", &asfNoGuid, "asf-guid"},
        {"15 bytes of the GUID", &guidOnly, ""},
        {"Ogg with a flipped bit in its first page", &ogg, "ogg-crc"},
        {"AC-3 whose first frame has a wrong length", &ac3, "raw-ac3-frmsize"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (const bool looksMp4 : {false, true}) {
            const ChainRun run = runChain(*row.file, looksMp4, false);
            EXPECT_EQ(run.plan.kind, row.kind);
        }
    }
}

// The MP4 box repairs run only for a file the diagnosis took for MP4, before
// the fragment chain; the zero-head repair runs for every file, also when a
// moof was seen (then carving is not asked, but the zero head still is).
TEST(OpenFailureChainSteps, TheMp4BoxRepairsAndTheZeroHead) {
    Bytes mdatZero = fixtureBytes("h264_aac.mp4");
    putBe32(mdatZero, topLevelBox(mdatZero, "mdat"), 0);
    Bytes zeroHead = fixtureBytes("h264_aac_6s.mp4");
    std::fill(zeroHead.begin(), zeroHead.begin() + 65536, 0);
    struct Row {
        const char* name;
        const Bytes* file;
        bool looksMp4, moofSeen;
        const char* kind;
    } rows[] = {
        {"size-0 mdat, taken for MP4", &mdatZero, true, false, "mp4-mdat-tail-moov"},
        {"size-0 mdat, a moof seen", &mdatZero, true, true, "mp4-mdat-tail-moov"},
        {"size-0 mdat, not taken for MP4", &mdatZero, false, false, ""},
        {"zero head, not taken for MP4", &zeroHead, false, false, "mp4-zero-head-tail-moov"},
        {"zero head, a moof seen", &zeroHead, true, true, "mp4-zero-head-tail-moov"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ChainRun run = runChain(*row.file, row.looksMp4, row.moofSeen);
        EXPECT_EQ(run.plan.kind, row.kind);
        EXPECT_TRUE(run.viewsAsked.empty());
    }
}

// A stop ends every step at its first box: the chain returns an empty plan.
TEST(OpenFailureChainSteps, AStopEndsTheChainWithoutAPlan) {
    const Bytes lost = cutBeforeMoov("carve_h264_inband.mp4");
    std::atomic<int> asked{0};
    const qxresil::AbortTest stop = [&asked] {
        ++asked;
        return true;
    };
    const ChainRun run = runChain(lost, true, false, {}, &stop);
    EXPECT_TRUE(run.plan.patches.empty());
    EXPECT_TRUE(run.plan.kind.empty());
    EXPECT_GT(asked.load(), 0);
    EXPECT_TRUE(run.viewsAsked.empty());
}

// --- through the demuxer ----------------------------------------------------------

class OpenFailureChainOpen : public ::testing::Test {
protected:
    void SetUp() override { qxresil::installContainerRepairs(); }
};

bool plainOpenFails(const std::string& path) {
    AVFormatContext* ctx = nullptr;
    const int r = avformat_open_input(&ctx, path.c_str(), nullptr, nullptr);
    if (r >= 0) avformat_close_input(&ctx);
    return r < 0;
}

struct Damage {
    const char* name;
    const char* fixture;
    const char* savedAs;                 // the damaged copy's file name
    std::function<void(Bytes&)> damage;  // in place
    const char* kind;                    // the repair that opens it
    bool video;                          // pictures decode after the repair
};

TEST_F(OpenFailureChainOpen, EachRepairOpensADamagedCopyThatPlays) {
    const Damage rows[] = {
        {"a moof whose track run is broken", "h264_aac_6s_frag.mp4", "fragmented.mp4",
         [](Bytes& b) {
             const std::size_t moof = topLevelBox(b, "moof", 1);
             ASSERT_NE(moof, std::string::npos);
             putBe32(b, boxAfter(b, "trun", moof) + 12, 0x20000000);
         },
         "fmp4-chain", true},
        {"a recording cut before its movie box", "carve_h264_inband.mp4", "cut.mp4",
         [](Bytes& b) { b.resize(topLevelBox(b, "moov")); }, "mp4-carve-h264", true},
        {"ASF whose minimum packet length has a high bit set", "wmv2_wmav2.asf", "packets.asf",
         [](Bytes& b) {
             qxresil::AsfGeometry g;
             ASSERT_TRUE(qxresil::readAsfGeometry(brimlo::testing::readerOver(b), static_cast<std::int64_t>(b.size()), g));
             b[static_cast<std::size_t>(g.filePropertiesOffset) + 92 + 3] |= 0x40;
         },
         "asf-packet-size", true},
        {"Matroska without its EBML signature", "h264_flac.mkv", "signature.mkv",
         [](Bytes& b) { std::fill(b.begin(), b.begin() + 4, 0); }, "ebml-header", true},
        {"a size-0 mdat before a movie box at the tail", "h264_aac.mp4", "mdat.mp4",
         [](Bytes& b) { putBe32(b, topLevelBox(b, "mdat"), 0); }, "mp4-mdat-tail-moov", true},
        // The sample count after the constant size field; the demultiplexer
        // refuses a table this large.
        {"a video sample-size count far beyond its box", "h264_aac.mp4", "stsz.mp4",
         [](Bytes& b) { putBe32(b, boxAfter(b, "stsz") + 16, 0x3FFFFFF0); }, "mp4-table-count", true},
        {"a sound trak without sample descriptions", "h264_aac.mp4", "trak.mp4",
         [](Bytes& b) { putBe32(b, boxAfter(b, "stsd", boxAfter(b, "stsd") + 8) + 12, 0); }, "mp4-isolate-trak", true},
        {"a head of 64 KiB never written", "h264_aac_6s.mp4", "zero.mp4",
         [](Bytes& b) { std::fill(b.begin(), b.begin() + 65536, 0); }, "mp4-zero-head-tail-moov", true},
        {"a flipped bit in the first Ogg page", "vorbis.ogg", "page.ogg", [](Bytes& b) { b[40] ^= 0x04; }, "ogg-crc",
         false},
        {"AC-3 frames whose length codes are wrong, not named .ac3", "ac3.ac3", "frames.bin",
         [](Bytes& b) {
             for (std::size_t at = 0; at + 768 <= b.size(); at += 768) b[at + 4] ^= 0x04;
         },
         "raw-ac3-frmsize", false},
    };
    for (const Damage& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir dir;
        const auto path = dir.path() / row.savedAs;
        Bytes bytes = fixtureBytes(row.fixture);
        row.damage(bytes);
        brimlo::testing::writeFile(path, bytes);
        EXPECT_TRUE(plainOpenFails(path.string()));  // the damage is real

        qxtest::DemuxDriver driver;
        const qxtest::OpenOutcome opened = driver.open(path.string());
        ASSERT_EQ(opened.result, 0);
        EXPECT_EQ(driver.demuxer().openRecoveryKind(), row.kind);
        ASSERT_FALSE(opened.events.empty());
        EXPECT_EQ(opened.events[0].text.rfind(std::string("打开阶段候选恢复 ") + row.kind + "：", 0), 0u)
            << opened.events[0].text;
        const qxtest::PlayResult played = qxtest::playThrough(driver.demuxer());
        EXPECT_EQ(played.result, 0);
        EXPECT_GT(played.packets, 20);
        if (row.video) {
            EXPECT_GT(played.videoFrames, 20);
        }
        EXPECT_EQ(brimlo::testing::readFile(path), bytes);
    }
}

// A video sample-size count with a high bit set: the demultiplexer opens the
// file but indexes no picture (with sound, the sound alone plays). The open
// counts as failed for the video track and the table-count repair brings the
// pictures back.
TEST_F(OpenFailureChainOpen, AVideoTrackOpenedWithoutSamplesIsRepaired) {
    const struct Row {
        const char* fixture;
        bool sound;
    } rows[] = {{"carve_h264.mp4", false}, {"h264_aac.mp4", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fixture);
        ScratchDir dir;
        const auto path = dir.path() / "empty-video.mp4";
        Bytes bytes = fixtureBytes(row.fixture);
        const std::size_t count = boxAfter(bytes, "stsz") + 16;  // the video track comes first
        putBe32(bytes, count, be32At(bytes, count) | 0x10000);
        brimlo::testing::writeFile(path, bytes);
        {
            AVFormatContext* ctx = nullptr;  // the damage as libavformat shows it
            ASSERT_GE(avformat_open_input(&ctx, path.string().c_str(), nullptr, nullptr), 0);
            const int video = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
            ASSERT_GE(video, 0);
            EXPECT_EQ(avformat_index_get_entries_count(ctx->streams[video]), 0);
            avformat_close_input(&ctx);
        }

        qxtest::DemuxDriver driver;
        const qxtest::OpenOutcome opened = driver.open(path.string());
        ASSERT_EQ(opened.result, 0);
        EXPECT_EQ(driver.demuxer().openRecoveryKind(), "mp4-table-count");
        ASSERT_EQ(opened.events.size(), 1u);
        EXPECT_EQ(opened.events[0].text.rfind("打开成功但视频轨无样本，候选恢复 mp4-table-count：", 0), 0u)
            << opened.events[0].text;
        EXPECT_EQ(driver.demuxer().audioIndex() >= 0, row.sound);
        const qxtest::PlayResult played = qxtest::playThrough(driver.demuxer());
        EXPECT_EQ(played.result, 0);
        EXPECT_GE(played.videoFrames, 50);
        EXPECT_EQ(brimlo::testing::readFile(path), bytes);
    }
}

// A fragmented file's movie box holds empty video tables by design: its open
// is left as it is.
TEST_F(OpenFailureChainOpen, AFragmentedFileIsNotTakenForAnEmptyVideoTrack) {
    qxtest::DemuxDriver driver;
    const qxtest::OpenOutcome opened = driver.open(brimlo::testing::fixturePath("h264_aac_6s_frag.mp4").string());
    ASSERT_EQ(opened.result, 0);
    EXPECT_TRUE(opened.events.empty());
    EXPECT_TRUE(driver.demuxer().openRecoveryKind().empty());
    EXPECT_GT(qxtest::playThrough(driver.demuxer()).videoFrames, 100);
}

// Nothing in these files can be repaired: the open fails with the error and
// diagnosis it had before the chain ran (the player shows the message of
// that diagnosis), and soon; the limit only guards against a hang.
TEST_F(OpenFailureChainOpen, NothingPlayableFailsWithItsDiagnosis) {
    Bytes garbageMdat = {0, 0, 0, 20, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 2, 0, 'i', 's', 'o', 'm'};
    const Bytes noise = randomBytes(1 << 20, 7);
    garbageMdat.insert(garbageMdat.end(), {0, 0x10, 0, 8, 'm', 'd', 'a', 't'});
    garbageMdat.insert(garbageMdat.end(), noise.begin(), noise.end());
    struct Row {
        const char* name;
        Bytes bytes;
        const char* diagnosis;
    } rows[] = {
        {"1 MiB of noise named .mp4", randomBytes(1 << 20, 3), "openFailed"},
        // An mdat that reaches the end of the file: the movie box would be
        // after it.
        {"an MP4 whose mdat holds noise", garbageMdat, "indexAtTail"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir dir;
        const auto path = dir.path() / "nothing.mp4";
        brimlo::testing::writeFile(path, row.bytes);
        int plainError = 0;
        {
            AVFormatContext* ctx = nullptr;
            plainError = avformat_open_input(&ctx, path.c_str(), nullptr, nullptr);
            if (plainError >= 0) avformat_close_input(&ctx);
        }
        ASSERT_LT(plainError, 0);

        qxtest::DemuxDriver driver;
        std::promise<void> returned;
        std::atomic<bool> hung{false};
        std::thread guard([&driver, &hung, wait = returned.get_future()] {
            if (wait.wait_for(std::chrono::minutes(2)) == std::future_status::ready) return;
            hung = true;
            driver.abort();
        });
        const qxtest::OpenOutcome outcome = driver.open(path.string());
        returned.set_value();
        guard.join();
        EXPECT_FALSE(hung.load());
        EXPECT_EQ(outcome.result, plainError);
        EXPECT_EQ(outcome.diagnosis, row.diagnosis);
        EXPECT_TRUE(outcome.events.empty());
        EXPECT_TRUE(driver.demuxer().openRecoveryKind().empty());
    }
}

}  // namespace

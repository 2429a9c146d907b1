// The container signature rebuild over hand-made heads (RIFF, ASF, EBML),
// and what becomes of real clips whose first bytes were zeroed when the
// demuxer opens and reads them with the repairs installed.
#include "repair/ContainerSignature.hpp"

#include "io/AsfPackets.hpp"
#include "io/EbmlReader.hpp"
#include "repair/ContainerRepairs.hpp"

#include "PlayThrough.hpp"
#include "demux/tests/DemuxDriver.hpp"

#include "brimlo/testing/BytesReader.hpp"
#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

using brimlo::testing::readerOver;
using Bytes = std::vector<std::uint8_t>;

std::int64_t size(const Bytes& b) { return static_cast<std::int64_t>(b.size()); }

void put(Bytes& b, std::size_t at, const char* text) { std::memcpy(b.data() + at, text, std::strlen(text)); }
void putLe32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

Bytes aviHead(const char* magic, std::uint32_t riffLength) {
    Bytes b(1000, 0);
    put(b, 0, magic);
    putLe32(b, 4, riffLength);
    put(b, 8, "AVI LIST");
    putLe32(b, 16, 200);
    put(b, 20, "hdrl");
    return b;
}

TEST(ContainerSignature, RiffRebuiltWhenTheAviListProvesIt) {
    Bytes b = aviHead("RIFX", 992);
    qxresil::RecoveryPlan plan = qxresil::planContainerSignature(readerOver(b), size(b));
    ASSERT_EQ(plan.patches.size(), 1u);
    EXPECT_EQ(plan.kind, "riff-signature");
    EXPECT_EQ(plan.patches[0].offset, 0);
    EXPECT_EQ(plan.patches[0].bytes, (Bytes{'R', 'I', 'F', 'F'}));
    EXPECT_EQ(plan.lastOffset, 4);

    // A RIFF length of 0 is rewritten too: file size − 8.
    b = aviHead("RIFX", 0);
    plan = qxresil::planContainerSignature(readerOver(b), size(b));
    ASSERT_EQ(plan.patches.size(), 1u);
    EXPECT_EQ(plan.patches[0].bytes, (Bytes{'R', 'I', 'F', 'F', 0xE0, 0x03, 0, 0}));
    EXPECT_EQ(plan.lastOffset, 8);

    // Intact, or without the hdrl list that proves the form, or a list that
    // does not fit the file: nothing.
    b = aviHead("RIFF", 0);
    EXPECT_TRUE(qxresil::planContainerSignature(readerOver(b), size(b)).empty());
    b = aviHead("\0\0\0\0", 992);
    put(b, 20, "strl");
    EXPECT_TRUE(qxresil::planContainerSignature(readerOver(b), size(b)).empty());
    b = aviHead("\0\0\0\0", 992);
    putLe32(b, 16, 990);
    EXPECT_TRUE(qxresil::planContainerSignature(readerOver(b), size(b)).empty());
}

Bytes asfHead() {
    Bytes b(1000, 0);
    std::copy(qxresil::kAsfHeaderGuid.begin(), qxresil::kAsfHeaderGuid.end(), b.begin());
    putLe32(b, 16, 600);  // Header Object size
    putLe32(b, 24, 5);    // objects
    b[28] = 0x01;
    b[29] = 0x02;
    std::copy(qxresil::kAsfFilePropertiesGuid.begin(), qxresil::kAsfFilePropertiesGuid.end(), b.begin() + 30);
    putLe32(b, 46, 104);
    return b;
}

TEST(ContainerSignature, AsfGuidRebuiltWhenTheHeaderObjectProvesIt) {
    Bytes b = asfHead();
    b[0] ^= 0x40;
    const qxresil::RecoveryPlan plan = qxresil::planContainerSignature(readerOver(b), size(b));
    ASSERT_EQ(plan.patches.size(), 1u);
    EXPECT_EQ(plan.kind, "asf-guid");
    EXPECT_EQ(plan.patches[0].bytes, Bytes(qxresil::kAsfHeaderGuid.begin(), qxresil::kAsfHeaderGuid.end()));
    EXPECT_EQ(plan.lastOffset, 16);

    const Bytes intact = asfHead();
    EXPECT_TRUE(qxresil::planContainerSignature(readerOver(intact), size(intact)).empty());
    Bytes reserved = b;
    reserved[29] = 0x00;
    EXPECT_TRUE(qxresil::planContainerSignature(readerOver(reserved), size(reserved)).empty());
    Bytes objects = b;
    putLe32(objects, 24, 0);
    EXPECT_TRUE(qxresil::planContainerSignature(readerOver(objects), size(objects)).empty());
    Bytes child = b;
    putLe32(child, 46, 700);  // larger than the Header Object
    EXPECT_TRUE(qxresil::planContainerSignature(readerOver(child), size(child)).empty());
}

// Zeros, then a Segment of unknown size at `segment` whose first child is a SeekHead.
Bytes mkvHead(std::size_t segment) {
    Bytes b(2000, 0);
    const std::uint8_t seg[] = {0x18, 0x53, 0x80, 0x67, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                0x11, 0x4D, 0x9B, 0x74, 0x80};
    std::memcpy(b.data() + segment, seg, sizeof seg);
    return b;
}

const Bytes kTemplate1 = {0x42, 0x86, 0x81, 0x01, 0x42, 0xF7, 0x81, 0x01, 0x42, 0xF2, 0x81, 0x04,
                          0x42, 0xF3, 0x81, 0x08, 0x42, 0x82, 0x88, 'm',  'a',  't',  'r',  'o',
                          's',  'k',  'a',  0x42, 0x87, 0x81, 0x04, 0x42, 0x85, 0x81, 0x02};
const Bytes kTemplate2 = {0x42, 0x86, 0x81, 0x01, 0x42, 0xF7, 0x81, 0x01, 0x42, 0x82,
                          0x88, 'm',  'a',  't',  'r',  'o',  's',  'k',  'a'};

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(ContainerSignature, EbmlHeaderFillsTheBytesBeforeTheSegment) {
    struct Case {
        std::size_t segment;
        Bytes header;
    };
    Bytes void17 = {0xEC, 0x8F};
    void17.resize(17, 0);
    const Case cases[] = {
        {40, joined({{0x1A, 0x45, 0xDF, 0xA3, 0xA3}, kTemplate1})},
        {44, joined({{0x1A, 0x45, 0xDF, 0xA3, 0xA7}, kTemplate1, {0xEC, 0x82, 0x00, 0x00}})},
        {41, joined({{0x1A, 0x45, 0xDF, 0xA3, 0xA4}, kTemplate2, void17})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.segment);
        const Bytes b = mkvHead(c.segment);
        const qxresil::RecoveryPlan plan = qxresil::planContainerSignature(readerOver(b), size(b));
        ASSERT_EQ(plan.patches.size(), 1u);
        EXPECT_EQ(plan.kind, "ebml-header");
        EXPECT_EQ(plan.patches[0].offset, 0);
        EXPECT_EQ(plan.patches[0].bytes, c.header);
        EXPECT_EQ(plan.evidence, "EBML 头重建（Segment 与首子元素印证），长度 " + std::to_string(c.segment));
        // The rebuilt header is one EBML element ending exactly at the Segment.
        Bytes shown = b;
        std::copy(c.header.begin(), c.header.end(), shown.begin());
        qxresil::EbmlHeader h;
        ASSERT_TRUE(qxresil::readEbmlHeaderAt(readerOver(shown), 0, 8, h));
        EXPECT_EQ(h.id, 0x1A45DFA3u);
        EXPECT_EQ(h.payloadOffset + h.payloadSize, static_cast<std::int64_t>(c.segment));
    }
    // A long gap needs the 8-byte size field.
    const Bytes far = mkvHead(400);
    const qxresil::RecoveryPlan plan = qxresil::planContainerSignature(readerOver(far), size(far));
    ASSERT_EQ(plan.patches.size(), 1u);
    EXPECT_EQ(plan.patches[0].bytes.size(), 400u);
    EXPECT_EQ(plan.patches[0].bytes[4], 0x01);

    // An intact magic, a Segment whose first child is unknown or whose size
    // is larger than the file, or too few bytes: nothing.
    Bytes intact = mkvHead(40);
    intact[0] = 0x1A, intact[1] = 0x45, intact[2] = 0xDF, intact[3] = 0xA3;
    EXPECT_TRUE(qxresil::planContainerSignature(readerOver(intact), size(intact)).empty());
    Bytes unknownChild = mkvHead(40);
    unknownChild[52] = 0x12;
    EXPECT_TRUE(qxresil::planContainerSignature(readerOver(unknownChild), size(unknownChild)).empty());
    Bytes tooLarge = mkvHead(40);
    tooLarge[45] = 0x00;  // size 0x00FFFF... > 2,000 bytes
    EXPECT_TRUE(qxresil::planContainerSignature(readerOver(tooLarge), size(tooLarge)).empty());
    Bytes shortFile = mkvHead(16);
    shortFile.resize(31);
    EXPECT_TRUE(qxresil::planContainerSignature(readerOver(shortFile), size(shortFile)).empty());
}

}  // namespace

namespace {

// What became of a clip whose first bytes were zeroed.
struct ZeroedHead {
    const char* clip;
    std::size_t zeroed;
    bool plays;       // opens, and delivers and decodes what the intact clip does
    const char* how;  // the repair it plays through ("zero-head" for the skip of
                      // leading zeros), or why it does not
};

std::string repairOf(const qxtest::OpenOutcome& opened, qx::Demuxer& demuxer) {
    if (opened.zeroHeadSkipped) return "zero-head";
    return demuxer.openRecoveryKind();
}

class ZeroedHeads : public ::testing::Test {
protected:
    void SetUp() override { qxresil::installContainerRepairs(); }
};

TEST_F(ZeroedHeads, EachContainerOpensThroughItsRepairOrSaysWhyNot) {
    // The signature rebuild needs the header behind the signature: it mends a
    // zeroed RIFF tag, ASF Header GUID or EBML header, not a zeroed header.
    const ZeroedHead table[] = {
        {"mpeg4_mp3.avi", 4, true, "riff-signature"},
        // Taken for raw MPEG-4 video: the pictures play, the sound is lost.
        {"mpeg4_mp3.avi", 4096, false, "no repair: the hdrl list is gone"},
        {"wmv2_wmav2.asf", 16, true, "asf-guid"},
        {"wmv2_wmav2.asf", 4096, false, "no repair: the Header Object is gone"},
        {"h264_flac.mkv", 4, true, "ebml-header"},
        {"h264_flac.mkv", 40, true, "ebml-header"},
        {"h264_flac.mkv", 4096, false, "no repair: the Segment head is gone"},
        // The demultiplexer's own probe still finds the FLV tags.
        {"h264_aac.flv", 3, true, ""},
        {"h264_aac.flv", 4096, false, "no repair for FLV"},
        // Opens on the second page; the Theora headers were on the first: no picture.
        {"theora_vorbis.ogg", 4, false, "no repair for Ogg"},
        {"theora_vorbis.ogg", 4096, false, "no repair for Ogg"},
        // A zeroed file type box: the movie box is never reached. The MP4
        // open-time planner mends only a head of 64 KiB of zeros with the
        // movie box at the end.
        {"h264_aac_faststart.mp4", 8, false, "no repair for a zeroed file type box"},
        {"h264_aac_faststart.mp4", 4096, false, "no repair: the movie box is gone"},
        {"h264_aac.mp4", 8, false, "no repair for a zeroed file type box"},
        {"h264_aac.mp4", 4096, false, "no repair for a zeroed file type box"},
    };
    for (const ZeroedHead& row : table) {
        SCOPED_TRACE(std::string(row.clip) + " zeroed " + std::to_string(row.zeroed));
        qxtest::PlayResult intact;
        {
            qxtest::DemuxDriver driver;
            ASSERT_EQ(driver.open(brimlo::testing::fixturePath(row.clip).string(), true).result, 0);
            intact = qxtest::playThrough(driver.demuxer());
        }
        brimlo::testing::ScratchDir dir;
        const auto path = dir.copyOf(row.clip);
        brimlo::testing::patchFile(path, 0, Bytes(row.zeroed, 0));

        qxtest::DemuxDriver driver;
        const qxtest::OpenOutcome opened = driver.open(path.string(), true);
        std::string how = opened.result == 0 ? repairOf(opened, driver.demuxer()) : "open failed";
        qxtest::PlayResult played;
        if (opened.result == 0) played = qxtest::playThrough(driver.demuxer());
        const bool plays = opened.result == 0 && played.packets >= intact.packets && intact.packets > 0 &&
                           played.videoFrames >= intact.videoFrames;
        std::cout << "[zeroed] " << row.clip << " " << row.zeroed << ": open " << opened.result << " format "
                  << opened.formatName << " repair '" << how << "' packets " << played.packets << "/" << intact.packets
                  << " frames " << played.videoFrames << "/" << intact.videoFrames << "\n";
        EXPECT_EQ(plays, row.plays);
        if (row.plays) {
            EXPECT_EQ(how, row.how);
        }
    }
}

}  // namespace

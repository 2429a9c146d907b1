// The "mp4-meta" check over byte-edited copies of real MP4 files: each
// contradiction is planned back to the stored value, and a file that agrees
// with itself (or whose edit has no second witness) gets no plan.
#include "repair/Mp4MetadataConsistency.hpp"

#include "brimlo/testing/BytesReader.hpp"
#include "brimlo/testing/Fixtures.hpp"
#include "platform/ByteOrder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using brimlo::testing::readerOver;

using Bytes = std::vector<std::uint8_t>;

// The tracks of a file, found with the box walker.
std::vector<qxresil::Mp4TrackBoxes> tracksOf(const Bytes& bytes) {
    const auto reader = readerOver(bytes);
    std::vector<qxresil::Mp4Box> top, children;
    EXPECT_TRUE(qxresil::listChildBoxes(reader, 0, static_cast<std::int64_t>(bytes.size()), nullptr, &top, nullptr));
    const auto moov = std::find_if(top.begin(), top.end(), [](const auto& b) { return b.is("moov"); });
    std::vector<qxresil::Mp4TrackBoxes> tracks;
    if (moov == top.end()) return tracks;
    EXPECT_TRUE(qxresil::listChildBoxes(reader, moov->payloadOffset(), moov->end(), nullptr, &children, nullptr));
    for (const auto& c : children) {
        qxresil::Mp4TrackBoxes t;
        if (c.is("trak") && qxresil::parseMp4Track(reader, c, t, nullptr)) tracks.push_back(t);
    }
    return tracks;
}

qxresil::RecoveryPlan plan(const Bytes& bytes) {
    return qxresil::planMp4MetadataConsistency(readerOver(bytes), static_cast<std::int64_t>(bytes.size()), nullptr);
}

void put32(Bytes& bytes, std::int64_t offset, std::uint32_t v) { platform::writeBe32(bytes.data() + offset, v); }

Bytes applied(Bytes bytes, const qxresil::RecoveryPlan& p) {
    for (const auto& patch : p.patches) std::copy(patch.bytes.begin(), patch.bytes.end(), bytes.begin() + patch.offset);
    return bytes;
}

Bytes fixture(const char* name) { return brimlo::testing::readFile(brimlo::testing::fixturePath(name)); }

TEST(Mp4MetadataConsistency, SelfConsistentFilesGetNoPlan) {
    for (const char* name : {"h264_aac.mp4", "h264_aac_6s.mp4", "hevc_aac.mp4", "h264_ac3.mov"}) {
        const Bytes bytes = fixture(name);
        const auto p = plan(bytes);
        EXPECT_TRUE(p.patches.empty()) << name << " " << p.kind;
        EXPECT_EQ(p.firstOffset, -1) << name;
    }
}

TEST(Mp4MetadataConsistency, SampleDescriptionIndexOfEveryTrack) {
    const Bytes original = fixture("h264_aac.mp4");
    const auto tracks = tracksOf(original);
    ASSERT_EQ(tracks.size(), 2u);
    Bytes edited = original;
    std::vector<std::int64_t> fields;
    for (const auto& t : tracks) {
        const std::int64_t field = t.stsc.payloadOffset() + 16;  // the first entry's description index
        fields.push_back(field);
        put32(edited, field, fields.size() == 1 ? 2 : 0);
    }
    const auto p = plan(edited);
    EXPECT_EQ(p.kind, "mp4-stsc-desc+mp4-stsc-desc");  // the audio track is checked too
    ASSERT_EQ(p.patches.size(), 2u);
    EXPECT_EQ(p.patches[0].offset, fields[0]);
    EXPECT_EQ(p.patches[0].bytes, (Bytes{0, 0, 0, 1}));
    EXPECT_EQ(p.firstOffset, fields[0]);
    EXPECT_EQ(p.lastOffset, fields[0] + 4);
    EXPECT_EQ(p.evidence.rfind("1 条 stsc", 0), 0u) << p.evidence;
    EXPECT_EQ(applied(edited, p), original);
}

TEST(Mp4MetadataConsistency, CodecTagContradictedByTheOnlyRecord) {
    struct Case {
        const char* file;
        const char* storedAs;
        const char* expected;
    };
    for (const Case c : {Case{"h264_aac.mp4", "mp4v", "avc1"}, Case{"hevc_aac.mp4", "avc1", "hvc1"},
                         Case{"h264_ac3.mov", "hvc1", "avc1"}}) {
        const Bytes original = fixture(c.file);
        const auto tracks = tracksOf(original);
        ASSERT_FALSE(tracks.empty());
        const std::int64_t tag = tracks[0].stsd.payloadOffset() + 12;
        ASSERT_EQ(std::string(original.begin() + tag, original.begin() + tag + 4), c.expected) << c.file;
        Bytes edited = original;
        std::memcpy(edited.data() + tag, c.storedAs, 4);
        const auto p = plan(edited);
        EXPECT_EQ(p.kind, "mp4-codec-tag") << c.file;
        ASSERT_EQ(p.patches.size(), 1u) << c.file;
        EXPECT_EQ(p.patches[0].offset, tag);
        EXPECT_EQ(applied(edited, p), original) << c.file;
        EXPECT_NE(p.evidence.find(std::string("'") + c.storedAs + "'"), std::string::npos) << p.evidence;
    }
    // An alias the record allows, an encrypted entry, and a first sample that
    // is no clean chain are left alone.
    const Bytes original = fixture("hevc_aac.mp4");
    const auto tracks = tracksOf(original);
    const std::int64_t tag = tracks[0].stsd.payloadOffset() + 12;
    for (const char* fourcc : {"hev1", "encv"}) {
        Bytes edited = original;
        std::memcpy(edited.data() + tag, fourcc, 4);
        EXPECT_TRUE(plan(edited).patches.empty()) << fourcc;
    }
    Bytes brokenSample = original;
    std::memcpy(brokenSample.data() + tag, "avc1", 4);
    const auto reader = readerOver(original);
    const std::int64_t first = qxresil::firstChunkOffset(reader, tracks[0]);
    ASSERT_GE(first, 0);
    ASSERT_GT(qxresil::firstSampleSize(reader, tracks[0]), 0);
    brokenSample[static_cast<std::size_t>(first)] ^= 0x40;  // the first unit's length
    EXPECT_TRUE(plan(brokenSample).patches.empty());
}

TEST(Mp4MetadataConsistency, ZeroTimescaleFromFrameRateAndDuration) {
    const Bytes original = fixture("h264_aac_6s.mp4");
    const auto tracks = tracksOf(original);
    ASSERT_FALSE(tracks.empty());
    const std::int64_t field = tracks[0].mdhd.payloadOffset() + 12;
    Bytes edited = original;
    put32(edited, field, 0);
    const auto p = plan(edited);
    EXPECT_EQ(p.kind, "mp4-timescale");
    ASSERT_EQ(p.patches.size(), 1u);
    EXPECT_EQ(p.patches[0].offset, field);
    EXPECT_EQ(applied(edited, p), original);
    EXPECT_EQ(p.evidence.rfind("mdhd.timescale=0 → 12800", 0), 0u) << p.evidence;

    // Without a duration to confirm it, the candidate stays unproven.
    Bytes noDuration = edited;
    put32(noDuration, tracks[0].tkhd.payloadOffset() + 20, 0);
    const std::int64_t elstCount = tracks[0].elst.payloadOffset() + 4;
    put32(noDuration, elstCount, 2);  // an edit list of two entries disables the timing checks
    EXPECT_TRUE(plan(noDuration).patches.empty());
}

TEST(Mp4MetadataConsistency, ZeroSampleDurationsInferred) {
    const Bytes original = fixture("h264_aac_6s.mp4");
    const auto tracks = tracksOf(original);
    ASSERT_FALSE(tracks.empty());
    const auto& stts = tracks[0].stts;
    Bytes edited = original;
    const std::uint32_t entries = qxresil::readBe32(original.data() + stts.payloadOffset() + 4);
    ASSERT_GE(entries, 1u);
    for (std::uint32_t i = 0; i < entries; ++i) put32(edited, stts.payloadOffset() + 12 + 8 * i, 0);
    const auto p = plan(edited);
    EXPECT_EQ(p.kind, "mp4-time-infer");
    EXPECT_EQ(p.patches.size(), entries);
    EXPECT_EQ(applied(edited, p), original);

    // An mdhd duration that disagrees with count x delta leaves it alone.
    Bytes disagree = edited;
    put32(disagree, tracks[0].mdhd.payloadOffset() + 16, 12345);
    EXPECT_TRUE(plan(disagree).patches.empty());
}

TEST(Mp4MetadataConsistency, MovieBoxOutOfReachOrHostileSizes) {
    const Bytes original = fixture("h264_aac.mp4");
    // A moof before the movie box: a fragmented file is not this check's.
    const auto tracks = tracksOf(original);
    Bytes damaged = original;
    put32(damaged, tracks[0].stsc.payloadOffset() + 16, 2);
    std::memcpy(damaged.data() + 36, "moof", 4);  // the 'free' box after ftyp
    EXPECT_TRUE(plan(damaged).patches.empty());
    // The mdat's 32-bit size pushed past the end of the file.
    Bytes oversized = original;
    put32(oversized, tracks[0].stsc.payloadOffset() + 16, 2);
    put32(oversized, 40, 0x7FFFFFFF);
    EXPECT_TRUE(plan(oversized).patches.empty());
    // The file cut inside the movie box.
    Bytes cut = original;
    put32(cut, tracks[0].stsc.payloadOffset() + 16, 2);
    cut.resize(cut.size() - 10);
    EXPECT_TRUE(plan(cut).patches.empty());
    // An abort before the first track: nothing is labelled.
    Bytes edited = original;
    put32(edited, tracks[0].stsc.payloadOffset() + 16, 2);
    const qxresil::AbortTest abort = [] { return true; };
    const auto p = qxresil::planMp4MetadataConsistency(readerOver(edited), static_cast<std::int64_t>(edited.size()), &abort);
    EXPECT_TRUE(p.kind.empty());
    EXPECT_EQ(p.firstOffset, -1);
}

}  // namespace

// The PMT stream type repair: its planner over forged streams (which PES
// describes itself, which PMT entry changes, when nothing may change), and
// the demuxer's check over the transport stream fixtures whose PMT copies were
// rewritten to announce the other codec or a PID that never occurs: plain
// FFmpeg finds no picture size in them; the demuxer reopens them over the
// plan's patches and they play with pictures.
#include "repair/TsPmtRepair.hpp"

#include "PlayThrough.hpp"
#include "demux/Demuxer.hpp"
#include "io/PatchedReader.hpp"
#include "repair/ContainerRepairs.hpp"
#include "repair/TsPsiWalker.hpp"

#include "brimlo/testing/BytesReader.hpp"
#include "brimlo/testing/Fixtures.hpp"
#include "brimlo/testing/TsForge.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

namespace ts = brimlo::testing::ts;
using brimlo::testing::readerOver;
using ts::Bytes;

// The forged streams carry their PMT on this PID; patchedPmts finds the copies by it, so the forge
// and that check must use the same value.
constexpr int kPmtPid = 0x1000;
constexpr int kVideoPid = 0x100;
constexpr int kAudioPid = 0x101;

// The first byte of each unit carries its type, by which a payload describes itself. For H.264 it
// is the low five bits (0x67 & 0x1F = 7, an SPS); for HEVC it is bits 1 to 6 (0x42 >> 1 = 33, an
// SPS). Both samples run from an access unit delimiter over the parameter sets to an IDR picture.
const Bytes kH264 = ts::annexB({{0x09, 0xF0}, {0x67, 0x64}, {0x68, 0xEE}, {0x06, 0x05}, {0x65, 0x88}});
const Bytes kHevc = ts::annexB({{0x46, 0x01}, {0x40, 0x01}, {0x42, 0x01}, {0x44, 0x01}, {0x26, 0x01}});

// The PCR PID stays kVideoPid whatever the entries say, so a case that lists its video under 0x200
// still names 0x100 in the PCR field.
Bytes pmtOf(std::vector<ts::EsEntry> entries, int version = 0) {
    return ts::pmtSection(1, kVideoPid, entries, version);
}

// A stream of three PMT copies around the video and audio PES.
ts::Forge stream(const Bytes& pmt, const Bytes& video, int videoPid = kVideoPid, const Bytes& secondPmt = {}) {
    // The packet order matters to the tests: packet 0 is the PAT, packet 1 the first PMT copy and
    // packet 2 the first video packet. Only the middle copy can be given other content through
    // secondPmt; an empty one means that all three copies are the same.
    ts::Forge f;
    f.program(ts::patSection({{1, kPmtPid}}), pmt, kPmtPid)
        .pes(videoPid, video)
        .pes(kAudioPid, Bytes(200, 0x21), 0xC0)
        .section(kPmtPid, secondPmt.empty() ? pmt : secondPmt)
        .pes(videoPid, video)
        .section(kPmtPid, pmt)
        .nulls(4);
    return f;
}

qxresil::RecoveryPlan plan(const Bytes& bytes) {
    return qxresil::planTsPmtStreamType(readerOver(bytes), static_cast<std::int64_t>(bytes.size()), nullptr);
}

// The PMT copies as the patched bytes show them, parsed leniently.
std::vector<qxresil::TsPmtStreams> patchedPmts(const Bytes& bytes, const qxresil::RecoveryPlan& p) {
    // The patches are laid over the reads only, so the copies are judged as a reader of the
    // repaired stream gets them while the forged bytes stay as they were.
    const qx::PositionalReader reader = qxresil::patchedReader(readerOver(bytes), p.patches);
    std::vector<qxresil::TsPmtStreams> out;
    Bytes packet(188);
    for (std::size_t at = 0; at + 188 <= bytes.size(); at += 188) {
        reader(static_cast<std::int64_t>(at), packet.data(), 188);
        // Only packets that begin a section are taken, since the fixed offsets below hold for a
        // section start alone.
        if ((((packet[1] & 0x1F) << 8) | packet[2]) != kPmtPid || !(packet[1] & 0x40)) continue;
        // A section is 3 bytes plus its 12-bit length field. This relies on a packet without
        // adaptation field and with a pointer field of 0, so that the section starts at byte 5.
        // With two bare entries it has 12 + 2 * 5 + 4 = 26 bytes, and the length field reads 23.
        const std::size_t n = 3 + static_cast<std::size_t>(((packet[6] & 0x0F) << 8) | packet[7]);
        qxresil::TsPmtStreams s;
        // ASSERT_TRUE cannot be used in a function that returns a value; a copy that fails to
        // parse is recorded as a failure and still added, so the count of copies stays right.
        EXPECT_TRUE(qxresil::tsParsePmtStreams(packet.data() + 5, n, s));
        out.push_back(s);
    }
    return out;
}

// The third case moves the entry as well as retyping it: the listed PID 0x200 has no packets, and
// the only PID whose PES looks like video is 0x100.
TEST(TsPmtPlan, RewritesTheVideoEntryOfEveryCopy) {
    struct Case {
        const char* what;
        Bytes pmt;
        Bytes video;
        int videoPid;
        std::uint8_t type;  // of the video entry after the repair
        int pid;
    };
    const Case cases[] = {
        {"H.264 announced as HEVC", pmtOf({{0x24, kVideoPid, {}}, {0x0F, kAudioPid, {}}}), kH264, kVideoPid, 0x1B,
         kVideoPid},
        {"HEVC announced as H.264", pmtOf({{0x1B, kVideoPid, {}}, {0x0F, kAudioPid, {}}}), kHevc, kVideoPid, 0x24,
         kVideoPid},
        {"HEVC on a PID the PMT does not name", pmtOf({{0x1B, 0x200, {}}, {0x0F, kAudioPid, {}}}), kHevc, kVideoPid,
         0x24, kVideoPid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes bytes = stream(c.pmt, c.video, c.videoPid).bytes();
        const qxresil::RecoveryPlan p = plan(bytes);
        ASSERT_EQ(p.kind, "ts-pmt");
        EXPECT_EQ(p.patches.size(), 2u * 3u);  // the entry and the CRC of three copies
        // The first PMT copy is in the second packet, behind 4 header bytes and the pointer field:
        // 188 + 5 = 193.
        EXPECT_EQ(p.firstOffset, 188 + 5);
        // The range ends with the section of the first copy, here 193 + 26 = 219, although the
        // patches reach into the two later copies too.
        EXPECT_EQ(p.lastOffset, 188 + 5 + static_cast<std::int64_t>(c.pmt.size()));
        EXPECT_NE(p.evidence.find("3 份副本"), std::string::npos) << p.evidence;
        const auto pmts = patchedPmts(bytes, p);
        ASSERT_EQ(pmts.size(), 3u);
        for (const qxresil::TsPmtStreams& s : pmts) {
            // The repair changes an entry in place: no entry is added or dropped, and the sound
            // entry keeps its PID.
            ASSERT_EQ(s.streams.size(), 2u);
            EXPECT_EQ(s.streams[0].streamType, c.type);
            EXPECT_EQ(s.streams[0].pid, c.pid);
            EXPECT_EQ(s.streams[1].pid, kAudioPid);
        }
    }
}

// Each case starts from a stream close to a repairable one and breaks a single condition, so an
// empty plan points to that condition. Where two answers are possible, as with two video PIDs or
// two video entries, the planner must decline rather than choose.
TEST(TsPmtPlan, ChangesNothingWithoutAUniqueSelfDescribingPes) {
    struct Case {
        const char* what;
        std::function<Bytes()> make;
    };
    // With kH264 as the video this PMT is repaired in the test above, so the cases built on it
    // fail to get a plan only because of what they add or change.
    const Bytes asHevc = pmtOf({{0x24, kVideoPid, {}}, {0x0F, kAudioPid, {}}});
    const Case cases[] = {
        {"the type already right",
         [] {
             return stream(pmtOf({{0x1B, kVideoPid, {}}}), kH264).bytes();
         }},
        {"two PIDs that look like video", [&] { return stream(asHevc, kH264).pes(0x102, kH264).nulls(4).bytes(); }},
        {"the self-describing PID already listed",
         [] {
             // The listed video PID 0x200 is absent, which alone would allow a move, but 0x100
             // already has an entry of its own as private data (0x06).
             return stream(pmtOf({{0x1B, 0x200, {}}, {0x06, kVideoPid, {}}}), kHevc).bytes();
         }},
        {"the named PID carries packets",
         [] {
             // An entry may be moved only if its own PID never occurs; one PES on 0x200 is enough
             // to keep it where it is.
             return stream(pmtOf({{0x1B, 0x200, {}}}), kHevc).pes(0x200, Bytes(100, 0x80)).nulls(4).bytes();
         }},
        {"fewer than three start codes",
         [&] {
             return stream(asHevc, ts::annexB({{0x67, 0x64}, {0x68, 0xEE}}, 40)).bytes();
         }},
        {"under 64 bytes",
         [&] {
             return stream(asHevc, ts::annexB({{0x67, 0x64}, {0x68, 0xEE}, {0x65, 0x88}}, 20)).bytes();
         }},
        {"no SPS",
         [&] {
             // Four units are present, so the number of start codes is not what stops the plan;
             // types 9, 8, 5 and 1 include no SPS (7).
             return stream(asHevc, ts::annexB({{0x09, 0xF0}, {0x68, 0xEE}, {0x65, 0x88}, {0x41, 0x9A}})).bytes();
         }},
        {"a PMT copy of another version",
         [&] {
             // The middle copy has the same entries and differs in its version number alone.
             return stream(asHevc, kH264, kVideoPid, pmtOf({{0x24, kVideoPid, {}}, {0x0F, kAudioPid, {}}}, 1)).bytes();
         }},
        {"two video entries",
         [] {
             return stream(pmtOf({{0x24, kVideoPid, {}}, {0x1B, 0x102, {}}}), kH264).bytes();
         }},
        {"two programs",
         [&] {
             ts::Forge f;
             f.section(0, ts::patSection({{1, kPmtPid}, {2, 0x1001}}));
             Bytes b = f.bytes();
             const Bytes rest = stream(asHevc, kH264).bytes();
             // The first 188 bytes of the plain stream are its own PAT packet. They are left out
             // so that the PAT naming two programs is the only one.
             b.insert(b.end(), rest.begin() + 188, rest.end());
             return b;
         }},
        {"a scrambled video PID",
         [&] {
             ts::Forge f = stream(asHevc, kH264);
             // The top two bits of the fourth header byte are the scrambling control; packet 2 is
             // the first video packet.
             f.packets()[2][3] |= 0x80;
             return f.bytes();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(plan(c.make()).empty());
    }
}

// The size is only claimed: the buffer stays small and the counting reader shows that the limit is
// tested before the first read. The second call passes the lower remote limit explicitly.
TEST(TsPmtPlan, LargeFilesAreNotRead) {
    std::int64_t reads = 0;
    const Bytes small = stream(pmtOf({{0x24, kVideoPid, {}}}), kH264).bytes();
    const qx::PositionalReader reader = readerOver(small, &reads);
    EXPECT_TRUE(qxresil::planTsPmtStreamType(reader, qxresil::kTsPmtMaxFileBytes + 1, nullptr).empty());
    EXPECT_TRUE(qxresil::planTsPmtStreamType(reader, qxresil::kTsPmtMaxFileBytesRemote + 1, nullptr,
                                             qxresil::kTsPmtMaxFileBytesRemote)
                    .empty());
    EXPECT_EQ(reads, 0);
    // The abort test fires at its first call. The same bytes do get a plan on the next line but
    // one, so the empty result comes from the abort and not from the stream.
    const qxresil::AbortTest abort = [] { return true; };
    EXPECT_TRUE(qxresil::planTsPmtStreamType(reader, static_cast<std::int64_t>(small.size()), &abort).empty());
    EXPECT_FALSE(plan(small).empty());
}

// ---- the check over the fixtures ------------------------------------------------

class TsPmtReopen : public ::testing::Test {
protected:
    void SetUp() override { qxresil::installContainerRepairs(); }
};

// The width plain FFmpeg finds for the first video stream after stream analysis.
int plainVideoWidth(const std::string& path) {
    // The result is -1 when the file does not open or has no video stream, and may be 0 when a
    // video stream exists but its size was not found; callers therefore test for less than 1. A
    // failed open frees the context itself, so nothing is closed on that path.
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return -1;
    avformat_find_stream_info(ctx, nullptr);
    int width = -1;
    for (unsigned i = 0; i < ctx->nb_streams && width < 0; ++i)
        if (ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) width = ctx->streams[i]->codecpar->width;
    avformat_close_input(&ctx);
    return width;
}

TEST_F(TsPmtReopen, RecordingsWithAWrongPmtPlayWithPictures) {
    struct Case {
        const char* fixture;
        std::uint8_t from, to;
        int movedPid;  // -1: the PID stays
        AVCodecID codec;
    };
    const Case cases[] = {
        {"h264_aac.ts", 0x1B, 0x24, -1, AV_CODEC_ID_H264},
        {"hevc_aac.ts", 0x24, 0x1B, -1, AV_CODEC_ID_HEVC},
        {"h264_aac.ts", 0x1B, 0x1B, 0x1234, AV_CODEC_ID_H264},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " " + std::to_string(c.to) + " " + std::to_string(c.movedPid));
        brimlo::testing::ScratchDir dir;
        const auto path = dir.copyOf(c.fixture);
        Bytes file = brimlo::testing::readFile(path);
        // The callback edits one PMT section at a time. An ASSERT inside it leaves only the
        // callback, not the test.
        const int copies = ts::rewritePmtCopies(file, 188, 0, [&](Bytes& s) {
            const int entry = ts::pmtEntryOffset(s, c.from);
            ASSERT_GE(entry, 0);
            s[static_cast<std::size_t>(entry)] = c.to;
            if (c.movedPid >= 0) {
                // The 13-bit PID follows the type byte, below three reserved bits that are set:
                // 0x1234 is written as 0xF2 0x34.
                s[static_cast<std::size_t>(entry) + 1] = static_cast<std::uint8_t>(0xE0 | (c.movedPid >> 8));
                s[static_cast<std::size_t>(entry) + 2] = static_cast<std::uint8_t>(c.movedPid);
            }
        });
        ASSERT_GT(copies, 1);
        brimlo::testing::writeFile(path, file);
        // Measured before the demuxer opens the file, this proves that the damage really costs
        // plain FFmpeg the picture; otherwise the checks below would show nothing.
        EXPECT_LT(plainVideoWidth(path.string()), 1);  // no picture without the repair

        qx::Demuxer d;
        ASSERT_EQ(d.open(path.string(), true), 0);
        EXPECT_EQ(d.openRecoveryKind(), "ts-pmt");
        ASSERT_GE(d.videoIndex(), 0);
        const AVCodecParameters* par = d.formatContext()->streams[d.videoIndex()]->codecpar;
        EXPECT_EQ(par->codec_id, c.codec);
        EXPECT_GT(par->width, 0);
        // Two patches for each rewritten copy, the entry and its CRC, so no copy in the file was
        // passed over.
        EXPECT_EQ(d.openPatches().size(), 2u * static_cast<std::size_t>(copies));
        const qxtest::PlayResult played = qxtest::playThrough(d);
        EXPECT_GT(played.videoFrames, 10);
        EXPECT_EQ(played.decodeErrors, 0);
    }
}

// "Sound" means undamaged here: the fixture has its video and a correct PMT, and must open with no
// recovery kind and no patches.
TEST_F(TsPmtReopen, ASoundRecordingIsNotExamined) {
    qx::Demuxer d;
    ASSERT_EQ(d.open(brimlo::testing::fixturePath("hevc_aac.ts").string(), true), 0);
    EXPECT_EQ(d.openRecoveryKind(), "");
    EXPECT_TRUE(d.openPatches().empty());
}

}  // namespace

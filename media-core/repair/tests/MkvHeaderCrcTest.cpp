// The Matroska header CRC repair over copies of a real Matroska file with one
// bit flipped: in Tracks, in Info, in the CRC itself, in structure fields and
// in a Cluster header; and over Opus and Vorbis tracks whose private data has
// one bit flipped, the repaired copies played through the demuxer. A flip is
// restored only with a second witness.
#include "repair/MkvHeaderCrc.hpp"

#include "PlayThrough.hpp"
#include "demux/tests/DemuxDriver.hpp"
#include "io/EbmlReader.hpp"
#include "repair/ContainerRepairs.hpp"
#include "repair/XiphAudioPrivate.hpp"

#include "brimlo/testing/BytesReader.hpp"
#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using brimlo::testing::readerOver;
using brimlo::testing::ScratchDir;

using Bytes = std::vector<std::uint8_t>;

qxresil::RecoveryPlan plan(const Bytes& bytes) {
    return qxresil::planMkvHeaderCrc(readerOver(bytes), static_cast<std::int64_t>(bytes.size()), nullptr);
}

// Where the top-level elements of the fixture lie.
struct Layout {
    std::int64_t info = -1, infoSize = 0;      // payload
    std::int64_t tracks = -1, tracksSize = 0;  // payload
    std::int64_t cluster = -1;                 // element
};

Layout layoutOf(const Bytes& bytes) {
    const auto reader = readerOver(bytes);
    Layout l;
    qxresil::EbmlHeader ebml, segment, e;
    EXPECT_TRUE(qxresil::readEbmlHeaderAt(reader, 0, 8, ebml));
    EXPECT_TRUE(qxresil::readEbmlHeaderAt(reader, ebml.payloadOffset + ebml.payloadSize, 8, segment));
    std::int64_t at = segment.payloadOffset;
    for (int i = 0; i < 64 && qxresil::readEbmlHeaderAt(reader, at, 8, e) && !e.unknownSize; ++i) {
        if (e.id == 0x1549A966 && l.info < 0) l.info = e.payloadOffset, l.infoSize = e.payloadSize;
        if (e.id == 0x1654AE6B && l.tracks < 0) l.tracks = e.payloadOffset, l.tracksSize = e.payloadSize;
        if (e.id == 0x1F43B675) {
            l.cluster = at;
            break;
        }
        at = e.payloadOffset + e.payloadSize;
    }
    return l;
}

// The first element with `id` below [begin, end) of the file, descending into
// the masters listed; its element offset and payload.
bool findElement(const Bytes& bytes, std::size_t begin, std::size_t end, std::uint32_t id, qxresil::EbmlElement& out) {
    std::size_t at = begin;
    qxresil::EbmlElement e;
    while (at < end && qxresil::parseEbmlElement(bytes.data(), end, at, e)) {
        if (e.id == id) {
            out = e;
            return true;
        }
        if ((e.id == 0xAE || e.id == 0xE0 || e.id == 0xE1) &&
            findElement(bytes, static_cast<std::size_t>(e.dataOffset), static_cast<std::size_t>(e.dataOffset + e.size),
                        id, out))
            return true;
        at = static_cast<std::size_t>(e.dataOffset + e.size);
    }
    return false;
}

class MkvHeaderCrc : public ::testing::Test {
protected:
    void SetUp() override {
        original = brimlo::testing::readFile(brimlo::testing::fixturePath("h264_flac.mkv"));
        layout = layoutOf(original);
        ASSERT_GE(layout.tracks, 0);
        ASSERT_GE(layout.info, 0);
        ASSERT_GE(layout.cluster, 0);
        // The fixture's writer puts a CRC-32 at the head of both.
        ASSERT_EQ(original[static_cast<std::size_t>(layout.tracks)], 0xBF);
        ASSERT_EQ(original[static_cast<std::size_t>(layout.info)], 0xBF);
    }
    qxresil::EbmlElement inTracks(std::uint32_t id) const {
        qxresil::EbmlElement e;
        EXPECT_TRUE(findElement(original, static_cast<std::size_t>(layout.tracks),
                                static_cast<std::size_t>(layout.tracks + layout.tracksSize), id, e));
        return e;
    }
    qxresil::EbmlElement inInfo(std::uint32_t id) const {
        qxresil::EbmlElement e;
        EXPECT_TRUE(findElement(original, static_cast<std::size_t>(layout.info),
                                static_cast<std::size_t>(layout.info + layout.infoSize), id, e));
        return e;
    }
    // Flips a bit and expects the plan to flip it back.
    void expectRestored(std::uint64_t at, std::uint8_t mask, const std::string& kind, const char* element) {
        Bytes edited = original;
        edited[at] ^= mask;
        const auto p = plan(edited);
        ASSERT_EQ(p.patches.size(), 1u) << kind << ": " << p.evidence;
        EXPECT_EQ(p.kind, kind);
        EXPECT_EQ(p.patches[0].offset, static_cast<std::int64_t>(at));
        EXPECT_EQ(p.patches[0].bytes, (Bytes{original[at]}));
        EXPECT_EQ(p.firstOffset, static_cast<std::int64_t>(at));
        EXPECT_EQ(p.lastOffset, static_cast<std::int64_t>(at) + 1);
        EXPECT_EQ(p.evidence.rfind(std::string(element) + " 原存 CRC-32 唯一单比特候选 + 独立证据：", 0), 0u)
            << p.evidence;
    }
    // Flips bits and expects no patch, with a note containing `note`.
    void expectLeftAlone(std::initializer_list<std::pair<std::uint64_t, std::uint8_t>> flips, const std::string& note) {
        Bytes edited = original;
        for (const auto& [at, mask] : flips) edited[at] ^= mask;
        const auto p = plan(edited);
        EXPECT_TRUE(p.patches.empty()) << p.kind;
        EXPECT_TRUE(p.kind.empty());
        if (note.empty())
            EXPECT_EQ(p.evidence, "");
        else
            EXPECT_NE(p.evidence.find(note), std::string::npos) << note << " / " << p.evidence;
    }

    Bytes original;
    Layout layout;
};

TEST_F(MkvHeaderCrc, IntactFileGetsNothing) {
    const auto p = plan(original);
    EXPECT_TRUE(p.patches.empty());
    EXPECT_EQ(p.evidence, "");
    EXPECT_EQ(p.firstOffset, -1);
}

TEST_F(MkvHeaderCrc, TracksFieldsRestoredWithEvidence) {
    // TrackNumber 1 -> 3: the first clusters' blocks all name track 1.
    const auto number = inTracks(0xD7);
    ASSERT_EQ(original[number.dataOffset + number.size - 1], 1);
    expectRestored(number.dataOffset + number.size - 1, 0x02, "mkv-header-crc-TrackNumber", "Tracks");
    {
        Bytes edited = original;
        edited[number.dataOffset + number.size - 1] ^= 0x02;
        const auto p = plan(edited);
        EXPECT_NE(p.evidence.find("TrackNumber 3→1：首簇 Block 引用 现值 0 / 候选 "), std::string::npos) << p.evidence;
    }
    // TrackType 1 -> 3 on a "V_" track.
    const auto type = inTracks(0x83);
    expectRestored(type.dataOffset + type.size - 1, 0x02, "mkv-header-crc-TrackType", "Tracks");
    // A CodecID letter that makes the name unknown.
    const auto codec = inTracks(0x86);
    expectRestored(codec.dataOffset + 3, 0x01, "mkv-header-crc-CodecID", "Tracks");
    // The AVC configuration record's SPS type byte.
    const auto priv = inTracks(0x63A2);
    expectRestored(priv.dataOffset + 8, 0x01, "mkv-header-crc-CodecPrivate", "Tracks");
}

TEST_F(MkvHeaderCrc, InfoDurationRestoredFromTheEnd) {
    const auto duration = inInfo(0x4489);
    ASSERT_TRUE(duration.size == 4 || duration.size == 8);
    // The lowest exponent bit of the first byte: the damaged value is far past the file's end.
    ASSERT_EQ(original[duration.dataOffset] & 0x01, 0);
    expectRestored(duration.dataOffset, 0x01, "mkv-header-crc-Duration", "Info");
}

TEST_F(MkvHeaderCrc, FlipsWithoutUniqueEvidenceAreLeftAlone) {
    const auto tracks = static_cast<std::uint64_t>(layout.tracks);
    // The stored CRC itself: the content agrees with itself.
    expectLeftAlone({{tracks + 2, 0x10}}, "只有 CRC 字段自身一位坏（内容自洽），不改；");
    // The size field of a TrackEntry child.
    const auto number = inTracks(0xD7);
    expectLeftAlone({{number.dataOffset - 1, 0x02}}, "唯一候选落在 EBML 结构字段上，不改；");
    // A field no other structure can confirm (PixelWidth).
    const auto width = inTracks(0xB0);
    expectLeftAlone({{width.dataOffset + width.size - 1, 0x01}}, "唯一候选落在无独立证据的字段（ID 0xB0），不改；");
    // The FLAC track's private data: no rule can confirm a candidate there.
    qxresil::EbmlElement first, second, flacPrivate;
    ASSERT_TRUE(qxresil::parseEbmlElement(original.data(), static_cast<std::size_t>(layout.tracks + layout.tracksSize),
                                          static_cast<std::size_t>(layout.tracks) + 6, first));
    ASSERT_TRUE(qxresil::parseEbmlElement(original.data(), static_cast<std::size_t>(layout.tracks + layout.tracksSize),
                                          static_cast<std::size_t>(first.dataOffset + first.size), second));
    ASSERT_EQ(second.id, 0xAEu);
    ASSERT_TRUE(findElement(original, static_cast<std::size_t>(second.dataOffset),
                            static_cast<std::size_t>(second.dataOffset + second.size), 0x63A2, flacPrivate));
    expectLeftAlone({{flacPrivate.dataOffset + 10, 0x01}}, "CodecPrivate（A_FLAC）@10 一位；独立证据不支持，不改");
    // One candidate in each of Info and Tracks: no patch and no note.
    const auto duration = inInfo(0x4489);
    expectLeftAlone({{number.dataOffset + number.size - 1, 0x02}, {duration.dataOffset, 0x01}}, "");
    // Two flips in Tracks: no single bit explains them.
    expectLeftAlone({{number.dataOffset + number.size - 1, 0x02}, {width.dataOffset + width.size - 1, 0x01}},
                    "Tracks CRC 不符但单比特候选 ");
}

TEST_F(MkvHeaderCrc, ClusterHeaderFlipIsNotAHeaderRepair) {
    // The first cluster's timestamp and size bytes: Info and Tracks still match their CRCs.
    for (const std::uint64_t at : {static_cast<std::uint64_t>(layout.cluster) + 5,
                                   static_cast<std::uint64_t>(layout.cluster) + 14}) {
        Bytes edited = original;
        edited[at] ^= 0x01;
        const auto p = plan(edited);
        EXPECT_TRUE(p.patches.empty()) << at;
        EXPECT_EQ(p.evidence, "") << at;
    }
}

// One bit of an audio track's CodecPrivate flipped: the Opus channel count
// and mapping family and the Vorbis lacing sizes are restored, since the
// restored header validates against the track and the damaged one does not;
// any other byte is left alone, even where the candidate would validate.
TEST(MkvHeaderCrcAudioPrivate, OpusAndVorbisFlipsRestoredWhereTheHeaderProvesThem) {
    qxresil::installContainerRepairs();
    struct Case {
        const char* fixture;
        std::size_t at;  // in the CodecPrivate
        std::uint8_t mask;
        bool restored;
    };
    const Case cases[] = {
        {"opus.mka", 9, 0x01, true},     // 2 channels read as 3: not the track's
        {"opus.mka", 9, 0x02, true},     // as 0
        {"opus.mka", 18, 0x01, true},    // mapping family 1 without its stream table
        {"opus.mka", 18, 0x80, true},    // an undefined family
        {"opus.mka", 8, 0x80, false},    // the version: invalid, but no witness for this byte
        {"opus.mka", 0, 0x01, false},    // the magic
        {"opus.mka", 12, 0x01, false},   // the input rate: the header stays valid
        {"vorbis.mka", 0, 0x01, true},   // the packet count
        {"vorbis.mka", 1, 0x01, true},   // the identification header's size
        {"vorbis.mka", 2, 0x04, true},   // the comment header's size
        {"vorbis.mka", 4, 0x01, false},  // "vorbis" of the identification header
        {"vorbis.mka", 14, 0x10, false}, // its channel count
        {"vorbis.mka", 40, 0x01, false}, // inside the comment header
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " @" + std::to_string(c.at) + " ^" + std::to_string(c.mask));
        const Bytes original = brimlo::testing::readFile(brimlo::testing::fixturePath(c.fixture));
        const Layout layout = layoutOf(original);
        ASSERT_GE(layout.tracks, 0);
        ASSERT_EQ(original[static_cast<std::size_t>(layout.tracks)], 0xBF);  // the writer's CRC-32
        qxresil::EbmlElement priv;
        ASSERT_TRUE(findElement(original, static_cast<std::size_t>(layout.tracks),
                                static_cast<std::size_t>(layout.tracks + layout.tracksSize), 0x63A2, priv));
        ASSERT_LT(c.at, priv.size);
        const std::uint8_t* stored = original.data() + priv.dataOffset;
        const auto size = static_cast<std::size_t>(priv.size);
        const bool opus = std::string(c.fixture) == "opus.mka";
        // The fixture's headers are what the rules expect of an intact track.
        ASSERT_TRUE(opus ? qxresil::opusHeadValid(stored, size, 2) : qxresil::vorbisPrivateValid(stored, size, 2, 48000));

        const std::uint64_t at = priv.dataOffset + c.at;
        Bytes edited = original;
        edited[at] ^= c.mask;
        const auto p = plan(edited);
        const std::string sentence =
            std::string("CodecPrivate（") + (opus ? "A_OPUS" : "A_VORBIS") + "）@" + std::to_string(c.at) + " 一位；";
        EXPECT_NE(p.evidence.find(sentence), std::string::npos) << p.evidence;
        if (!c.restored) {
            EXPECT_TRUE(p.patches.empty()) << p.evidence;
            EXPECT_NE(p.evidence.find(sentence + "独立证据不支持，不改"), std::string::npos) << p.evidence;
            continue;
        }
        ASSERT_EQ(p.patches.size(), 1u) << p.evidence;
        EXPECT_EQ(p.kind, "mkv-header-crc-CodecPrivate");
        EXPECT_EQ(p.patches[0].offset, static_cast<std::int64_t>(at));
        EXPECT_EQ(p.patches[0].bytes, (Bytes{original[at]}));

        // The damaged copy plays as the intact file does: every audio packet decodes.
        ScratchDir dir;
        const auto intactPath = dir.path() / "intact.mka";
        const auto damagedPath = dir.path() / "damaged.mka";
        brimlo::testing::writeFile(intactPath, original);
        brimlo::testing::writeFile(damagedPath, edited);
        qxtest::DemuxDriver intact;
        ASSERT_EQ(intact.open(intactPath.string()).result, 0);
        const qxtest::PlayResult whole = qxtest::playThrough(intact.demuxer());
        ASSERT_GT(whole.audioFrames, 0);
        qxtest::DemuxDriver driver;
        ASSERT_EQ(driver.open(damagedPath.string()).result, 0);
        EXPECT_EQ(driver.demuxer().openRecoveryKind(), "mkv-header-crc-CodecPrivate");
        const qxtest::PlayResult played = qxtest::playThrough(driver.demuxer());
        EXPECT_EQ(played.result, 0);
        EXPECT_EQ(played.audioDecodeErrors, 0);
        EXPECT_EQ(played.audioFrames, whole.audioFrames);
        EXPECT_EQ(played.packets, whole.packets);
        EXPECT_EQ(brimlo::testing::readFile(damagedPath), edited);
    }
}

// The validators on headers cut short or lying about their sizes: never a
// read past the end, never valid.
TEST(MkvHeaderCrcAudioPrivate, ValidatorsStayInsideTheirBytes) {
    Bytes opus = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0x38, 1, 0x80, 0xBB, 0, 0, 0, 0, 0};
    EXPECT_TRUE(qxresil::opusHeadValid(opus.data(), opus.size(), 0));
    EXPECT_FALSE(qxresil::opusHeadValid(opus.data(), opus.size(), 1));
    EXPECT_FALSE(qxresil::opusHeadValid(opus.data(), opus.size() - 1, 0));
    Bytes surround = opus;
    surround[9] = 6;
    surround[18] = 1;
    for (const int b : {4, 2, 0, 4, 1, 2, 3, 5}) surround.push_back(static_cast<std::uint8_t>(b));  // 4 streams, 2 coupled
    EXPECT_TRUE(qxresil::opusHeadValid(surround.data(), surround.size(), 6));
    EXPECT_FALSE(qxresil::opusHeadValid(surround.data(), surround.size() - 1, 6));  // a mapping missing
    surround.back() = 6;                                                          // no such stream
    EXPECT_FALSE(qxresil::opusHeadValid(surround.data(), surround.size(), 6));
    surround.back() = 255;  // a silent channel
    EXPECT_TRUE(qxresil::opusHeadValid(surround.data(), surround.size(), 6));

    // Vorbis lacing whose size runs on to the end, or past the data.
    const Bytes running = {2, 255, 255, 255};
    std::size_t first = 99;
    EXPECT_FALSE(qxresil::vorbisPrivateValid(running.data(), running.size(), 0, 0, &first));
    EXPECT_EQ(first, 99u);
    const Bytes tooLong = {2, 30, 200, 1, 'v'};
    EXPECT_FALSE(qxresil::vorbisPrivateValid(tooLong.data(), tooLong.size(), 0, 0, &first));
    EXPECT_EQ(first, 3u);
    EXPECT_FALSE(qxresil::vorbisPrivateValid(nullptr, 0, 0, 0));
}

TEST(MkvHeaderCrcParts, SingleBitCandidatesFindTheFlip) {
    Bytes data(300);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 11);
    const auto crc = [](const Bytes& d) { return static_cast<std::uint32_t>(crc32(0L, d.data(), static_cast<uInt>(d.size()))); };
    const std::uint32_t before = crc(data);
    for (const auto& [at, mask] : {std::pair<std::size_t, std::uint8_t>{0, 0x80}, {150, 0x01}, {299, 0x10}}) {
        Bytes flipped = data;
        flipped[at] ^= mask;
        std::vector<qxresil::CrcBitCandidate> out;
        qxresil::crc32SingleBitCandidates(data.size(), before ^ crc(flipped), out);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].offset, at);
        EXPECT_EQ(out[0].mask, mask);
    }
}

TEST(MkvHeaderCrcParts, InflateIsExactAndBounded) {
    const auto compress = [](const Bytes& in) {
        uLongf n = compressBound(static_cast<uLong>(in.size()));
        Bytes out(n);
        EXPECT_EQ(::compress(out.data(), &n, in.data(), static_cast<uLong>(in.size())), Z_OK);
        out.resize(n);
        return out;
    };
    const Bytes text(1000, 'a');
    const Bytes z = compress(text);
    Bytes out;
    EXPECT_TRUE(qxresil::inflateExact(z.data(), z.size(), out, qxresil::inflateLimitFor(z.size())));
    EXPECT_EQ(out, text);
    Bytes trailing = z;
    trailing.push_back(0);
    EXPECT_FALSE(qxresil::inflateExact(trailing.data(), trailing.size(), out, 1 << 20));
    EXPECT_FALSE(qxresil::inflateExact(z.data(), z.size() - 3, out, 1 << 20));
    EXPECT_FALSE(qxresil::inflateExact(z.data(), 1, out, 1 << 20));

    // A small block that inflates to 16 MiB: refused at the limit, never held whole.
    const Bytes bomb = compress(Bytes(16 << 20, 0));
    EXPECT_LT(bomb.size(), 1u << 20);
    EXPECT_FALSE(qxresil::inflateExact(bomb.data(), bomb.size(), out, qxresil::inflateLimitFor(bomb.size())));
    EXPECT_LE(out.capacity(), qxresil::kInflateMaxLimit + (64u << 10));
    EXPECT_EQ(qxresil::inflateLimitFor(16u << 20), qxresil::kInflateMaxLimit);
    EXPECT_EQ(qxresil::inflateLimitFor(10), qxresil::kInflateMinLimit);
}

TEST(MkvHeaderCrcParts, MedianGapsAndCodecIds) {
    EXPECT_EQ(qxresil::medianPositiveGap({0, 40}), -1);
    EXPECT_EQ(qxresil::medianPositiveGap({0, 40, 40}), -1);
    EXPECT_EQ(qxresil::medianPositiveGap({80, 0, 40, 120, 200}), 40);
    EXPECT_EQ(qxresil::medianPositiveGap({0, 10, 30, 60}), 20);
    EXPECT_TRUE(qxresil::isKnownMkvCodecId("V_MPEG4/ISO/AVC"));
    EXPECT_TRUE(qxresil::isKnownMkvCodecId("A_AAC/MPEG4/LC"));
    EXPECT_FALSE(qxresil::isKnownMkvCodecId("A_AAC/"));
    EXPECT_FALSE(qxresil::isKnownMkvCodecId("V_MPEG4/ISO/AVB"));
    EXPECT_FALSE(qxresil::isKnownMkvCodecId(std::string("A_AC3\0", 6)));
}

}  // namespace

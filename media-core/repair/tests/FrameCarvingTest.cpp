// Frame carving over synthetic files: the top-level walk that decides where
// the synthetic movie box goes and what the mdat's length becomes, the ProRes
// and Motion JPEG carvers over damaged streams, and the readings of the NAL
// carver. The files are built in memory; patched copies are opened with our
// FFmpeg build where the result must play.
#include "repair/FrameCarving.hpp"

#include "repair/MovieBoxCheck.hpp"
#include "repair/SyntheticMoov.hpp"

#include "brimlo/testing/AmbiguousAccessUnit.hpp"
#include "brimlo/testing/BytesReader.hpp"
#include "brimlo/testing/Fixtures.hpp"
#include "platform/ByteOrder.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

using brimlo::testing::readerOver;

// The shared memory reader, noting the longest read asked of it.
qx::PositionalReader largestReadOver(const Bytes& bytes, std::int64_t* largestRead) {
    return [reader = readerOver(bytes), largestRead](std::int64_t offset, std::uint8_t* buffer,
                                                     std::uint64_t length) -> std::int64_t {
        *largestRead = std::max(*largestRead, static_cast<std::int64_t>(length));
        return reader(offset, buffer, length);
    };
}

void add(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }
void be32(Bytes& to, std::uint32_t v) { qxresil::appendBe32(to, v); }
void be16(Bytes& to, std::uint32_t v) { platform::appendBe16(to, static_cast<std::uint16_t>(v)); }

Bytes ftyp() { return qxresil::makeBox("ftyp", {'q', 't', ' ', ' ', 0, 0, 2, 0, 'q', 't', ' ', ' '}); }

// A ProRes frame of `size` bytes (frame header, then filler that never spells "icpf").
Bytes proresFrame(std::uint32_t size, std::uint32_t width = 320, std::uint32_t height = 240, int chroma = 2,
                  int rateCode = 3) {
    Bytes f;
    be32(f, size);
    f.insert(f.end(), {'i', 'c', 'p', 'f'});
    be16(f, 148);
    be16(f, 0);
    f.insert(f.end(), {'t', 'e', 's', 't'});
    be16(f, width);
    be16(f, height);
    f.push_back(static_cast<std::uint8_t>(chroma << 6));
    f.push_back(static_cast<std::uint8_t>(rateCode));
    while (f.size() < size) f.push_back(static_cast<std::uint8_t>(f.size() * 7 + 1));
    return f;
}

Bytes proresStream(int frames, int rateCodeEvery2nd = -1) {
    Bytes s;
    for (int i = 0; i < frames; ++i)
        add(s, proresFrame(300 + 10 * static_cast<std::uint32_t>(i), 320, 240, 2,
                           rateCodeEvery2nd >= 0 && i % 2 ? rateCodeEvery2nd : 3));
    return s;
}

// A box header claiming `size` bytes (0: runs to the end).
Bytes boxHeader(const char* type, std::uint32_t size) {
    Bytes b;
    be32(b, size);
    b.insert(b.end(), type, type + 4);
    return b;
}

Bytes applied(Bytes bytes, const qxresil::RecoveryPlan& plan) {
    for (const auto& p : plan.patches) {
        const auto end = static_cast<std::size_t>(p.offset) + p.bytes.size();
        if (end > bytes.size()) bytes.resize(end);
        std::copy(p.bytes.begin(), p.bytes.end(), bytes.begin() + p.offset);
    }
    return bytes;
}

qxresil::RecoveryPlan plan(const Bytes& file, const qxresil::AbortTest& abort = {}) {
    return qxresil::planMoovLostCarve(readerOver(file), static_cast<std::int64_t>(file.size()), abort);
}

// Packets FFmpeg reads from the file as patched: their sizes in order.
std::vector<int> packetSizes(const Bytes& file) {
    brimlo::testing::ScratchDir dir;
    const auto path = dir.path() / "carved.mov";
    brimlo::testing::writeFile(path, file);
    std::vector<int> sizes;
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) != 0) return sizes;
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(ctx, pkt) >= 0) {
        sizes.push_back(pkt->size);
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    return sizes;
}

TEST(MoovLostCarve, MdatRunningToTheEndIsClosedAndTheBoxAppended) {
    Bytes file = ftyp();
    const auto mdatAt = static_cast<std::uint32_t>(file.size());
    add(file, boxHeader("mdat", 0));
    add(file, proresStream(5));
    const auto p = plan(file);
    ASSERT_EQ(p.patches.size(), 2u);
    EXPECT_EQ(p.kind, "mp4-carve-prores");
    EXPECT_EQ(p.evidence.rfind("moov 丢失：从 mdat 提取 5 个 prores 帧（320×240），合成 moov 虚拟追加；帧率 25/1（码流给出）；音轨未恢复", 0),
              0u)
        << p.evidence;
    EXPECT_EQ(p.patches[0].offset, mdatAt);
    EXPECT_EQ(qxresil::readBe32(p.patches[0].bytes.data()), file.size() - mdatAt);
    EXPECT_EQ(p.patches[1].offset, static_cast<std::int64_t>(file.size()));
    EXPECT_TRUE(p.appends);
    EXPECT_EQ(p.firstOffset, static_cast<std::int64_t>(file.size()));
    EXPECT_EQ(p.lastOffset, static_cast<std::int64_t>(file.size()));
    EXPECT_EQ(packetSizes(applied(file, p)), (std::vector<int>{300, 310, 320, 330, 340}));
}

TEST(MoovLostCarve, MdatCutInsideItsMediaIsShortenedToTheFile) {
    Bytes file = ftyp();
    const auto stream = proresStream(4);
    add(file, boxHeader("mdat", static_cast<std::uint32_t>(8 + stream.size() + 5000)));
    add(file, stream);
    const auto p = plan(file);
    ASSERT_EQ(p.patches.size(), 2u);
    EXPECT_NE(p.evidence.find("moov 丢失、mdat 在媒体区内截断："), std::string::npos) << p.evidence;
    EXPECT_EQ(packetSizes(applied(file, p)).size(), 4u);
}

TEST(MoovLostCarve, BrokenMovieBoxIsOverlaidAndPaddedToTheEnd) {
    Bytes file = ftyp();
    const auto stream = proresStream(3);
    add(file, boxHeader("mdat", static_cast<std::uint32_t>(8 + stream.size())));
    add(file, stream);
    const auto moovAt = static_cast<std::int64_t>(file.size());
    Bytes broken = boxHeader("moov", 4000);
    broken.resize(4000, 0xEE);  // children that do not parse
    add(file, broken);
    const auto p = plan(file);
    ASSERT_EQ(p.patches.size(), 1u);
    EXPECT_EQ(p.evidence.rfind("moov 残片不可用：", 0), 0u) << p.evidence;
    EXPECT_EQ(p.patches[0].offset, moovAt);
    EXPECT_FALSE(p.appends);
    // The synthetic box, then a free box reaching exactly the end of the file.
    const auto& bytes = p.patches[0].bytes;
    const std::uint32_t moovSize = qxresil::readBe32(bytes.data());
    ASSERT_EQ(bytes.size(), moovSize + 8u);
    EXPECT_EQ(std::string(bytes.begin() + moovSize + 4, bytes.end()), "free");
    EXPECT_EQ(moovAt + moovSize + qxresil::readBe32(bytes.data() + moovSize), static_cast<std::int64_t>(file.size()));
    const auto patched = applied(file, p);
    EXPECT_TRUE(qxresil::moovIsComplete(readerOver(patched), moovAt, static_cast<std::int64_t>(patched.size()), nullptr));
    EXPECT_EQ(packetSizes(patched).size(), 3u);
}

TEST(MoovLostCarve, FilesItMustLeaveAlone) {
    const auto stream = proresStream(3);
    Bytes mdat = boxHeader("mdat", static_cast<std::uint32_t>(8 + stream.size()));
    add(mdat, stream);
    qxresil::CarvedVideoTrack track;
    track.frames = {{100, 300}, {400, 310}};
    std::memcpy(track.sampleEntryType, "apch", 5);
    track.frameRateNum = 25;
    Bytes moov;
    qxresil::writeSyntheticMoov(moov, track);

    Bytes complete = ftyp();
    add(complete, mdat);
    add(complete, moov);
    Bytes fragmented = ftyp();
    add(fragmented, qxresil::makeBox("moof", Bytes(16, 0)));
    add(fragmented, mdat);
    Bytes twoMdat = ftyp();
    add(twoMdat, mdat);
    add(twoMdat, mdat);
    Bytes oneFrame = ftyp();
    add(oneFrame, boxHeader("mdat", 0));
    add(oneFrame, proresFrame(400));
    Bytes nothingCarvable = ftyp();
    add(nothingCarvable, boxHeader("mdat", 0));
    nothingCarvable.resize(nothingCarvable.size() + 5000, 0x5A);
    Bytes tooShort = ftyp();
    add(tooShort, boxHeader("mdat", 0));
    tooShort.resize(tooShort.size() + 31, 0);
    for (const Bytes* f : {&complete, &fragmented, &twoMdat, &oneFrame, &nothingCarvable, &tooShort}) {
        const auto p = plan(*f);
        EXPECT_TRUE(p.empty()) << p.kind << " " << p.evidence;
    }
    // An abort before the walk gives nothing.
    Bytes lost = ftyp();
    add(lost, boxHeader("mdat", 0));
    add(lost, stream);
    EXPECT_TRUE(plan(lost, [] { return true; }).empty());
}

TEST(ProResCarver, RateCodesDamageAndOtherSizes) {
    struct Case {
        const char* name;
        Bytes stream;
        std::size_t frames;
        std::uint32_t rateNum, rateDen;
        bool fromStream;
        const char* entry;
    };
    Bytes damaged = proresStream(3);
    Bytes bad = proresFrame(500);
    bad[4] = 'X';  // the frame header is no longer one
    add(damaged, bad);
    add(damaged, proresStream(2));
    Bytes resized = proresStream(2);
    add(resized, proresFrame(400, 640, 480));
    add(resized, proresStream(2));
    Bytes full = proresFrame(300, 320, 240, 3, 1);
    add(full, proresFrame(300, 320, 240, 3, 1));
    const Case cases[] = {
        {"alternating rate codes", proresStream(4, 2), 4, 24, 1, false, "apch"},
        {"damaged header in the middle", damaged, 5, 25, 1, true, "apch"},
        {"another picture size", resized, 4, 25, 1, true, "apch"},
        {"4:4:4 at 24000/1001", full, 2, 24000, 1001, true, "ap4h"},
    };
    for (const auto& c : cases) {
        qxresil::CarvedVideoTrack track;
        ASSERT_TRUE(qxresil::carveProResFrames(readerOver(c.stream), 0, static_cast<std::int64_t>(c.stream.size()),
                                               track, {}))
            << c.name;
        EXPECT_EQ(track.frames.size(), c.frames) << c.name;
        EXPECT_EQ(track.frameRateNum, c.rateNum) << c.name;
        EXPECT_EQ(track.frameRateDen, c.rateDen) << c.name;
        EXPECT_EQ(track.frameRateFromStream, c.fromStream) << c.name;
        EXPECT_STREQ(track.sampleEntryType, c.entry) << c.name;
        EXPECT_EQ(track.width, 320) << c.name;
        for (const auto& f : track.frames)
            EXPECT_EQ(std::memcmp(c.stream.data() + f.offset + 4, "icpf", 4), 0) << c.name;
    }
    // The damaged frame's bytes belong to no frame.
    qxresil::CarvedVideoTrack track;
    ASSERT_TRUE(qxresil::carveProResFrames(readerOver(damaged), 0, static_cast<std::int64_t>(damaged.size()), track, {}));
    EXPECT_EQ(track.frames[3].offset, track.frames[2].offset + track.frames[2].size + 500);
}

// A baseline JPEG image: SOI, APP0, SOF0 with the size, SOS, entropy-coded
// data with a stuffed byte and a restart marker, EOI.
Bytes jpeg(std::uint32_t width, std::uint32_t height, std::size_t entropyBytes = 200) {
    Bytes j = {0xFF, 0xD8, 0xFF, 0xE0};
    be16(j, 16);
    j.insert(j.end(), {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
    j.insert(j.end(), {0xFF, 0xC0});
    be16(j, 17);
    j.push_back(8);
    be16(j, height);
    be16(j, width);
    j.insert(j.end(), {3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1});
    j.insert(j.end(), {0xFF, 0xDA});
    be16(j, 12);
    j.insert(j.end(), {3, 1, 0, 2, 0x11, 3, 0x11, 0, 0x3F, 0});
    for (std::size_t i = 0; i < entropyBytes; ++i) j.push_back(static_cast<std::uint8_t>(0x10 + i % 0xE0));
    j.insert(j.end(), {0xFF, 0x00, 0x12, 0xFF, 0xD0, 0x34});
    j.insert(j.end(), {0xFF, 0xD9});
    return j;
}

TEST(MotionJpegCarver, ImagesOfAnotherSizeAreSkipped) {
    Bytes s;
    add(s, jpeg(320, 240));
    add(s, jpeg(160, 120));
    s.insert(s.end(), {0x00, 0x11, 0x22});  // bytes between images belong to no frame
    add(s, jpeg(320, 240, 300));
    add(s, jpeg(320, 240));
    qxresil::CarvedVideoTrack track;
    ASSERT_TRUE(qxresil::carveMotionJpegFrames(readerOver(s), 0, static_cast<std::int64_t>(s.size()), track, {}));
    ASSERT_EQ(track.frames.size(), 3u);
    EXPECT_EQ(track.frames[0].size, jpeg(320, 240).size());
    EXPECT_EQ(track.frames[1].size, jpeg(320, 240, 300).size());
    EXPECT_EQ(track.width, 320);
    EXPECT_EQ(track.height, 240);
    EXPECT_STREQ(track.sampleEntryType, "jpeg");
    EXPECT_EQ(track.frameRateNum, 25u);
    EXPECT_FALSE(track.frameRateFromStream);
    EXPECT_EQ(track.codecName, "mjpeg");
}

// An image whose marker segments are malformed cannot become whole in a larger
// window: the carver moves on instead of reading it again at twice the size.
TEST(MotionJpegCarver, MalformedImageIsNotMeasuredAgainInLargerWindows) {
    Bytes s = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01};  // a segment length under 2
    s.resize(6u << 20, 0x00);
    add(s, jpeg(320, 240));
    add(s, jpeg(320, 240));
    std::int64_t largest = 0;
    qxresil::CarvedVideoTrack track;
    ASSERT_TRUE(qxresil::carveMotionJpegFrames(largestReadOver(s, &largest), 0, static_cast<std::int64_t>(s.size()), track,
                                               {}));
    EXPECT_EQ(track.frames.size(), 2u);
    EXPECT_LE(largest, 4 << 20);

    // Cut off inside the last image: the whole ones before it are the track.
    Bytes cut;
    for (int i = 0; i < 3; ++i) add(cut, jpeg(320, 240));
    const auto last = jpeg(320, 240);
    cut.insert(cut.end(), last.begin(), last.begin() + 100);
    ASSERT_TRUE(qxresil::carveMotionJpegFrames(readerOver(cut), 0, static_cast<std::int64_t>(cut.size()), track, {}));
    EXPECT_EQ(track.frames.size(), 3u);
}

// Length-prefixed NAL units.
void nal(Bytes& to, int lengthSize, const Bytes& unit) {
    for (int i = lengthSize - 1; i >= 0; --i) to.push_back(static_cast<std::uint8_t>(unit.size() >> (8 * i)));
    add(to, unit);
}

Bytes filled(Bytes head, std::size_t size) {
    while (head.size() < size) head.push_back(static_cast<std::uint8_t>(0x20 + head.size() % 0x50));
    return head;
}

// H.264: SPS, PPS, IDR slice (I), then P or B slices; a new picture per slice.
Bytes h264Stream(int lengthSize, int pictures, bool withB = false, bool idrFirst = true) {
    Bytes s;
    nal(s, lengthSize, filled({0x67, 0x42, 0x00, 0x1E}, 12));
    nal(s, lengthSize, filled({0x68, 0xCE}, 4));
    nal(s, lengthSize, filled({static_cast<std::uint8_t>(idrFirst ? 0x65 : 0x41), 0xB8}, 60));
    for (int i = 1; i < pictures; ++i) {
        const bool b = withB && i % 2;
        nal(s, lengthSize, filled({0x41, static_cast<std::uint8_t>(b ? 0xA8 : 0xE0)}, 40 + static_cast<std::size_t>(i)));
    }
    return s;
}

// HEVC: VPS, SPS, PPS, IDR_W_RADL (I), then TRAIL_R slices (P).
Bytes hevcStream(int lengthSize, int pictures) {
    Bytes s;
    nal(s, lengthSize, filled({0x40, 0x01, 0x0C}, 20));
    nal(s, lengthSize, filled({0x42, 0x01, 0x01}, 30));
    nal(s, lengthSize, filled({0x44, 0x01, 0xC0}, 6));
    nal(s, lengthSize, filled({0x26, 0x01, 0xAC}, 60));
    for (int i = 1; i < pictures; ++i) nal(s, lengthSize, filled({0x02, 0x01, 0xD0}, 40 + static_cast<std::size_t>(i)));
    return s;
}

std::vector<qxresil::NalChainHypothesis> readings(const Bytes& s, bool tailMayBeCut = false,
                                                 std::int64_t end = -1) {
    std::vector<qxresil::NalChainHypothesis> found;
    bool limit = false;
    EXPECT_TRUE(qxresil::findNalChainHypotheses(readerOver(s), 0, end < 0 ? static_cast<std::int64_t>(s.size()) : end,
                                                {}, qxresil::kCarveMaxFrames, found, &limit, tailMayBeCut));
    return found;
}

TEST(NalVideoCarver, OneReadingPerCodecAndLengthSize) {
    for (const int lengthSize : {4, 3, 2, 1}) {
        const auto h264 = readings(h264Stream(lengthSize, 6));
        ASSERT_EQ(h264.size(), 1u) << lengthSize;
        EXPECT_FALSE(h264[0].isHevc);
        EXPECT_EQ(h264[0].nalLengthSize, lengthSize);
        ASSERT_EQ(h264[0].frames.size(), 6u);
        EXPECT_EQ(h264[0].frames[0].offset, 0);  // parameter sets join the first picture
        EXPECT_EQ(h264[0].syncFrames, std::vector<std::uint32_t>{0});
        EXPECT_EQ(h264[0].firstSps.size(), 12u);
        EXPECT_FALSE(h264[0].hasBFrames);

        const auto hevc = readings(hevcStream(lengthSize, 5));
        ASSERT_EQ(hevc.size(), 1u) << lengthSize;
        EXPECT_TRUE(hevc[0].isHevc);
        EXPECT_EQ(hevc[0].nalLengthSize, lengthSize);
        EXPECT_EQ(hevc[0].frames.size(), 5u);
        EXPECT_EQ(hevc[0].firstSps[0], 0x42);
    }
}

TEST(NalVideoCarver, BSlicesNoIdrAndCutTails) {
    const auto withB = readings(h264Stream(4, 6, true));
    ASSERT_EQ(withB.size(), 1u);
    EXPECT_TRUE(withB[0].hasBFrames);
    qxresil::CarvedVideoTrack track;
    const Bytes b = h264Stream(4, 6, true);
    EXPECT_FALSE(qxresil::carveNalVideoFrames(readerOver(b), 0, static_cast<std::int64_t>(b.size()), track, {}, false,
                                              qxresil::kCarveMaxFrames));

    EXPECT_TRUE(readings(h264Stream(4, 6, false, false)).empty());  // the first picture is no IDR

    // Cut inside the last picture: refused unless the range ends where the
    // file was cut, and then the whole pictures before it are the reading.
    const Bytes whole = h264Stream(4, 6);
    const auto cutAt = static_cast<std::int64_t>(whole.size()) - 20;
    EXPECT_TRUE(readings(whole, false, cutAt).empty());
    const auto cut = readings(whole, true, cutAt);
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].frames.size(), 5u);
    // Cut inside the last unit's length field (4 bytes before its 45): what
    // follows could still belong to the picture before, which goes too.
    const auto inPrefix = readings(whole, true, static_cast<std::int64_t>(whole.size()) - 47);
    ASSERT_EQ(inPrefix.size(), 1u);
    EXPECT_EQ(inPrefix[0].frames.size(), 4u);

    bool limit = false;
    std::vector<qxresil::NalChainHypothesis> found;
    ASSERT_TRUE(qxresil::findNalChainHypotheses(readerOver(whole), 0, static_cast<std::int64_t>(whole.size()), {}, 3,
                                                found, &limit));
    EXPECT_TRUE(found.empty());
    EXPECT_TRUE(limit);
}

TEST(NalVideoCarver, AbortEndsTheCarve) {
    const Bytes s = h264Stream(4, 6);
    std::vector<qxresil::NalChainHypothesis> found;
    EXPECT_FALSE(qxresil::findNalChainHypotheses(readerOver(s), 0, static_cast<std::int64_t>(s.size()),
                                                 [] { return true; }, qxresil::kCarveMaxFrames, found, nullptr));
    qxresil::CarvedVideoTrack track;
    EXPECT_FALSE(qxresil::carveNalVideoFrames(readerOver(s), 0, static_cast<std::int64_t>(s.size()), track,
                                              [] { return true; }, false, qxresil::kCarveMaxFrames));
}

// A first access unit that is whole both with 4-byte and with 2-byte lengths
// (the 4-byte reading: an SEI of 65,536 bytes, then SPS, PPS and IDR slice;
// the 2-byte reading finds its own SPS, PPS and IDR slice inside the SEI),
// followed by P pictures that only the 4-byte chain explains. The chain has
// settled the length size, so the analysis of the first unit is told so and
// the carve is not refused as ambiguous.
Bytes ambiguousFirstUnitStream() {
    const Bytes sps{0x67, 0x64, 0x00, 0x0D, 0xAC, 0xB4, 0x0A, 0x0F, 0xD8, 0x08, 0x80, 0x00,
                    0x00, 0x03, 0x00, 0x80, 0x00, 0x00, 0x19, 0x07, 0x8A, 0x15, 0x50};  // 320x240
    const Bytes pps{0x68, 0xEF, 0x0F, 0xCB};
    const Bytes idr{0x65, 0x88, 0x84, 0x00, 0x33, 0xFF};  // first_mb 0, I slice, pps 0
    Bytes out = brimlo::testing::ambiguousH264AccessUnit(sps, pps, idr);
    for (int i = 1; i < 4; ++i) nal(out, 4, filled({0x41, 0xE0}, 40 + static_cast<std::size_t>(i)));
    return out;
}

TEST(NalVideoCarver, AmbiguousFirstUnitIsReadWithTheChainsLengthSize) {
    const Bytes s = ambiguousFirstUnitStream();
    const auto found = readings(s);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].nalLengthSize, 4);
    qxresil::CarvedVideoTrack track;
    ASSERT_TRUE(qxresil::carveNalVideoFrames(readerOver(s), 0, static_cast<std::int64_t>(s.size()), track, {}, false,
                                             qxresil::kCarveMaxFrames));
    EXPECT_EQ(track.frames.size(), 4u);
    EXPECT_EQ(track.width, 320);
    EXPECT_EQ(track.height, 240);
    EXPECT_EQ(track.codecName, "h264");
    EXPECT_STREQ(track.sampleEntryType, "avc1");
    ASSERT_GE(track.configBox.size(), 13u);
    EXPECT_EQ(std::string(track.configBox.begin() + 4, track.configBox.begin() + 8), "avcC");
    EXPECT_EQ(track.configBox[12] & 3, 3);  // lengthSizeMinusOne
    EXPECT_EQ(qxresil::readBe32(track.configBox.data()), track.configBox.size());
}

}  // namespace

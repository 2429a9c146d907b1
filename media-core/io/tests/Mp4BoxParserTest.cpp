// The bounded MP4 box walker over hand-made boxes: truncated, overlapping and
// oversized boxes, the walk limits, track parsing, and the configuration
// record validators.
#include "io/Mp4BoxParser.hpp"

#include "brimlo/testing/BytesReader.hpp"
#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using brimlo::testing::readerOver;

using Bytes = std::vector<std::uint8_t>;

// A box of the given type around a payload.
Bytes box(const char* type, const Bytes& payload = {}) {
    Bytes out;
    qxresil::appendBe32(out, static_cast<std::uint32_t>(payload.size() + 8));
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

bool walk(const Bytes& bytes, std::vector<std::string>* names = nullptr) {
    const auto reader = readerOver(bytes);
    return qxresil::listChildBoxes(reader, 0, static_cast<std::int64_t>(bytes.size()), names, nullptr, nullptr);
}

TEST(Mp4BoxParser, HeaderSizesAndRunToEndFlags) {
    Bytes large = {0, 0, 0, 1, 'm', 'd', 'a', 't'};
    qxresil::appendBe64(large, 24);
    large.resize(24);
    const auto reader = readerOver(large);
    qxresil::Mp4Box b;
    ASSERT_TRUE(qxresil::readBoxHeader(reader, 0, 24, b));
    EXPECT_EQ(b.headerSize, 16);
    EXPECT_EQ(b.size, 24);
    EXPECT_TRUE(walk(large));

    // A 64-bit size past the end of the file: the header reads, no walk accepts it.
    Bytes past = large;
    std::fill(past.begin() + 8, past.begin() + 16, 0);
    past[9] = 0x10;  // 2^52 bytes
    const auto pastReader = readerOver(past);
    ASSERT_TRUE(qxresil::readBoxHeader(pastReader, 0, 24, b));
    EXPECT_GT(b.size, 24);
    EXPECT_FALSE(walk(past));
    // A largesize beyond a signed 64-bit end is refused outright.
    std::fill(past.begin() + 8, past.begin() + 16, 0xFF);
    EXPECT_FALSE(qxresil::readBoxHeader(readerOver(past), 0, 24, b));

    // Sizes 0 (32-bit) and 0 (largesize) run to the range end: readable, but no walk takes them.
    Bytes zero = box("free", Bytes(8));
    zero[3] = 0;
    ASSERT_TRUE(qxresil::readBoxHeader(readerOver(zero), 0, 16, b));
    EXPECT_TRUE(b.sizeRunsToEnd);
    EXPECT_EQ(b.size, 16);
    EXPECT_FALSE(walk(zero));
    std::fill(large.begin() + 8, large.begin() + 16, 0);
    ASSERT_TRUE(qxresil::readBoxHeader(readerOver(large), 0, 24, b));
    EXPECT_TRUE(b.largeSizeRunsToEnd);
    EXPECT_FALSE(walk(large));

    // A size below its own header, and a type byte outside the allowed set.
    Bytes tiny = box("free", Bytes(8));
    tiny[3] = 4;
    EXPECT_FALSE(qxresil::readBoxHeader(readerOver(tiny), 0, 16, b));
    Bytes badType = box("fr\x01e");
    EXPECT_FALSE(qxresil::readBoxHeader(readerOver(badType), 0, 8, b));
}

TEST(Mp4BoxParser, TruncatedAndOverlappingChildren) {
    const Bytes two = cat({box("free", Bytes(4)), box("skip", Bytes(2))});
    std::vector<std::string> names;
    ASSERT_TRUE(walk(two, &names));
    EXPECT_EQ(names, (std::vector<std::string>{"free", "skip"}));

    // The file cut inside the second child.
    Bytes cut(two.begin(), two.end() - 1);
    EXPECT_FALSE(walk(cut));
    // 1 to 7 bytes left over after the last child.
    for (int extra = 1; extra <= 7; ++extra) {
        Bytes over = two;
        over.resize(two.size() + static_cast<std::size_t>(extra), 0);
        EXPECT_FALSE(walk(over)) << extra;
    }
    // A child claiming more than its parent holds (it would overlap the parent's sibling).
    Bytes inner = box("moov", box("trak", Bytes(8)));
    inner[11] = 64;  // trak claims 64 bytes inside a 24-byte moov
    const Bytes file = cat({inner, box("free", Bytes(40))});
    const auto reader = readerOver(file);
    qxresil::Mp4Box moov, trak;
    ASSERT_TRUE(qxresil::readBoxHeader(reader, 0, static_cast<std::int64_t>(file.size()), moov));
    EXPECT_FALSE(qxresil::readChildBox(reader, moov, "trak", trak, nullptr));
    // A box that claims to hold itself again (size smaller than its child header).
    Bytes self = box("moov", box("moov", Bytes(8)));
    self[3] = 12;
    EXPECT_FALSE(walk(self));
}

TEST(Mp4BoxParser, WalkLimitsAndAbort) {
    Bytes many;
    for (int i = 0; i < 256; ++i) {
        const Bytes child = box(i == 70 ? "stco" : "free");
        many.insert(many.end(), child.begin(), child.end());
    }
    std::vector<std::string> names;
    std::vector<qxresil::Mp4Box> boxes;
    const auto reader = readerOver(many);
    EXPECT_TRUE(qxresil::listChildBoxes(reader, 0, static_cast<std::int64_t>(many.size()), &names, &boxes, nullptr));
    EXPECT_EQ(names.size(), 64u);
    EXPECT_EQ(boxes.size(), 64u);
    // A 257th child fails the walk.
    Bytes tooMany = cat({many, box("free")});
    EXPECT_FALSE(walk(tooMany));
    // The wanted child in 71st place is walked over but not found.
    const Bytes parent = box("stbl", many);
    const auto parentReader = readerOver(parent);
    qxresil::Mp4Box stbl, found;
    ASSERT_TRUE(qxresil::readBoxHeader(parentReader, 0, static_cast<std::int64_t>(parent.size()), stbl));
    EXPECT_FALSE(qxresil::readChildBox(parentReader, stbl, "stco", found, nullptr));
    EXPECT_TRUE(qxresil::readChildBox(parentReader, stbl, "free", found, nullptr));
    EXPECT_EQ(found.offset, 8);
    // An abort test that fires stops the walk.
    const qxresil::AbortTest abort = [] { return true; };
    EXPECT_FALSE(qxresil::listChildBoxes(reader, 0, static_cast<std::int64_t>(many.size()), nullptr, nullptr, &abort));
    const qxresil::AbortTest empty;
    EXPECT_TRUE(qxresil::listChildBoxes(reader, 0, static_cast<std::int64_t>(many.size()), nullptr, nullptr, &empty));
    // An empty range succeeds; an inverted one fails.
    EXPECT_TRUE(qxresil::listChildBoxes(reader, 8, 8, nullptr, nullptr, nullptr));
    EXPECT_FALSE(qxresil::listChildBoxes(reader, 9, 8, nullptr, nullptr, nullptr));
}

TEST(Mp4BoxParser, TrackBoxesTakeTheLastChunkTable) {
    const Bytes hdlr = box("hdlr", {0, 0, 0, 0, 0, 0, 0, 0, 'v', 'i', 'd', 'e', 0, 0, 0, 0});
    const Bytes stbl = box("stbl", cat({box("stsd", Bytes(8)), box("stts", Bytes(8)), box("stsc", Bytes(8)),
                                        box("stsz", Bytes(12)), box("stco", Bytes(8)), box("co64", Bytes(8))}));
    const Bytes trak = box("trak", cat({box("tkhd", Bytes(84)), box("edts", box("elst", Bytes(8))),
                                        box("mdia", cat({box("mdhd", Bytes(24)), hdlr, box("minf", stbl)}))}));
    const auto reader = readerOver(trak);
    qxresil::Mp4Box trakBox;
    ASSERT_TRUE(qxresil::readBoxHeader(reader, 0, static_cast<std::int64_t>(trak.size()), trakBox));
    qxresil::Mp4TrackBoxes t;
    ASSERT_TRUE(qxresil::parseMp4Track(reader, trakBox, t, nullptr));
    EXPECT_TRUE(t.hasTkhd && t.hasElst && t.hasMdhd && t.chunkOffsets64);
    EXPECT_TRUE(t.chunkOffsets.is("co64"));
    EXPECT_EQ(std::string(t.handlerType.begin(), t.handlerType.end()), "vide");

    // A short hdlr keeps a zero handler type; a missing stsz fails the track.
    const Bytes shortHdlr = box("hdlr", {0, 0, 0, 0, 0, 0, 0, 0, 'v', 'i'});
    const Bytes noStsz = box("stbl", cat({box("stsd", Bytes(8)), box("stts", Bytes(8)), box("stsc", Bytes(8)),
                                          box("stco", Bytes(8))}));
    const Bytes trak2 = box("trak", box("mdia", cat({shortHdlr, box("minf", noStsz)})));
    const auto reader2 = readerOver(trak2);
    ASSERT_TRUE(qxresil::readBoxHeader(reader2, 0, static_cast<std::int64_t>(trak2.size()), trakBox));
    qxresil::Mp4TrackBoxes t2;
    EXPECT_FALSE(qxresil::parseMp4Track(reader2, trakBox, t2, nullptr));
    EXPECT_EQ(t2.handlerType, (std::array<std::uint8_t, 4>{}));
    EXPECT_TRUE(t2.hasStsd && !t2.hasStsz && !t2.chunkOffsets64);
}

TEST(Mp4BoxParser, TracksOfARealFile) {
    const auto bytes = brimlo::testing::readFile(brimlo::testing::fixturePath("h264_aac.mp4"));
    const auto reader = readerOver(bytes);
    const auto size = static_cast<std::int64_t>(bytes.size());
    std::vector<qxresil::Mp4Box> top;
    ASSERT_TRUE(qxresil::listChildBoxes(reader, 0, size, nullptr, &top, nullptr));
    const auto moov = std::find_if(top.begin(), top.end(), [](const auto& b) { return b.is("moov"); });
    ASSERT_NE(moov, top.end());
    std::vector<qxresil::Mp4Box> children;
    ASSERT_TRUE(qxresil::listChildBoxes(reader, moov->payloadOffset(), moov->end(), nullptr, &children, nullptr));
    std::vector<std::string> handlers;
    for (const auto& c : children) {
        if (!c.is("trak")) continue;
        qxresil::Mp4TrackBoxes t;
        ASSERT_TRUE(qxresil::parseMp4Track(reader, c, t, nullptr));
        handlers.emplace_back(t.handlerType.begin(), t.handlerType.end());
    }
    EXPECT_EQ(handlers, (std::vector<std::string>{"vide", "soun"}));
}

TEST(Mp4BoxParser, ReadBytes) {
    const Bytes bytes = {1, 2, 3, 4};
    std::int64_t calls = 0;
    const auto reader = readerOver(bytes, &calls);
    EXPECT_TRUE(qxresil::readBytes(reader, -1, 4).empty());
    EXPECT_TRUE(qxresil::readBytes(reader, 0, 0).empty());
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(qxresil::readBytes(reader, 2, 10), (Bytes{3, 4}));
    EXPECT_TRUE(qxresil::readBytes(reader, 8, 2).empty());
    Bytes be;
    qxresil::appendBe32(be, 0x01020304);
    qxresil::appendBe64(be, 0x05060708090A0B0CULL);
    EXPECT_EQ(be, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

TEST(Mp4BoxParser, ConfigurationRecords) {
    // avcC: one SPS (type 7), one PPS (type 8).
    const Bytes avc = {1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0, 2, 0x67, 0x64, 1, 0, 2, 0x68, 0xEE};
    EXPECT_TRUE(qx::avcConfigRecordValid(avc.data(), avc.size()));
    Bytes noPps = avc;
    noPps[10] = 0;
    EXPECT_FALSE(qx::avcConfigRecordValid(noPps.data(), 11));
    Bytes wrongType = avc;
    wrongType[8] = 0x68;
    EXPECT_FALSE(qx::avcConfigRecordValid(wrongType.data(), wrongType.size()));
    EXPECT_FALSE(qx::avcConfigRecordValid(nullptr, 20));

    // hvcC with zero arrays is valid by every reader; arrays must carry an SPS and a PPS.
    Bytes hevc(23, 0);
    hevc[0] = 1;
    EXPECT_TRUE(qx::hevcConfigRecordValid(hevc.data(), hevc.size()));
    hevc[22] = 1;
    EXPECT_FALSE(qx::hevcConfigRecordValid(hevc.data(), hevc.size()));  // the array header is missing
    const Bytes spsArray = {33, 0, 1, 0, 2, 33 << 1, 1};
    Bytes spsOnly = hevc;
    spsOnly.insert(spsOnly.end(), spsArray.begin(), spsArray.end());
    EXPECT_FALSE(qx::hevcConfigRecordValid(spsOnly.data(), spsOnly.size()));
    Bytes both = spsOnly;
    both[22] = 2;
    const Bytes ppsArray = {34, 0, 1, 0, 2, 34 << 1, 1};
    both.insert(both.end(), ppsArray.begin(), ppsArray.end());
    EXPECT_TRUE(qx::hevcConfigRecordValid(both.data(), both.size()));
    Bytes emptyArray = both;
    emptyArray[22] = 3;
    emptyArray.insert(emptyArray.end(), {39, 0, 0});
    EXPECT_TRUE(qx::hevcConfigRecordValid(emptyArray.data(), emptyArray.size()));
    Bytes mismatched = both;
    mismatched[23 + 7 + 5] = 33 << 1;  // a PPS array holding an SPS
    EXPECT_FALSE(qx::hevcConfigRecordValid(mismatched.data(), mismatched.size()));
}

}  // namespace

// The RealMedia stream-map repair: the RealVideo payload syntax test, small
// files written here with stream numbers and packet streams of each kind,
// and the RealVideo and AC-3 fixture with both MDPR numbers set to 0, decoded
// by plain FFmpeg with and without the plan laid over it.
#include "repair/RmStreamMap.hpp"

#include "PlainDecode.hpp"
#include "brimlo/testing/BytesReader.hpp"
#include "brimlo/testing/Fixtures.hpp"
#include "io/PatchedReader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using brimlo::testing::readerOver;

std::int64_t size(const Bytes& b) { return static_cast<std::int64_t>(b.size()); }

// Appends the low width bytes of v, most significant first, and drops any higher bits: be(b,
// 0x4000 | 200, 2) appends 40 C8. Width must not exceed 4, or the shift would go past the 32 bits
// of v.
void be(Bytes& b, std::uint32_t v, int width) {
    for (int i = width - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void text(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

struct Stream {
    int number;
    std::string mime;
    std::string codec;  // written into the type-specific data
};

// Shapes of packet content that the pairing has to tell apart. Video passes the RealVideo syntax
// test, SwappedAc3 opens with the AC-3 sync word in swapped byte order, Constant and Varying
// differ in whether the length stays the same from packet to packet, and Version2 also changes the
// packet header.
enum class Payload { Video, SwappedAc3, Constant, Varying, Version2 };

struct Packet {
    int stream;
    Payload payload;
};

// Builds one stream header chunk. Tag, size and version take 10 bytes, so the stream number stands
// at offset 10 of the chunk, which is where the tests expect a patch. The two strings carry
// one-byte lengths and must stay below 256 characters.
Bytes mdpr(const Stream& s) {
    Bytes b;
    text(b, "MDPR");
    be(b, 0, 4);  // size, set below
    be(b, 0, 2);
    be(b, static_cast<std::uint32_t>(s.number), 2);
    b.resize(40, 0);  // bit rates, packet sizes, times
    const std::string name = "stream";
    b.push_back(static_cast<std::uint8_t>(name.size()));
    text(b, name);
    b.push_back(static_cast<std::uint8_t>(s.mime.size()));
    text(b, s.mime);
    const std::string specific = "VIDO" + s.codec + "size";
    be(b, static_cast<std::uint32_t>(specific.size()), 4);
    text(b, specific);
    // The size covers the whole chunk including its tag, so it can be filled in only after the
    // last append. With kVideo0 the chunk is 40 + 7 + 21 + 4 + 12 = 84 bytes, stored as 00 00 00
    // 54.
    for (int i = 0; i < 4; ++i) b[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(b.size() >> (24 - 8 * i));
    return b;
}

// The serial is the packet's position among all packets of the file, not within its stream. It
// sets the timestamp and also the length of Video and Varying payloads, so those lengths differ
// between packets.
Bytes packet(const Packet& p, int serial) {
    Bytes payload;
    switch (p.payload) {
        case Payload::Video: {  // the last fragment of a frame, as the muxer writes one
            // The same number is written twice, as frame size and as offset, and exactly that many
            // bytes follow the 7-byte header. Serial 1 gives 201, written as 40 C9 both times, and
            // a payload of 208 bytes. The 0x4000 bit marks the 2-byte form, so the number has to
            // stay below 0x4000.
            const std::uint32_t frame = 200 + static_cast<std::uint32_t>(serial);
            payload = {0x81, 0x01};
            be(payload, 0x4000 | frame, 2);
            be(payload, 0x4000 | frame, 2);
            payload.push_back(static_cast<std::uint8_t>(serial));
            payload.resize(payload.size() + frame, 0x5A);
            break;
        }
        case Payload::SwappedAc3: payload = {0x77, 0x0B}; payload.resize(128, 0x11); break;
        case Payload::Constant: payload.assign(128, 0x11); break;
        // Interleaved with one other stream, the serials are 1, 3, 5 and 7, which gives lengths of
        // 101, 103, 105 and 107.
        case Payload::Varying: payload.assign(100 + static_cast<std::size_t>(serial), 0x11); break;
        case Payload::Version2: payload.assign(20, 0x11); break;
    }
    Bytes b;
    be(b, p.payload == Payload::Version2 ? 2 : 0, 2);
    // The length field counts the 12 header bytes as well: version 2, length 2, stream 2,
    // timestamp 4 and a final 2. A Constant packet therefore states 140.
    be(b, static_cast<std::uint32_t>(12 + payload.size()), 2);
    be(b, static_cast<std::uint32_t>(p.stream), 2);
    be(b, static_cast<std::uint32_t>(serial * 40), 4);
    be(b, 0, 2);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// Writes .RMF, one MDPR per stream and DATA, back to back, hence the chunk count of streams + 2.
// The .RMF chunk is 18 bytes long, so the first MDPR starts at offset 18. Stream numbers are
// written as given, which lets a test declare duplicates or numbers no packet uses.
Bytes realMedia(const std::vector<Stream>& streams, const std::vector<Packet>& packets) {
    Bytes b;
    text(b, ".RMF");
    be(b, 18, 4);
    be(b, 0, 2);
    be(b, 0, 4);
    be(b, static_cast<std::uint32_t>(streams.size() + 2), 4);
    for (const Stream& s : streams) {
        const Bytes chunk = mdpr(s);
        b.insert(b.end(), chunk.begin(), chunk.end());
    }
    Bytes data;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const Bytes p = packet(packets[i], static_cast<int>(i));
        data.insert(data.end(), p.begin(), p.end());
    }
    text(b, "DATA");
    // The DATA size includes its own 18-byte header: tag, size, version, packet count and
    // next-data offset.
    be(b, static_cast<std::uint32_t>(18 + data.size()), 4);
    be(b, 0, 2);
    be(b, static_cast<std::uint32_t>(packets.size()), 4);
    be(b, 0, 4);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// n packets of each (stream, payload), interleaved.
std::vector<Packet> interleaved(const std::vector<Packet>& kinds, int n) {
    std::vector<Packet> out;
    for (int i = 0; i < n; ++i) out.insert(out.end(), kinds.begin(), kinds.end());
    return out;
}

const Stream kVideo0{0, "video/x-pn-realvideo", "RV40"};
const Stream kAudio1{1, "audio/x-pn-realaudio", "cook"};

TEST(RmStreamMap, RealVideoPayloadSyntax) {
    // The top two bits of the first byte select the form: 01 whole frame, 10 last fragment, 00
    // first fragment, 11 packed frames. For a last fragment the offset must equal the bytes after
    // the header: 0x4064 states 100 and fits a length of 7 + 100, while 0x4063 states 99 and is
    // refused.
    const struct {
        const char* what;
        Bytes bytes;
        // Size of the whole payload, given apart from the bytes because the check sees just the
        // start of it. This lets a row describe a 65547-byte payload with 11 bytes.
        std::int64_t length;
        bool ok;
        // Expected even where the payload is refused: a fragment with a wrong offset still reports
        // partial.
        bool partial;
    } cases[] = {
        {"whole frame", {0x40, 0x00, 0x12, 0x34}, 50, true, false},
        {"whole frame of its header alone", {0x40, 0x00, 0x12}, 2, false, false},
        {"last fragment, 2-byte numbers", {0x81, 0x01, 0x40, 0x64, 0x40, 0x64, 0x07}, 7 + 100, true, true},
        {"last fragment, wrong offset", {0x81, 0x01, 0x40, 0x64, 0x40, 0x63, 0x07}, 7 + 100, false, true},
        {"last fragment, 4-byte numbers", {0x81, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x07},
         11 + 65536, true, true},
        {"first fragment", {0x01, 0x01, 0x40, 0x64, 0x40, 0x00, 0x07}, 7 + 60, true, true},
        {"first fragment at an offset", {0x01, 0x01, 0x40, 0x64, 0x40, 0x01, 0x07}, 7 + 60, false, true},
        {"frames packed together", {0xC1, 0x40, 0x10, 0x40, 0x00, 0x07}, 6 + 16, true, true},
        {"numbers past the bytes read", {0x81, 0x01, 0x00, 0x01}, 100, false, true},
        {"fewer than 3 bytes", {0x40, 0x00}, 50, false, false},
        {"longer than the payload", {0x40, 0x00, 0x12, 0x34}, 3, false, false},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that a true left by one row cannot satisfy the next.
        bool partial = false;
        EXPECT_EQ(qxresil::checkRealVideoPayloadSyntax(c.bytes.data(), static_cast<int>(c.bytes.size()), c.length, partial),
                  c.ok)
            << c.what;
        EXPECT_EQ(partial, c.partial) << c.what;
    }
}

TEST(RmStreamMap, PairsPacketStreamsWithDeclaredStreams) {
    struct Patch {
        int record;  // which MDPR chunk
        int number;
    };
    // Three rows expect patches and six expect none. Most of the latter spoil one condition of a
    // pairing that otherwise works: the two dnet rows differ only in the audio payload, and the
    // row with two packets a stream repeats the first row with fewer rounds.
    const struct Case {
        const char* what;
        std::vector<Stream> streams;
        std::vector<Packet> packets;
        std::vector<Patch> patches;
        // Null where no patch is expected; the loop moves on before it would be read.
        const char* evidenceStart;
    } cases[] = {
        {"both numbered 0", {kVideo0, {0, "audio/x-pn-realaudio", "cook"}},
         interleaved({{0, Payload::Video}, {1, Payload::Constant}}, 4), {{1, 1}}, "MDPR 流号重复"},
        {"packets only on undeclared numbers", {kVideo0, kAudio1},
         interleaved({{3, Payload::SwappedAc3}, {2, Payload::Video}}, 4), {{0, 2}, {1, 3}},
         "声明轨零包而未声明编号稳定有包"},
        {"declared numbers carrying the other kind", {kVideo0, kAudio1},
         interleaved({{0, Payload::Constant}, {1, Payload::Video}}, 4), {}, nullptr},
        {"a third packet stream", {kVideo0, {0, "audio/x-pn-realaudio", "cook"}},
         interleaved({{0, Payload::Video}, {1, Payload::Constant}, {2, Payload::Constant}}, 4), {}, nullptr},
        {"dnet audio without the swapped sync word", {kVideo0, {0, "audio/x-pn-realaudio", "dnet"}},
         interleaved({{0, Payload::Video}, {1, Payload::Constant}}, 4), {}, nullptr},
        {"dnet audio with it", {kVideo0, {0, "audio/x-pn-realaudio", "dnet"}},
         interleaved({{0, Payload::Video}, {1, Payload::SwappedAc3}}, 4), {{1, 1}}, "MDPR 流号重复"},
        {"audio of varying length", {kVideo0, {0, "audio/x-pn-realaudio", "cook"}},
         interleaved({{0, Payload::Video}, {1, Payload::Varying}}, 4), {}, nullptr},
        {"two packets a stream", {kVideo0, {0, "audio/x-pn-realaudio", "cook"}},
         interleaved({{0, Payload::Video}, {1, Payload::Constant}}, 2), {}, nullptr},
        {"numbers that already match", {kVideo0, kAudio1},
         interleaved({{0, Payload::Video}, {1, Payload::Constant}}, 4), {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes file = realMedia(c.streams, c.packets);
        const qxresil::RecoveryPlan plan = qxresil::planRmStreamMap(readerOver(file), size(file));
        // Fatal on a mismatch, because the loop below indexes both lists with the same counter.
        ASSERT_EQ(plan.patches.size(), c.patches.size());
        if (c.patches.empty()) continue;
        const std::int64_t first = 18;
        std::vector<std::int64_t> records{first};
        // Chunk starts are found by building the preceding chunks again and adding their sizes.
        // Two 84-byte chunks start at 18 and 102, so a new number for the second is expected at
        // offset 112.
        for (std::size_t i = 1; i < c.streams.size(); ++i) records.push_back(records.back() + size(mdpr(c.streams[i - 1])));
        for (std::size_t i = 0; i < c.patches.size(); ++i) {
            EXPECT_EQ(plan.patches[i].offset, records[static_cast<std::size_t>(c.patches[i].record)] + 10);
            EXPECT_EQ(plan.patches[i].bytes, (Bytes{0, static_cast<std::uint8_t>(c.patches[i].number)}));
        }
        EXPECT_EQ(plan.kind, "rm-stream-map");
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; the rest of the text names the streams and is not compared here.
        EXPECT_EQ(plan.evidence.rfind(c.evidenceStart, 0), 0u) << plan.evidence;
        // The plan's range spans the declared MDPR chunks from the first to the end of the last,
        // here 18 to 186, and not merely the patched bytes.
        EXPECT_EQ(plan.firstOffset, first);
        EXPECT_EQ(plan.lastOffset, records.back() + size(mdpr(c.streams.back())));
    }
}

TEST(RmStreamMap, WalkEndsAtAPacketOfVersion2) {
    const std::vector<Stream> streams{kVideo0, {0, "audio/x-pn-realaudio", "cook"}};
    std::vector<Packet> packets = interleaved({{0, Payload::Video}, {1, Payload::Constant}}, 4);
    packets.push_back({2, Payload::Version2});
    // Past the version-2 packet, a third stream that would make the pairing ambiguous.
    const std::vector<Packet> more = interleaved({{2, Payload::Constant}}, 4);
    // These four packets would lead to an empty plan, as in the row with a third packet stream, so
    // the single patch below shows that they were not taken into account.
    packets.insert(packets.end(), more.begin(), more.end());
    const Bytes file = realMedia(streams, packets);
    const qxresil::RecoveryPlan plan = qxresil::planRmStreamMap(readerOver(file), size(file));
    ASSERT_EQ(plan.patches.size(), 1u);
    EXPECT_EQ(plan.evidence, "MDPR 流号重复：按载荷语法与 MIME 唯一配对 → audio/x-pn-realaudio MDPR 流号 0→1；");

    // The same file has just produced a patch, so the empty plan here comes from the abort test
    // alone.
    EXPECT_TRUE(qxresil::planRmStreamMap(readerOver(file), size(file), [] { return true; }).empty());
}

// A reader over bytes that counts its reads and the bytes they asked for.
struct CountedReads {
    int reads = 0;
    std::int64_t bytes = 0;
};
// The counts are held by reference and must outlive the returned reader. Bytes are counted as
// requested, whatever the inner reader delivers.
qx::PositionalReader counting(const Bytes& b, CountedReads& counts) {
    return [inner = readerOver(b), &counts](std::int64_t offset, std::uint8_t* buffer, std::uint64_t length) {
        ++counts.reads;
        counts.bytes += static_cast<std::int64_t>(length);
        return inner(offset, buffer, length);
    };
}

// Once every declared stream has a packet, no plan can come of the rest: an
// intact file has its header chunks and its first packets read, no more.
TEST(RmStreamMap, AnIntactFileIsReadUntilEachDeclaredStreamHasAPacket) {
    const Bytes intact = brimlo::testing::readFile(brimlo::testing::fixturePath("rv20_ac3.rm"));
    CountedReads counts;
    EXPECT_TRUE(qxresil::planRmStreamMap(counting(intact, counts), size(intact)).empty());
    EXPECT_LE(counts.reads, 24);
    EXPECT_LE(counts.bytes, 8192);

    // 128 packets, so that a walk through all of them would go far beyond the limit below.
    const Bytes matching = realMedia({kVideo0, kAudio1}, interleaved({{0, Payload::Video}, {1, Payload::Constant}}, 64));
    CountedReads few;
    EXPECT_TRUE(qxresil::planRmStreamMap(counting(matching, few), size(matching)).empty());
    // The chunk walk (.RMF, two MDPR, DATA), the MDPR bodies, the DATA
    // header and two packets (a header and a payload read each).
    EXPECT_LE(few.reads, 12);
}

TEST(RmStreamMap, FixtureWithBothNumbersZeroPlaysWithPictureAndSound) {
    const Bytes intact = brimlo::testing::readFile(brimlo::testing::fixturePath("rv20_ac3.rm"));
    EXPECT_TRUE(qxresil::planRmStreamMap(readerOver(intact), size(intact)).empty());
    Bytes damaged = intact;
    std::vector<std::int64_t> records;
    for (std::int64_t p = 0; p + 10 <= size(damaged);) {
        const std::uint32_t chunk = (std::uint32_t{damaged[p + 4]} << 24) | (std::uint32_t{damaged[p + 5]} << 16) |
                                    (std::uint32_t{damaged[p + 6]} << 8) | damaged[p + 7];
        // Packets follow the DATA header, so the search for chunks ends there. A size below 10
        // also ends it, since a size of 0 would keep p in place forever.
        if (std::string(reinterpret_cast<const char*>(damaged.data() + p), 4) == "DATA" || chunk < 10) break;
        if (std::string(reinterpret_cast<const char*>(damaged.data() + p), 4) == "MDPR") {
            records.push_back(p);
            damaged[static_cast<std::size_t>(p + 10)] = damaged[static_cast<std::size_t>(p + 11)] = 0;
        }
        p += chunk;
    }
    ASSERT_EQ(records.size(), 2u);

    const qxresil::RecoveryPlan plan = qxresil::planRmStreamMap(readerOver(damaged), size(damaged));
    // The first MDPR needs no patch because 0 is already the number its packets carry.
    ASSERT_EQ(plan.patches.size(), 1u);
    EXPECT_EQ(plan.patches[0], (qxresil::Patch{records[1] + 10, {0, 1}}));
    EXPECT_EQ(plan.evidence, "MDPR 流号重复：按载荷语法与 MIME 唯一配对 → audio/x-pn-realaudio MDPR 流号 0→1；");

    const qxtest::PlainDecodeResult want = qxtest::decodePlain(readerOver(intact), size(intact));
    const qxtest::PlainDecodeResult broken = qxtest::decodePlain(readerOver(damaged), size(damaged));
    const qxtest::PlainDecodeResult got =
        qxtest::decodePlain(qxresil::patchedReader(readerOver(damaged), plan.patches), size(damaged));
    ASSERT_EQ(want.streamPackets.size(), 2u);
    // Shows that the damage changes what plain FFmpeg delivers; without this, the equalities below
    // could hold with no repair at all.
    EXPECT_NE(broken.streamPackets, want.streamPackets);
    EXPECT_EQ(got.streamPackets, want.streamPackets);
    EXPECT_EQ(got.frames, want.frames);
    EXPECT_EQ(got.decodeErrors, want.decodeErrors);
}

}  // namespace

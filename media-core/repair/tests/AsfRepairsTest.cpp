// The ASF repairs over hand-made files: the packet parser, the packet-size,
// payload-count and object-fragment planners and the judge of one media
// object, with the cases where the evidence is unique and where it is not.
#include "repair/AsfRepairs.hpp"

#include "repair/AsfPacketWatch.hpp"

#include "repair/EarlyEofRepair.hpp"

#include "io/AsfPackets.hpp"
#include "io/AsfPayloadCount.hpp"

#include "brimlo/testing/BytesReader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

namespace {

using brimlo::testing::readerOver;
using Bytes = std::vector<std::uint8_t>;

void putLe(Bytes& b, std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}
void appendLe(Bytes& b, std::uint64_t value, int width) {
    b.resize(b.size() + static_cast<std::size_t>(width));
    putLe(b, b.size() - static_cast<std::size_t>(width), value, width);
}
void appendGuid(Bytes& b, const std::array<std::uint8_t, 16>& guid) { b.insert(b.end(), guid.begin(), guid.end()); }

struct Payload {
    int stream = 1;
    std::uint32_t object = 0;
    std::uint32_t offset = 0;
    std::uint32_t objectSize = 0;
    std::uint32_t timeMs = 0;
    std::uint32_t length = 0;
};

// One data packet of `size` bytes: two-byte error correction, a word padding
// length, byte stream/object/replicated-length fields, a dword offset and,
// with several payloads, word payload lengths.
Bytes makePacket(std::uint32_t size, const std::vector<Payload>& payloads, bool multiple = true, int declared = -1) {
    Bytes b = {0x82, 0x00, 0x00, static_cast<std::uint8_t>((multiple ? 0x01 : 0x00) | 0x10), 0x5D};
    const std::size_t paddingAt = b.size();
    appendLe(b, 0, 2);          // padding length, filled below
    appendLe(b, 0, 4);          // send time
    appendLe(b, 0, 2);          // duration
    if (multiple) b.push_back(static_cast<std::uint8_t>(0x80 | (declared >= 0 ? declared : static_cast<int>(payloads.size()))));
    for (const Payload& p : payloads) {
        b.push_back(static_cast<std::uint8_t>(p.stream));
        b.push_back(static_cast<std::uint8_t>(p.object));
        appendLe(b, p.offset, 4);
        b.push_back(8);
        appendLe(b, p.objectSize, 4);
        appendLe(b, p.timeMs, 4);
        if (multiple) appendLe(b, p.length, 2);
        // A single payload fills the packet.
        b.insert(b.end(), multiple ? p.length : size - b.size(), 0xAB);
    }
    putLe(b, paddingAt, size - b.size(), 2);
    b.resize(size, 0);
    return b;
}

struct AsfFile {
    std::uint32_t minSize = 0, maxSize = 0;
    bool broadcast = false;
    std::uint64_t prerollMs = 0;
    std::vector<Bytes> packets;
};

// Header Object (File Properties, streams 1 and 2), then the Data Object.
Bytes makeAsf(const AsfFile& f) {
    Bytes fp;
    appendGuid(fp, qxresil::kAsfFilePropertiesGuid);
    fp.resize(104, 0);
    putLe(fp, 16, 104, 8);
    putLe(fp, 56, f.packets.size(), 8);
    putLe(fp, 80, f.prerollMs, 8);
    putLe(fp, 88, f.broadcast ? 1 : 2, 4);
    putLe(fp, 92, f.minSize, 4);
    putLe(fp, 96, f.maxSize, 4);
    Bytes objects = fp;
    for (int stream : {1, 2}) {
        Bytes sp;
        appendGuid(sp, qxresil::kAsfStreamPropertiesGuid);
        sp.resize(78, 0);
        putLe(sp, 16, 78, 8);
        sp[72] = static_cast<std::uint8_t>(stream);
        objects.insert(objects.end(), sp.begin(), sp.end());
    }
    Bytes b;
    appendGuid(b, qxresil::kAsfHeaderGuid);
    appendLe(b, 30 + objects.size(), 8);
    appendLe(b, 3, 4);
    b.push_back(0x01);
    b.push_back(0x02);
    b.insert(b.end(), objects.begin(), objects.end());
    std::uint64_t data = 50;
    for (const Bytes& p : f.packets) data += p.size();
    appendGuid(b, qxresil::kAsfDataGuid);
    appendLe(b, data, 8);
    b.resize(b.size() + 16, 0);  // File ID
    appendLe(b, f.packets.size(), 8);
    b.push_back(0x01);
    b.push_back(0x01);
    for (const Bytes& p : f.packets) b.insert(b.end(), p.begin(), p.end());
    return b;
}

std::int64_t size(const Bytes& b) { return static_cast<std::int64_t>(b.size()); }

TEST(AsfPackets, GeometryAndPacketParse) {
    AsfFile f{3200, 3200, false, 3100, {}};
    for (int i = 0; i < 3; ++i) f.packets.push_back(makePacket(3200, {{1, 0, 0, 100, 0, 100}, {2, 0, 0, 50, 0, 50}}));
    const Bytes file = makeAsf(f);
    qxresil::AsfGeometry g;
    ASSERT_TRUE(qxresil::readAsfGeometry(readerOver(file), size(file), g));
    EXPECT_EQ(g.packetCount, 3u);
    EXPECT_EQ(g.dataPacketCount, 3u);
    EXPECT_EQ(g.minPacketSize, 3200u);
    EXPECT_EQ(g.prerollMs, 3100u);
    EXPECT_EQ(g.streamNumbers, (std::set<int>{1, 2}));
    EXPECT_EQ(g.dataSize, 3u * 3200 + 50);
    EXPECT_FALSE(g.broadcast);

    std::vector<qxresil::AsfPayloadInfo> payloads;
    const Bytes& packet = f.packets[0];
    const auto parse = qxresil::parseAsfPacketHeader(packet.data(), packet.size(), g.streamNumbers, &payloads);
    EXPECT_TRUE(parse.ok);
    EXPECT_EQ(parse.declaredCount, 2);
    EXPECT_EQ(parse.parsedCount, 2);
    ASSERT_EQ(payloads.size(), 2u);
    EXPECT_EQ(payloads[1].streamNumber, 2);
    EXPECT_EQ(payloads[1].payloadLength, 50u);
    EXPECT_EQ(payloads[0].offsetFieldWidth, 4u);

    // An unknown stream, a wrong length and a non-zero padding byte each fail.
    EXPECT_FALSE(qxresil::parseAsfPacketHeader(packet.data(), packet.size(), std::set<int>{1}).ok);
    EXPECT_FALSE(qxresil::parseAsfPacketHeader(packet.data(), packet.size() - 1, g.streamNumbers).ok);
    Bytes padded = packet;
    padded.back() = 1;
    EXPECT_FALSE(qxresil::parseAsfPacketHeader(padded.data(), padded.size(), g.streamNumbers).ok);
    // The parse's edge cases, each on a copy of the packet: what it walked,
    // and whether it calls the packet complete.
    struct Edge {
        const char* name;
        std::function<Bytes()> packet;
        bool complete;
        int declared, walked;
        std::size_t listed;
        bool compressed;
    };
    const Edge edges[] = {
        {"error-correction bytes not zero",
         [&] {
             Bytes b = packet;
             b[2] = 0x11;
             return b;
         },
         false, 0, 0, 0, false},
        {"a padding byte not zero: the payloads are listed",
         [&] {
             Bytes b = packet;
             b.back() = 1;
             return b;
         },
         false, 2, 2, 2, false},
        // EC (3), flags (2), padding (2), send time and duration (6), payload
        // flags (1), then stream, object and the 4-byte offset.
        {"the first payload compressed (replicated length 1)",
         [&] {
             Bytes b = packet;
             b[14 + 6] = 1;
             return b;
         },
         false, 2, 0, 0, true},
        {"5 payloads declared, 4 chaining to the end",
         [] { return makePacket(3200, {{1, 0, 0, 100, 0, 100}, {2, 0, 0, 50, 0, 50}, {1, 1, 0, 80, 40, 80}, {2, 1, 0, 40, 40, 40}}, true, 5); },
         true, 5, 4, 4, false},
    };
    for (const Edge& e : edges) {
        SCOPED_TRACE(e.name);
        const Bytes b = e.packet();
        const auto r = qxresil::parseAsfPacketHeader(b.data(), b.size(), g.streamNumbers, &payloads);
        EXPECT_EQ(r.ok, e.complete);
        EXPECT_EQ(r.declaredCount, e.declared);
        EXPECT_EQ(r.parsedCount, e.walked);
        EXPECT_EQ(payloads.size(), e.listed);
        EXPECT_EQ(r.compressedPayload, e.compressed);
    }

    // A header that is not ASF, or cut short, has no geometry.
    Bytes damaged = file;
    damaged[0] ^= 1;
    EXPECT_FALSE(qxresil::readAsfGeometry(readerOver(damaged), size(damaged), g));
    const Bytes cut(file.begin(), file.begin() + 200);
    EXPECT_FALSE(qxresil::readAsfGeometry(readerOver(cut), size(cut), g));
}

TEST(AsfPacketSize, ImpliedLengthRewritesBothFields) {
    AsfFile f{3072, 3072, false, 0, {}};
    for (std::uint32_t i = 0; i < 100; ++i) f.packets.push_back(makePacket(3200, {{1, i, 0, 4000, i, 0}}, false));
    const Bytes file = makeAsf(f);
    qxresil::AsfGeometry g;
    ASSERT_TRUE(qxresil::readAsfGeometry(readerOver(file), size(file), g));
    ASSERT_EQ(g.dataSize, 320050u);
    const qxresil::RecoveryPlan plan = qxresil::planAsfPacketSize(readerOver(file), size(file));
    ASSERT_EQ(plan.patches.size(), 1u);
    EXPECT_EQ(plan.kind, "asf-packet-size");
    EXPECT_EQ(plan.patches[0].offset, g.filePropertiesOffset + 92);
    EXPECT_EQ(plan.patches[0].bytes, (Bytes{0x80, 0x0C, 0, 0, 0x80, 0x0C, 0, 0}));
    EXPECT_EQ(plan.firstOffset, g.filePropertiesOffset + 92);
    EXPECT_EQ(plan.lastOffset, g.filePropertiesOffset + 100);
    EXPECT_NE(plan.evidence.find("验证 100 个包闭合"), std::string::npos) << plan.evidence;
    EXPECT_EQ(plan.evidence.rfind("File Properties 包长 3072/3072 与 Data 范围÷包数 3200 矛盾", 0), 0u);

    // Sizes that already agree, a broadcast file, a packet that does not
    // parse at the implied length, or an abort: no plan.
    AsfFile agree = f;
    agree.minSize = agree.maxSize = 3200;
    agree.packets[5][40] = 0x7F;  // damaged packets do not matter then
    const Bytes agreeing = makeAsf(agree);
    EXPECT_TRUE(qxresil::planAsfPacketSize(readerOver(agreeing), size(agreeing)).empty());
    AsfFile broadcast = f;
    broadcast.broadcast = true;
    const Bytes live = makeAsf(broadcast);
    EXPECT_TRUE(qxresil::planAsfPacketSize(readerOver(live), size(live)).empty());
    AsfFile broken = f;
    broken.packets[99][13] = 0x05;  // stream 5 is unknown
    const Bytes bad = makeAsf(broken);
    EXPECT_TRUE(qxresil::planAsfPacketSize(readerOver(bad), size(bad)).empty());
    EXPECT_TRUE(qxresil::planAsfPacketSize(readerOver(file), size(file), [] { return true; }).empty());

    // A large file: the first 2,048 packets, 64 spread over the middle and the last 16.
    AsfFile large{60, 60, false, 0, {}};
    for (std::uint32_t i = 0; i < 5000; ++i) large.packets.push_back(makePacket(64, {{1, i, 0, 4000, i, 0}}, false));
    const Bytes big = makeAsf(large);
    std::int64_t reads = 0;
    const qxresil::RecoveryPlan sampled = qxresil::planAsfPacketSize(readerOver(big, &reads), size(big));
    ASSERT_EQ(sampled.patches.size(), 1u);
    EXPECT_NE(sampled.evidence.find("验证 2128 个包闭合"), std::string::npos) << sampled.evidence;
    EXPECT_LT(reads, 2200);
}

TEST(AsfPayloadCount, DeclaredCountFollowsTheClosedChain) {
    AsfFile f{400, 400, false, 0, {}};
    for (std::uint32_t i = 0; i < 8; ++i)
        f.packets.push_back(makePacket(400, {{1, i, 0, 100, i, 100}, {2, i, 0, 60, i, 60}}, true, i == 3 ? 3 : 2));
    Bytes nonzeroPadding = makePacket(400, {{1, 9, 0, 100, 9, 100}}, true, 3);
    nonzeroPadding.back() = 7;
    f.packets.push_back(nonzeroPadding);
    f.packets.push_back(makePacket(400, {{1, 10, 0, 100, 10, 100}}, true, 3));
    const Bytes file = makeAsf(f);
    qxresil::AsfGeometry g;
    ASSERT_TRUE(qxresil::readAsfGeometry(readerOver(file), size(file), g));
    const std::int64_t first = g.dataOffset + 50;

    std::int64_t scanned = -1;
    const qxresil::RecoveryPlan plan = qxresil::planAsfPayloadCount(readerOver(file), size(file), 0, size(file), {}, &scanned);
    ASSERT_EQ(plan.patches.size(), 2u);  // packets 3 and 9; packet 8 (its padding not zero) is left alone
    EXPECT_EQ(plan.kind, "asf-payload-count");
    // The flags byte of a packet lies after EC (3), flags (2), padding (2), send time and duration (6).
    EXPECT_EQ(plan.patches[0].offset, first + 3 * 400 + 13);
    EXPECT_EQ(plan.patches[0].bytes, Bytes{0x82});
    EXPECT_EQ(plan.patches[1].offset, first + 9 * 400 + 13);
    EXPECT_EQ(plan.patches[1].bytes, Bytes{0x81});
    EXPECT_EQ(plan.firstOffset, first + 3 * 400);
    EXPECT_EQ(plan.lastOffset, first + 10 * 400);
    EXPECT_EQ(plan.evidence.rfind("2 个包的 payload 数量与显式长度链矛盾", 0), 0u);
    EXPECT_EQ(scanned, first + 10 * 400);

    // A window from inside packet 4 over two packets starts at packet 4: no mismatch there.
    scanned = -1;
    EXPECT_TRUE(qxresil::planAsfPayloadCount(readerOver(file), size(file), first + 4 * 400 + 17, 800, {}, &scanned).empty());
    EXPECT_EQ(scanned, first + 6 * 400);
    // A stop before the first packet examines nothing.
    scanned = -1;
    EXPECT_TRUE(qxresil::planAsfPayloadCount(readerOver(file), size(file), 0, size(file), [] { return true; }, &scanned).empty());
    EXPECT_EQ(scanned, first);
    // A file cut inside packet 5 stands by what was found before it.
    const Bytes cut(file.begin(), file.begin() + first + 5 * 400 + 10);
    EXPECT_EQ(qxresil::planAsfPayloadCount(readerOver(cut), size(cut), 0, size(file)).patches.size(), 1u);
}

// The per-packet check reads the header once per set of patches: the same
// patches and size answer from the cache; a new patch list (a repaired packet
// size) or a new file size reads it again, and a header that does not
// qualify is remembered as such.
TEST(AsfPayloadCount, HeaderReadOnceForThePatchesInForce) {
    AsfFile f{400, 400, false, 0, {}};
    for (std::uint32_t i = 0; i < 4; ++i)
        f.packets.push_back(makePacket(400, {{1, i, 0, 100, i, 100}, {2, i, 0, 60, i, 60}}, true, i == 2 ? 3 : 2));
    Bytes file = makeAsf(f);
    int headerReads = 0;
    const qx::PositionalReader inner = readerOver(file);
    const qx::PositionalReader reader = [&](std::int64_t at, std::uint8_t* out, std::uint64_t length) {
        if (at == 0) ++headerReads;
        return inner(at, out, length);
    };
    qxresil::AsfHeaderCache cache;
    const auto none = qxresil::SharedPatchList{};
    for (int packet = 0; packet < 4; ++packet) {
        const qxresil::AsfGeometry* g = qxresil::cachedAsfGeometry(cache, reader, size(file), none);
        ASSERT_NE(g, nullptr);
        const std::int64_t at = g->dataOffset + 50 + packet * 400;
        EXPECT_EQ(qxresil::planAsfPayloadCount(reader, size(file), *g, at, 400).patches.size(), packet == 2 ? 1u : 0u);
    }
    EXPECT_EQ(headerReads, 1);

    const auto patched = std::make_shared<const qxresil::PatchList>(qxresil::PatchList{{0, {0x30}}});
    ASSERT_NE(qxresil::cachedAsfGeometry(cache, reader, size(file), patched), nullptr);
    ASSERT_NE(qxresil::cachedAsfGeometry(cache, reader, size(file) - 1, patched), nullptr);
    EXPECT_EQ(headerReads, 3);

    file[0] ^= 1;  // no longer ASF: read once more under new patches, then remembered
    const auto other = std::make_shared<const qxresil::PatchList>(qxresil::PatchList{{1, {0x26}}});
    EXPECT_EQ(qxresil::cachedAsfGeometry(cache, reader, size(file), other), nullptr);
    EXPECT_EQ(qxresil::cachedAsfGeometry(cache, reader, size(file), other), nullptr);
    EXPECT_EQ(headerReads, 4);

    // The object check's cache, keyed by the source and its overlay
    // generation: read again for a new generation, a new source or size.
    file[0] ^= 1;
    headerReads = 0;
    qxresil::AsfHeaderStampCache stamped;
    const int source = 0, otherSource = 0;
    for (int i = 0; i < 3; ++i) ASSERT_NE(qxresil::cachedAsfGeometry(stamped, reader, size(file), &source, 1), nullptr);
    EXPECT_EQ(headerReads, 1);
    ASSERT_NE(qxresil::cachedAsfGeometry(stamped, reader, size(file), &source, 2), nullptr);
    ASSERT_NE(qxresil::cachedAsfGeometry(stamped, reader, size(file), &otherSource, 2), nullptr);
    ASSERT_NE(qxresil::cachedAsfGeometry(stamped, reader, size(file) - 1, &otherSource, 2), nullptr);
    EXPECT_EQ(headerReads, 4);
    // Without a source nothing is remembered.
    ASSERT_NE(qxresil::cachedAsfGeometry(stamped, reader, size(file), nullptr, 2), nullptr);
    ASSERT_NE(qxresil::cachedAsfGeometry(stamped, reader, size(file), nullptr, 2), nullptr);
    EXPECT_EQ(headerReads, 6);
}

struct Fragment {
    std::uint32_t offset, length, sizeCopy, timeMs;
};
std::vector<qxresil::AsfFragment> fragments(const std::vector<Fragment>& list) {
    std::vector<qxresil::AsfFragment> out;
    std::int64_t packet = 10000;
    for (const Fragment& f : list) {
        out.push_back(qxresil::AsfFragment{packet, 20, 12, 4, f.offset, f.length, f.sizeCopy, f.timeMs});
        packet += 3200;
    }
    return out;
}

struct JudgeCase {
    const char* name;
    std::vector<Fragment> fragments;
    bool verified, undecided;
    std::int64_t patchOffset;  // -1 none
    Bytes patch;
};

TEST(AsfObjectFragments, JudgeOneObject) {
    const JudgeCase cases[] = {
        {"copies agree and tile", {{0, 2000, 5000, 7}, {2000, 3000, 5000, 7}}, true, false, -1, {}},
        {"one copy one bit off", {{0, 2000, 5000, 7}, {2000, 2000, 5000, 7}, {4000, 1000, 5016, 7}}, false, false,
         10000 + 2 * 3200 + 20, {0x88, 0x13, 0, 0}},
        {"two copies disagree", {{0, 2000, 5000, 7}, {2000, 2000, 5016, 7}, {4000, 1000, 5064, 7}}, false, true, -1, {}},
        {"copy two bits off", {{0, 2000, 5000, 7}, {2000, 2000, 5000, 7}, {4000, 1000, 5008, 7}}, false, true, -1, {}},
        {"offset one bit off", {{0, 1500, 4000, 7}, {1500, 1000, 4000, 7}, {2508, 1500, 4000, 7}}, false, false,
         10000 + 2 * 3200 + 12, {0xC4, 0x09, 0, 0}},
        {"one fragment", {{0, 1500, 4000, 7}}, false, false, -1, {}},
        {"times differ", {{0, 2000, 5000, 7}, {2000, 3000, 5000, 8}}, false, true, -1, {}},
    };
    for (const JudgeCase& c : cases) {
        SCOPED_TRACE(c.name);
        qxresil::RecoveryPlan plan;
        int sizeRepairs = 0, offsetRepairs = 0;
        std::int64_t verified = 0, undecided = 0, earliest = -1;
        qxresil::judgeAsfMediaObject(fragments(c.fragments), plan, sizeRepairs, offsetRepairs, verified, undecided,
                                     earliest);
        EXPECT_EQ(verified, c.verified ? 1 : 0);
        EXPECT_EQ(undecided, c.undecided ? 1 : 0);
        if (c.patchOffset < 0) {
            EXPECT_TRUE(plan.patches.empty());
            EXPECT_EQ(earliest, -1);
            continue;
        }
        ASSERT_EQ(plan.patches.size(), 1u);
        EXPECT_EQ(plan.patches[0].offset, c.patchOffset);
        EXPECT_EQ(plan.patches[0].bytes, c.patch);
        EXPECT_EQ(sizeRepairs + offsetRepairs, 1);
        EXPECT_EQ(earliest, 7);
    }
    EXPECT_TRUE(qxresil::fragmentsTileObject({{1500, 1000}, {0, 1500}, {2500, 1500}}, 4000));
    EXPECT_FALSE(qxresil::fragmentsTileObject({{0, 1500}, {1500, 1000}}, 4000));
    EXPECT_FALSE(qxresil::fragmentsTileObject({{0, 1500}, {1400, 2600}}, 4000));
}

TEST(AsfObjectFragments, ScanAcrossPacketsRepairsTheSizeCopy) {
    // Stream 1 carries object 4 over three packets (one size copy flipped),
    // stream 2 a whole object per packet; the preroll is 3,000 ms.
    AsfFile f{600, 600, false, 3000, {}};
    f.packets.push_back(makePacket(600, {{1, 4, 0, 1200, 3400, 400}, {2, 1, 0, 100, 3400, 100}}));
    f.packets.push_back(makePacket(600, {{1, 4, 400, 1200 ^ 64, 3400, 400}, {2, 2, 0, 100, 3420, 100}}));
    f.packets.push_back(makePacket(600, {{1, 4, 800, 1200, 3400, 400}, {2, 3, 0, 100, 3440, 100}}));
    f.packets.push_back(makePacket(600, {{1, 5, 0, 300, 3480, 300}}));
    const Bytes file = makeAsf(f);
    qxresil::AsfGeometry g;
    ASSERT_TRUE(qxresil::readAsfGeometry(readerOver(file), size(file), g));

    // Collected in two calls, as the demuxer's read path does.
    qxresil::AsfObjectTracker tracker;
    std::int64_t scanned = -1, earliest = 5;
    qxresil::RecoveryPlan plan = qxresil::planAsfObjectFragments(readerOver(file), size(file), 0, 600, {},
                                                                 tracker, &scanned, &earliest);
    EXPECT_TRUE(plan.empty());
    EXPECT_EQ(earliest, -1);
    EXPECT_EQ(scanned, g.dataOffset + 50 + 600);
    plan = qxresil::planAsfObjectFragments(readerOver(file), size(file), scanned, size(file), {}, tracker, &scanned,
                                           &earliest);
    ASSERT_EQ(plan.patches.size(), 1u);
    EXPECT_EQ(plan.kind, "asf-object-fragments");
    // Packet 1's first payload: its size field after the flags byte (13), stream,
    // object number, the 4-byte offset and the replicated length.
    EXPECT_EQ(plan.patches[0].offset, g.dataOffset + 50 + 600 + 14 + 7);
    EXPECT_EQ(plan.patches[0].bytes, (Bytes{0xB0, 0x04, 0, 0}));
    EXPECT_EQ(earliest, 400);
    EXPECT_EQ(scanned, g.dataOffset + 50 + 4 * 600);
    // Objects 4 judged by the repair and 5 (one fragment) not at all; the
    // whole objects of stream 2 have one fragment each.
    EXPECT_EQ(tracker.verified, 0);
    EXPECT_EQ(tracker.undecided, 0);
    EXPECT_NE(plan.evidence.find("1 份对象大小副本"), std::string::npos) << plan.evidence;
}

// The packet watch over delivered bytes gives the planners' verdicts,
// whatever the sizes of the deliveries (a packet gathered across several):
// the payload count of packet 2 that contradicts its chain, where the
// payload-count verdict stops; the size copy of object 4 that packet 3 closes,
// where the tracker stops being fed, the plan made of it being the planner's.
// A clean file is judged to its last packet without a verdict.
TEST(AsfPacketWatch, JudgesDeliveredPacketsAsThePlannersDo) {
    enum Damage { none, payloadCount, objectSize };
    for (const Damage damage : {none, payloadCount, objectSize}) {
        AsfFile f{600, 600, false, 3000, {}};
        f.packets.push_back(makePacket(600, {{1, 4, 0, 1200, 3400, 400}, {2, 1, 0, 100, 3400, 100}}));
        f.packets.push_back(makePacket(
            600, {{1, 4, 400, damage == objectSize ? 1200u ^ 64u : 1200u, 3400, 400}, {2, 2, 0, 100, 3420, 100}}));
        f.packets.push_back(makePacket(600, {{1, 4, 800, 1200, 3400, 400}, {2, 3, 0, 100, 3440, 100}}, true,
                                       damage == payloadCount ? 3 : 2));
        for (std::uint32_t i = 5; i < 8; ++i) f.packets.push_back(makePacket(600, {{1, i, 0, 300, 3400 + 20 * i, 300}}));
        const Bytes file = makeAsf(f);
        qxresil::AsfGeometry g;
        ASSERT_TRUE(qxresil::readAsfGeometry(readerOver(file), size(file), g));
        const std::int64_t first = g.dataOffset + 50, end = first + 6 * 600;
        for (const std::int64_t chunk : {std::int64_t{1}, std::int64_t{100}, std::int64_t{599}, std::int64_t{600},
                                         std::int64_t{1000}, size(file)}) {
            SCOPED_TRACE(::testing::Message() << "damage " << damage << ", chunk " << chunk);
            qxresil::AsfRepairState s;
            qxresil::armAsfPacketWatch(s, g, size(file));
            s.objectCheckedTo = first;
            const int source = 0;
            for (std::int64_t at = 0; at < size(file); at += chunk)
                qxresil::watchAsfPackets(s, &source, 1, at, file.data() + at, std::min(chunk, size(file) - at));
            const qxresil::AsfPacketWatch& w = s.watch;
            EXPECT_EQ(w.runStart, first);
            EXPECT_EQ(w.next, end);
            EXPECT_EQ(w.mismatch, damage == payloadCount ? first + 2 * 600 : -1);
            EXPECT_EQ(w.soundTo, damage == payloadCount ? first + 2 * 600 : end);
            std::int64_t mismatch = -2, scanned = -1;
            // From inside packet 1 over two packets: packets 1 and 2.
            ASSERT_TRUE(qxresil::asfWatchJudgedPayloadCounts(w, &source, 1, first + 610, 1200, mismatch, scanned));
            EXPECT_EQ(mismatch, damage == payloadCount ? first + 2 * 600 : -1);
            EXPECT_EQ(scanned, first + 3 * 600);
            // Past the contradiction, under another overlay, before the run: not judged.
            EXPECT_EQ(qxresil::asfWatchJudgedPayloadCounts(w, &source, 1, first + 3 * 600, 600, mismatch, scanned),
                      damage != payloadCount);
            EXPECT_FALSE(qxresil::asfWatchJudgedPayloadCounts(w, &source, 2, first, 600, mismatch, scanned));
            EXPECT_FALSE(qxresil::asfWatchJudgedPayloadCounts(w, nullptr, 1, first, 600, mismatch, scanned));

            qxresil::AsfObjectTracker tracker;
            std::int64_t plannedTo = -1, earliest = -1;
            const qxresil::RecoveryPlan planned = qxresil::planAsfObjectFragments(
                readerOver(file), size(file), first, s.objectCheckedTo - first, {}, tracker, &plannedTo, &earliest);
            EXPECT_EQ(plannedTo, s.objectCheckedTo);
            if (damage != objectSize) {
                EXPECT_EQ(s.objectCheckedTo, end);
                EXPECT_TRUE(w.objects.patches.empty());
                EXPECT_TRUE(planned.empty());
                continue;
            }
            EXPECT_EQ(s.objectCheckedTo, first + 4 * 600);
            EXPECT_EQ(w.objectsFrom, first);
            qxresil::AsfObjectVerdicts verdicts = w.objects;
            std::int64_t watchedEarliest = -1;
            const qxresil::RecoveryPlan watched =
                qxresil::finishAsfObjectPlan(std::move(verdicts), s.tracker, g.prerollMs, &watchedEarliest);
            ASSERT_EQ(watched.patches.size(), 1u);
            EXPECT_EQ(watched.patches, planned.patches);
            EXPECT_EQ(watched.patches[0].offset, first + 600 + 14 + 7);
            EXPECT_EQ(watched.evidence, planned.evidence);
            EXPECT_EQ(watchedEarliest, 400);
            EXPECT_EQ(earliest, 400);
        }
    }
}

// Deliveries that do not continue the run: one behind it is passed over
// (bytes judged already), one ahead of it (a seek) starts a new run at its
// first packet boundary, which does not feed the tracker across the gap; a
// new overlay starts a new run where its first delivery lies.
TEST(AsfPacketWatch, ARunFollowsContiguousDeliveries) {
    AsfFile f{400, 400, false, 0, {}};
    for (std::uint32_t i = 0; i < 10; ++i) f.packets.push_back(makePacket(400, {{1, i, 0, 100, i, 100}, {2, i, 0, 60, i, 60}}));
    const Bytes file = makeAsf(f);
    qxresil::AsfGeometry g;
    ASSERT_TRUE(qxresil::readAsfGeometry(readerOver(file), size(file), g));
    const std::int64_t first = g.dataOffset + 50;
    qxresil::AsfRepairState s;
    qxresil::armAsfPacketWatch(s, g, size(file));
    s.objectCheckedTo = first;
    const int source = 0;
    auto deliver = [&](std::int64_t from, std::int64_t to, std::int64_t generation = 1) {
        qxresil::watchAsfPackets(s, &source, generation, from, file.data() + from, to - from);
    };
    deliver(0, first + 2 * 400 + 10);
    EXPECT_EQ(s.watch.next, first + 2 * 400);
    EXPECT_EQ(s.watch.partialLength, 10u);
    {
        // A window ending with the packet being gathered is judged up to it.
        std::int64_t mismatch = -2, scanned = -1;
        EXPECT_TRUE(qxresil::asfWatchJudgedPayloadCounts(s.watch, &source, 1, first + 400, 800, mismatch, scanned));
        EXPECT_EQ(mismatch, -1);
        EXPECT_EQ(scanned, first + 2 * 400);
        EXPECT_FALSE(qxresil::asfWatchJudgedPayloadCounts(s.watch, &source, 1, first + 400, 1200, mismatch, scanned));
    }
    deliver(first, first + 400);  // behind
    EXPECT_EQ(s.watch.next, first + 2 * 400);
    deliver(first + 400, first + 3 * 400);  // overlapping: completes packet 2
    EXPECT_EQ(s.watch.next, first + 3 * 400);
    EXPECT_EQ(s.objectCheckedTo, first + 3 * 400);
    deliver(first + 5 * 400 + 1, first + 8 * 400);  // a seek ahead
    EXPECT_EQ(s.watch.runStart, first + 6 * 400);
    EXPECT_EQ(s.watch.next, first + 8 * 400);
    EXPECT_EQ(s.watch.soundTo, first + 8 * 400);
    EXPECT_EQ(s.objectCheckedTo, first + 3 * 400);
    std::int64_t mismatch = -2, scanned = -1;
    EXPECT_FALSE(qxresil::asfWatchJudgedPayloadCounts(s.watch, &source, 1, first + 3 * 400, 800, mismatch, scanned));
    EXPECT_TRUE(qxresil::asfWatchJudgedPayloadCounts(s.watch, &source, 1, first + 6 * 400, 800, mismatch, scanned));
    deliver(first + 4 * 400, first + 5 * 400, 2);  // a new overlay
    EXPECT_EQ(s.watch.runStart, first + 4 * 400);
    EXPECT_EQ(s.watch.next, first + 5 * 400);
    // A geometry that does not qualify disarms the watch.
    g.maxPacketSize = 401;
    qxresil::armAsfPacketWatch(s, g, size(file));
    deliver(first + 5 * 400, first + 6 * 400, 2);
    EXPECT_EQ(s.watch.packetSize, 0u);
    EXPECT_EQ(s.watch.next, -1);
}

// The open's first delivery arms the watch when it holds the whole header
// (and the geometry qualifies): the watch then judges the packets from the
// first one and feeds the tracker from there. A delivery cut inside the
// header, another format or a packet length the header does not fix leaves
// it unarmed.
TEST(AsfPacketWatch, ArmsOnTheOpensFirstDelivery) {
    AsfFile f{600, 600, false, 0, {}};
    for (std::uint32_t i = 0; i < 6; ++i) f.packets.push_back(makePacket(600, {{1, i, 0, 300, 20 * i, 300}}));
    const Bytes file = makeAsf(f);
    qxresil::AsfGeometry g;
    ASSERT_TRUE(qxresil::readAsfGeometry(readerOver(file), size(file), g));
    const std::int64_t first = g.dataOffset + 50;
    Bytes notAsf = file;
    notAsf[0] ^= 0xFF;
    Bytes varying = file;
    putLe(varying, static_cast<std::size_t>(g.filePropertiesOffset) + 96, 601, 4);  // maximum packet length
    struct Case {
        const char* name;
        const Bytes* bytes;
        std::int64_t length;
        bool armed;
    };
    const Case cases[] = {
        {"the header and two packets and a half", &file, first + 2 * 600 + 300, true},
        {"the header alone", &file, first, true},
        {"cut inside the header", &file, first - 1, false},
        {"not an ASF header", &notAsf, size(file), false},
        {"packet lengths that vary", &varying, size(file), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qxresil::AsfRepairState s;
        const int source = 0;
        EXPECT_EQ(qxresil::armAsfPacketWatchAtOpen(s, c.bytes->data(), c.length, size(file)), c.armed);
        if (!c.armed) {
            EXPECT_EQ(s.watch.packetSize, 0u);
            EXPECT_EQ(s.objectCheckedTo, -1);
            continue;
        }
        EXPECT_TRUE(s.watch.opening);
        EXPECT_EQ(s.objectCheckedTo, first);
        qxresil::watchAsfPackets(s, &source, 1, 0, file.data(), c.length);
        qxresil::watchAsfPackets(s, &source, 1, c.length, file.data() + c.length, size(file) - c.length);
        EXPECT_EQ(s.watch.runStart, first);
        EXPECT_EQ(s.watch.soundTo, first + 6 * 600);
        EXPECT_EQ(s.objectCheckedTo, first + 6 * 600);
        EXPECT_EQ(s.tracker.verified + s.tracker.undecided, 0);  // single-fragment objects
    }
}

// While the open is under way, a delivery from another source or overlay (a
// new attempt of the open) starts the media objects afresh from the first
// packet; once the open-time checks took over, a new overlay (a repair's)
// keeps them.
TEST(AsfPacketWatch, AnotherAttemptOfTheOpenStartsTheObjectsAfresh) {
    AsfFile f{400, 400, false, 0, {}};
    for (std::uint32_t i = 0; i < 8; ++i)
        f.packets.push_back(makePacket(400, {{1, i / 2, (i % 2) * 100, 200, i / 2, 100}}));
    const Bytes file = makeAsf(f);
    qxresil::AsfGeometry g;
    ASSERT_TRUE(qxresil::readAsfGeometry(readerOver(file), size(file), g));
    const std::int64_t first = g.dataOffset + 50;
    for (const bool opening : {true, false}) {
        SCOPED_TRACE(opening ? "opening" : "after the open-time checks");
        qxresil::AsfRepairState s;
        ASSERT_TRUE(qxresil::armAsfPacketWatchAtOpen(s, file.data(), size(file), size(file)));
        const int a = 0, b = 0;
        qxresil::watchAsfPackets(s, &a, 1, 0, file.data(), first + 3 * 400);  // object 1 half fed
        EXPECT_EQ(s.objectCheckedTo, first + 3 * 400);
        EXPECT_EQ(s.tracker.verified, 1);
        s.watch.opening = opening;
        qxresil::watchAsfPackets(s, &b, 1, 0, file.data(), first + 2 * 400);
        EXPECT_EQ(s.watch.runStart, first);
        // Afresh: object 0 fed again from the first packet and not judged yet;
        // kept: the packets behind the checked-to offset are not fed again.
        EXPECT_EQ(s.objectCheckedTo, first + (opening ? 2 : 3) * 400);
        EXPECT_EQ(s.tracker.verified, opening ? 0 : 1);
        qxresil::watchAsfPackets(s, &b, 1, first + 2 * 400, file.data() + first + 2 * 400, size(file) - first - 2 * 400);
        EXPECT_EQ(s.objectCheckedTo, first + 8 * 400);
        EXPECT_EQ(s.tracker.verified, 4);
        EXPECT_EQ(s.tracker.undecided, 0);
    }
}

TEST(EarlyEofRepair, AsfRunsThePayloadCountFromTheFurthestFront) {
    AsfFile f{400, 400, false, 0, {}};
    for (std::uint32_t i = 0; i < 12; ++i)
        f.packets.push_back(makePacket(400, {{1, i, 0, 100, i, 100}, {2, i, 0, 60, i, 60}}, true, i == 2 || i == 9 ? 1 : 2));
    const Bytes file = makeAsf(f);
    qxresil::AsfGeometry g;
    ASSERT_TRUE(qxresil::readAsfGeometry(readerOver(file), size(file), g));
    const std::int64_t first = g.dataOffset + 50;

    qx::EarlyEofQuery asf;
    asf.isAsf = true;
    // The delivery front lies before packet 2, the payload counts were judged
    // up to packet 5: only packet 9 is planned, and the judged position rises.
    std::int64_t front = first + 400, checkedTo = first + 5 * 400;
    const qxresil::RecoveryPlan plan =
        qxresil::planEarlyEofRepair(readerOver(file), size(file), asf, &front, &checkedTo, {});
    ASSERT_EQ(plan.patches.size(), 1u);
    EXPECT_EQ(plan.kind, "asf-payload-count");
    EXPECT_EQ(plan.patches[0].offset, first + 9 * 400 + 13);
    EXPECT_EQ(checkedTo, first + 12 * 400);

    // Matroska asks the demuxer for its region recovery; the containers
    // without a planner here decline, and the Ogg pages find nothing in an ASF file.
    qx::EarlyEofQuery mkv;
    mkv.isMatroska = true;
    const qxresil::RecoveryPlan region = qxresil::planEarlyEofRepair(readerOver(file), size(file), mkv, &front, nullptr, {});
    EXPECT_TRUE(region.patches.empty());
    EXPECT_EQ(region.kind, "mkv-region");
    for (bool qx::EarlyEofQuery::*flag : {&qx::EarlyEofQuery::isFlv, &qx::EarlyEofQuery::isAvi, &qx::EarlyEofQuery::isOgg}) {
        qx::EarlyEofQuery other;
        other.*flag = true;
        EXPECT_TRUE(qxresil::planEarlyEofRepair(readerOver(file), size(file), other, &front, nullptr, {}).kind.empty());
    }
}

}  // namespace

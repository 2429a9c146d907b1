// The AVI repairs on damaged copies of the AVI fixtures: a chunk length 16
// bytes short (with and without the pad byte after an odd last chunk), chunk
// ids one bit off in Motion JPEG and MPEG-4 streams, scrambled idx1 offsets
// and OpenDML indexes written from idx1 by the test and then damaged. Each
// repaired copy is decoded by plain FFmpeg with its patches laid over and
// must deliver what the intact file does. Also the samplers, the JPEG frame
// check and the early end-of-file turn.
#include "repair/AviRepairs.hpp"

#include "PlainDecode.hpp"
#include "brimlo/testing/BytesReader.hpp"
#include "brimlo/testing/Fixtures.hpp"
#include "io/PatchedReader.hpp"
#include "repair/AviRiff.hpp"
#include "repair/EarlyEofRepair.hpp"
#include "repair/JpegFrame.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using brimlo::testing::readerOver;
using brimlo::testing::ScratchDir;

constexpr const char* kMpeg4 = "mpeg4_mp3.avi";
constexpr const char* kMjpeg = "mjpeg_pcm.avi";

std::int64_t size(const Bytes& b) { return static_cast<std::int64_t>(b.size()); }

std::uint32_t le32(const Bytes& b, std::int64_t pos) { return qxresil::readLe32(b.data() + pos); }

void putLe32(Bytes& b, std::int64_t pos, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[static_cast<std::size_t>(pos + i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

void putLe64(Bytes& b, std::int64_t pos, std::uint64_t v) {
    putLe32(b, pos, static_cast<std::uint32_t>(v));
    putLe32(b, pos + 4, static_cast<std::uint32_t>(v >> 32));
}

void putId(Bytes& b, std::int64_t pos, const char* id) { std::memcpy(b.data() + pos, id, 4); }

struct Entry {
    std::string id;
    std::uint32_t flags = 0;
    std::uint32_t length = 0;
    std::int64_t chunk = 0;  // the chunk header it points at
};

struct Avi {
    Bytes bytes;
    qxresil::AviLayout layout;
    std::vector<Entry> entries;

    // The n-th entry (0 first) whose id is `id`.
    const Entry& nth(const char* id, int n) const {
        for (const Entry& e : entries)
            if (e.id == id && n-- == 0) return e;
        throw std::out_of_range(id);
    }
};

Avi parse(Bytes bytes) {
    Avi avi;
    avi.bytes = std::move(bytes);
    EXPECT_TRUE(qxresil::walkAviRiff(readerOver(avi.bytes), size(avi.bytes), avi.layout));
    for (std::int64_t p = avi.layout.idx1Pos + 8; p + 16 <= avi.layout.idx1Pos + 8 + avi.layout.idx1Length; p += 16)
        avi.entries.push_back({std::string(reinterpret_cast<const char*>(avi.bytes.data() + p), 4), le32(avi.bytes, p + 4),
                               le32(avi.bytes, p + 12), avi.layout.moviPos + 8 + le32(avi.bytes, p + 8)});
    return avi;
}

Avi load(const char* name) { return parse(brimlo::testing::readFile(brimlo::testing::fixturePath(name))); }

// The file cut after its last odd video chunk, without that chunk's pad
// byte, followed by an idx1 of the entries up to it.
Avi withoutLastPad(const Avi& avi) {
    std::size_t last = avi.entries.size();
    while (last-- > 0)
        if (avi.entries[last].id == "00dc" && avi.entries[last].length % 2 == 1) break;
    const Entry& e = avi.entries[last];
    Bytes b(avi.bytes.begin(), avi.bytes.begin() + e.chunk + 8 + e.length);
    const std::int64_t idx1 = size(b);
    b.insert(b.end(), {'i', 'd', 'x', '1', 0, 0, 0, 0});
    putLe32(b, idx1 + 4, static_cast<std::uint32_t>(16 * (last + 1)));
    b.insert(b.end(), avi.bytes.begin() + avi.layout.idx1Pos + 8,
             avi.bytes.begin() + avi.layout.idx1Pos + 8 + static_cast<std::int64_t>(16 * (last + 1)));
    putLe32(b, avi.layout.moviPos + 4, static_cast<std::uint32_t>(idx1 - avi.layout.moviPos - 8));
    putLe32(b, 4, static_cast<std::uint32_t>(size(b) - 8));
    return parse(std::move(b));
}

// OpenDML indexes written from idx1 into the JUNK space each strl reserves:
// an "indx" index of indexes naming one "ix##" standard index of the
// stream's chunks, then JUNK for the rest of the space. baseShift moves every
// standard index's base offset, so that its entries miss their chunks.
Avi withOpenDml(const Avi& avi, std::int64_t baseShift) {
    Bytes b = avi.bytes;
    int stream = 0;
    qxresil::walkAviStreamLists(readerOver(avi.bytes), size(avi.bytes), avi.layout, {},
                                [&](int s, const std::uint8_t* id, std::int64_t pos, std::uint32_t length) {
        if (std::memcmp(id, "JUNK", 4) != 0) return;
        stream = s;
        const char digits[2] = {static_cast<char>('0' + s / 10), static_cast<char>('0' + s % 10)};
        std::vector<const Entry*> mine;
        for (const Entry& e : avi.entries)
            if (e.id[0] == digits[0] && e.id[1] == digits[1]) mine.push_back(&e);
        const auto n = static_cast<std::uint32_t>(mine.size());
        const std::int64_t ix = pos + 48;
        const std::int64_t filler = ix + 32 + 8 * n;
        ASSERT_LE(filler + 8, pos + 8 + length);
        putId(b, pos, "indx");
        putLe32(b, pos + 4, 40);
        std::fill(b.begin() + pos + 8, b.begin() + filler, 0);
        b[static_cast<std::size_t>(pos + 8)] = 4;  // longs per entry; index type 0
        putLe32(b, pos + 12, 1);
        std::memcpy(b.data() + pos + 16, mine.front()->id.data(), 4);
        putLe64(b, pos + 32, static_cast<std::uint64_t>(ix));
        putLe32(b, pos + 40, 32 + 8 * n);
        putLe32(b, pos + 44, n);
        const std::string name = std::string("ix") + digits[0] + digits[1];
        putId(b, ix, name.c_str());
        putLe32(b, ix + 4, 24 + 8 * n);
        b[static_cast<std::size_t>(ix + 8)] = 2;  // longs per entry
        b[static_cast<std::size_t>(ix + 11)] = 1;  // index of chunks
        putLe32(b, ix + 12, n);
        std::memcpy(b.data() + ix + 16, mine.front()->id.data(), 4);
        const std::int64_t base = avi.layout.moviPos;
        putLe64(b, ix + 20, static_cast<std::uint64_t>(base + baseShift));
        for (std::uint32_t k = 0; k < n; ++k) {
            putLe32(b, ix + 32 + 8 * k, static_cast<std::uint32_t>(mine[k]->chunk + 8 - base));
            putLe32(b, ix + 36 + 8 * k, mine[k]->length | ((mine[k]->flags & 0x10) ? 0 : 0x80000000u));
        }
        putId(b, filler, "JUNK");
        putLe32(b, filler + 4, static_cast<std::uint32_t>(pos + 8 + length - filler - 8));
    });
    EXPECT_EQ(stream, 1);
    return parse(std::move(b));
}

// What plain FFmpeg makes of the damaged bytes with the plan laid over them
// must be what it makes of the intact file: every stream, every packet and
// frame, no decode error more. Where the damage shows without the plan (lost
// frames or decode errors), that is checked too.
void expectPlaysLike(const Bytes& intact, const Bytes& damaged, const qxresil::RecoveryPlan& plan,
                     bool damageShows = false) {
    const qxtest::PlainDecodeResult want = qxtest::decodePlain(readerOver(intact), size(intact));
    if (damageShows) {
        const qxtest::PlainDecodeResult broken = qxtest::decodePlain(readerOver(damaged), size(damaged));
        EXPECT_TRUE(broken.frames < want.frames || broken.decodeErrors > want.decodeErrors ||
                    broken.streamPackets != want.streamPackets || broken.packetBytes != want.packetBytes);
    }
    const qxtest::PlainDecodeResult got =
        qxtest::decodePlain(qxresil::patchedReader(readerOver(damaged), plan.patches), size(damaged));
    ASSERT_TRUE(got.opened);
    EXPECT_EQ(got.streamPackets, want.streamPackets);
    EXPECT_EQ(got.packetBytes, want.packetBytes);
    EXPECT_EQ(got.frames, want.frames);
    EXPECT_LE(got.decodeErrors, want.decodeErrors);
    for (std::int64_t packets : got.streamPackets) EXPECT_GT(packets, 0);
}

TEST(AviRepairs, ChunkLengthIsRestoredFromTheIndex) {
    const Avi avi = load(kMpeg4);
    const Entry& third = avi.entries[2];
    ASSERT_EQ(third.id, "00dc");

    Avi damaged = avi;
    putLe32(damaged.bytes, third.chunk + 4, third.length - 16);
    const qxresil::RecoveryPlan plan = qxresil::planAviChunkSize(readerOver(damaged.bytes), size(damaged.bytes));
    ASSERT_EQ(plan.patches.size(), 1u);
    EXPECT_EQ(plan.kind, "avi-chunk-size");
    EXPECT_EQ(plan.patches[0].offset, third.chunk + 4);
    EXPECT_EQ(le32(plan.patches[0].bytes, 0), third.length);
    EXPECT_EQ(plan.firstOffset, third.chunk + 4);
    EXPECT_EQ(plan.lastOffset, third.chunk + 8);
    EXPECT_EQ(plan.evidence, "movi 物理 chunk 链不闭合而 idx1 " + std::to_string(avi.entries.size()) +
                                 " 条逐条闭合到 movi 末：以索引长度覆盖 1 个 chunk 的长度字段");
    expectPlaysLike(avi.bytes, damaged.bytes, plan, true);

    // Without the pad byte after the odd last chunk the index closes one
    // byte past idx1.
    const Avi padless = withoutLastPad(avi);
    ASSERT_EQ(padless.layout.idx1Pos % 2, 1);
    EXPECT_TRUE(qxresil::planAviChunkSize(readerOver(padless.bytes), size(padless.bytes)).empty());
    Bytes padlessDamaged = padless.bytes;
    putLe32(padlessDamaged, third.chunk + 4, third.length - 16);
    const qxresil::RecoveryPlan padlessPlan = qxresil::planAviChunkSize(readerOver(padlessDamaged), size(padlessDamaged));
    ASSERT_EQ(padlessPlan.patches.size(), 1u);
    EXPECT_EQ(padlessPlan.patches[0].offset, third.chunk + 4);
    expectPlaysLike(padless.bytes, padlessDamaged, padlessPlan);

    // The early end of file of an AVI asks the chunk-size repair first.
    qx::EarlyEofQuery query;
    query.isAvi = true;
    std::int64_t front = third.chunk;
    EXPECT_EQ(qxresil::planEarlyEofRepair(readerOver(damaged.bytes), size(damaged.bytes), query, &front, nullptr, {})
                  .patches,
              plan.patches);
    // Above 1 GiB the whole chain is not read, and the samplers find idx1 sound.
    EXPECT_TRUE(qxresil::planEarlyEofRepair(readerOver(damaged.bytes), (std::int64_t{1} << 30) + 1, query, &front,
                                            nullptr, {})
                    .empty());
}

// An AVI whose chunk chain breaks, stored at the head of a 100 MiB sparse
// file: the early end of file walks the whole chain on a local volume, but
// not on a remote one, where the walk would read the file over the network
// on the reading thread; the samplers then find idx1 sound.
TEST(AviRepairs, EarlyEndOfFileKeepsTheRemoteLimitForTheWholeChain) {
    const Avi avi = load(kMpeg4);
    const Entry& third = avi.entries[2];
    Bytes damaged = avi.bytes;
    putLe32(damaged, third.chunk + 4, third.length - 16);
    ScratchDir dir;
    const std::string path = (dir.path() / "sparse.avi").string();
    brimlo::testing::writeFile(path, damaged);
    constexpr std::int64_t kSize = std::int64_t{100} << 20;
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kSize), 0);
    const qx::PositionalReader reader = [fd](std::int64_t offset, std::uint8_t* buffer, std::uint64_t length) {
        return static_cast<std::int64_t>(::pread(fd, buffer, length, offset));
    };
    for (const bool remote : {false, true}) {
        SCOPED_TRACE(remote ? "remote" : "local");
        qx::EarlyEofQuery query;
        query.isAvi = true;
        query.remoteVolume = remote;
        std::int64_t front = third.chunk;
        const qxresil::RecoveryPlan plan = qxresil::planEarlyEofRepair(reader, kSize, query, &front, nullptr, {});
        if (remote) {
            EXPECT_TRUE(plan.empty()) << plan.kind;
        } else {
            EXPECT_EQ(plan.kind, "avi-chunk-size");
            ASSERT_EQ(plan.patches.size(), 1u);
            EXPECT_EQ(plan.patches[0].offset, third.chunk + 4);
        }
    }
    ::close(fd);
}

TEST(AviRepairs, ChunkLengthRefusals) {
    const Avi avi = load(kMpeg4);
    const Entry& third = avi.entries[2];
    const struct Case {
        const char* what;
        void (*damage)(Avi&, const Entry&);
        bool abort;
    } cases[] = {
        {"a chain that already closes, idx1 lengths differing",
         [](Avi& a, const Entry&) { putLe32(a.bytes, a.layout.idx1Pos + 8 + 16 * 4 + 12, 7); }, false},
        {"an entry whose chunk carries another id",
         [](Avi& a, const Entry& e) {
             putLe32(a.bytes, e.chunk + 4, e.length - 16);
             putId(a.bytes, a.layout.idx1Pos + 8 + 16 * 5, "02dc");
         },
         false},
        {"an entry flagged as a list",
         [](Avi& a, const Entry& e) {
             putLe32(a.bytes, e.chunk + 4, e.length - 16);
             putLe32(a.bytes, a.layout.idx1Pos + 8 + 16 * 7 + 4, 1);
         },
         false},
        {"an index that does not reach the end of movi",
         [](Avi& a, const Entry& e) {
             putLe32(a.bytes, e.chunk + 4, e.length - 16);
             putLe32(a.bytes, a.layout.idx1Pos + 4, a.layout.idx1Length - 16);
         },
         false},
        {"an abort", [](Avi& a, const Entry& e) { putLe32(a.bytes, e.chunk + 4, e.length - 16); }, true},
    };
    for (const Case& c : cases) {
        Avi damaged = avi;
        c.damage(damaged, third);
        const qxresil::RecoveryPlan plan = qxresil::planAviChunkSize(
            readerOver(damaged.bytes), size(damaged.bytes), c.abort ? qxresil::AbortTest([] { return true; }) : nullptr);
        EXPECT_TRUE(plan.empty()) << c.what;
    }
}

TEST(AviRepairs, ChunkIdOneBitOffIsRestored) {
    struct Case {
        const char* fixture;
        const char* what;
        const char* strayId;     // the damaged chunk's id
        const char* otherId;     // a second chunk's id, or null
        bool resize;             // the JPEG's frame header declares another size
        bool repaired;
    };
    const Case cases[] = {
        {kMjpeg, "Motion JPEG frame of the declared size", "08dc", nullptr, false, true},
        {kMjpeg, "Motion JPEG frame of another size", "08dc", nullptr, true, false},
        {kMjpeg, "beside a chunk under another declared stream's id", "08dc", "01dc", false, false},
        {kMjpeg, "two bits off", "0:dc", nullptr, false, false},
        {kMpeg4, "MPEG-4 frame behind a start code", "08dc", nullptr, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Avi avi = load(c.fixture);
        const Entry& e = avi.nth("00dc", 3);
        Avi damaged = avi;
        putId(damaged.bytes, e.chunk, c.strayId);
        if (c.otherId) putId(damaged.bytes, avi.nth("00dc", 6).chunk, c.otherId);
        if (c.resize) {
            const auto body = damaged.bytes.begin() + e.chunk + 8;
            static constexpr std::uint8_t kSof[] = {0xFF, 0xC0};
            const auto sof = std::search(body, body + e.length, std::begin(kSof), std::end(kSof));
            ASSERT_NE(sof, body + e.length);
            const std::int64_t at = sof - damaged.bytes.begin();
            damaged.bytes[static_cast<std::size_t>(at + 5)] = 0x01;  // height 480
            damaged.bytes[static_cast<std::size_t>(at + 6)] = 0xE0;
            damaged.bytes[static_cast<std::size_t>(at + 7)] = 0x02;  // width 640
            damaged.bytes[static_cast<std::size_t>(at + 8)] = 0x80;
        }
        const qxresil::RecoveryPlan plan = qxresil::planAviChunkStream(readerOver(damaged.bytes), size(damaged.bytes));
        if (!c.repaired) {
            EXPECT_TRUE(plan.empty());
            continue;
        }
        ASSERT_EQ(plan.patches.size(), 1u);
        EXPECT_EQ(plan.kind, "avi-chunk-stream");
        EXPECT_EQ(plan.patches[0], (qxresil::Patch{e.chunk, {'0', '0', 'd', 'c'}}));
        EXPECT_EQ(plan.firstOffset, e.chunk);
        EXPECT_EQ(plan.lastOffset, e.chunk + 4);
        EXPECT_NE(plan.evidence.find("核对 1 处 id 不符"), std::string::npos) << plan.evidence;
        expectPlaysLike(avi.bytes, damaged.bytes, plan, true);
    }
    // An intact file has nothing to restore.
    const Avi intact = load(kMjpeg);
    EXPECT_TRUE(qxresil::planAviChunkStream(readerOver(intact.bytes), size(intact.bytes)).empty());
}

// idx1 need not list the chunks in file order: the repaired range still
// runs from the lowest patch to the end of the highest.
TEST(AviRepairs, RepairedRangeSpansPatchesOfAnIndexOutOfFileOrder) {
    const Avi avi = load(kMjpeg);
    const Entry& early = avi.nth("00dc", 3);
    const Entry& late = avi.nth("00dc", 6);
    Avi damaged = avi;
    putId(damaged.bytes, early.chunk, "08dc");
    putId(damaged.bytes, late.chunk, "08dc");
    std::int64_t earlyAt = -1, lateAt = -1;
    for (std::size_t i = 0; i < avi.entries.size(); ++i) {
        const std::int64_t at = avi.layout.idx1Pos + 8 + 16 * static_cast<std::int64_t>(i);
        if (avi.entries[i].chunk == early.chunk) earlyAt = at;
        if (avi.entries[i].chunk == late.chunk) lateAt = at;
    }
    ASSERT_GE(earlyAt, 0);
    ASSERT_GE(lateAt, 0);
    std::swap_ranges(damaged.bytes.begin() + earlyAt, damaged.bytes.begin() + earlyAt + 16,
                     damaged.bytes.begin() + lateAt);

    const qxresil::RecoveryPlan plan = qxresil::planAviChunkStream(readerOver(damaged.bytes), size(damaged.bytes));
    ASSERT_EQ(plan.patches.size(), 2u);
    EXPECT_EQ(plan.patches.front().offset, late.chunk);  // in idx1's order
    EXPECT_LE(plan.firstOffset, plan.lastOffset);
    EXPECT_EQ(plan.firstOffset, early.chunk);
    EXPECT_EQ(plan.lastOffset, late.chunk + 4);
}

TEST(AviRepairs, ScrambledIndexIsMasked) {
    const Avi avi = load(kMjpeg);
    EXPECT_TRUE(qxresil::planAviIdx1Mask(readerOver(avi.bytes), size(avi.bytes)).empty());
    Avi damaged = avi;
    for (std::size_t i = 0; i < avi.entries.size(); ++i) {
        const std::int64_t at = avi.layout.idx1Pos + 8 + 16 * static_cast<std::int64_t>(i) + 8;
        putLe32(damaged.bytes, at, le32(damaged.bytes, at) * 3 + 0x1235);
    }
    const qxresil::RecoveryPlan plan = qxresil::planAviIdx1Mask(readerOver(damaged.bytes), size(damaged.bytes));
    ASSERT_EQ(plan.patches.size(), 1u);
    EXPECT_EQ(plan.kind, "avi-idx1");
    EXPECT_EQ(plan.patches[0], (qxresil::Patch{avi.layout.idx1Pos, {'J', 'U', 'N', 'K'}}));
    EXPECT_EQ(plan.firstOffset, avi.layout.idx1Pos);
    EXPECT_EQ(plan.lastOffset, avi.layout.idx1Pos + avi.layout.idx1Length + 8);
    EXPECT_EQ(plan.evidence, "idx1 抽样 32 条与 movi chunk 不符（相对 0 / 绝对 0 命中）：屏蔽为 JUNK，顺序读 movi");
    expectPlaysLike(avi.bytes, damaged.bytes, plan);

    // The early end of file turns to the mask when the chunk lengths are sound.
    qx::EarlyEofQuery query;
    query.isAvi = true;
    EXPECT_EQ(qxresil::planEarlyEofRepair(readerOver(damaged.bytes), size(damaged.bytes), query, nullptr, nullptr, {})
                  .kind,
              "avi-idx1");
}

TEST(AviRepairs, OpenDmlIndexesMissingTheirChunksAreMasked) {
    const Avi avi = load(kMpeg4);
    const Avi sound = withOpenDml(avi, 0);
    EXPECT_TRUE(qxresil::planAviOpenDml(readerOver(sound.bytes), size(sound.bytes)).empty());

    const Avi damaged = withOpenDml(avi, 2);
    const qxresil::RecoveryPlan plan = qxresil::planAviOpenDml(readerOver(damaged.bytes), size(damaged.bytes));
    ASSERT_EQ(plan.patches.size(), 2u);
    EXPECT_EQ(plan.kind, "avi-odml");
    for (const qxresil::Patch& p : plan.patches) {
        EXPECT_EQ(p.bytes, (Bytes{'J', 'U', 'N', 'K'}));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(damaged.bytes.data() + p.offset), 4), "indx");
    }
    EXPECT_EQ(plan.lastOffset, plan.firstOffset + 48);
    EXPECT_EQ(plan.evidence, "OpenDML 索引 2/2 个抽样与 chunk 不符、idx1 抽样相符（32/32）：屏蔽 2 个 indx 回落 idx1");
    expectPlaysLike(avi.bytes, damaged.bytes, plan);

    // With idx1 missing its chunks too there is nothing to fall back to.
    Avi both = damaged;
    for (std::size_t i = 0; i < avi.entries.size(); ++i)
        putLe32(both.bytes, avi.layout.idx1Pos + 8 + 16 * static_cast<std::int64_t>(i) + 8, 3);
    EXPECT_TRUE(qxresil::planAviOpenDml(readerOver(both.bytes), size(both.bytes)).empty());
}

TEST(AviRepairs, IndexSamplers) {
    const Avi avi = load(kMpeg4);
    const auto sample = [](const Avi& a, int requested, bool early, int (&counts)[4]) {
        return qxresil::sampleAviIdx1(readerOver(a.bytes), size(a.bytes), a.layout, counts[0], counts[1], &counts[2],
                                      &counts[3], requested, early);
    };
    int c[4];
    // Early mode selection settles on relative offsets after the first sample.
    EXPECT_EQ(sample(avi, 32, true, c), 32);
    EXPECT_EQ((std::vector<int>(c, c + 4)), (std::vector<int>{32, 0, 0, 0}));
    // Every entry, both ways: the damaged length and the one-bit id are seen.
    Avi damaged = avi;
    putLe32(damaged.bytes, avi.entries[2].chunk + 4, avi.entries[2].length - 16);
    putId(damaged.bytes, avi.nth("00dc", 3).chunk, "08dc");
    const int all = static_cast<int>(avi.entries.size());
    EXPECT_EQ(sample(damaged, 1000, false, c), all);
    EXPECT_EQ((std::vector<int>(c, c + 4)), (std::vector<int>{all - 2, 0, 1, 1}));

    int hits = 0;
    const Avi odml = withOpenDml(avi, 0);
    static constexpr std::uint8_t kIx[] = {'i', 'x', '0', '0'};
    const std::int64_t ix = std::search(odml.bytes.begin(), odml.bytes.end(), std::begin(kIx), std::end(kIx)) -
                            odml.bytes.begin();
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(odml.bytes.data() + ix), 4), "ix00");
    EXPECT_EQ(qxresil::sampleAviStandardIndex(readerOver(odml.bytes), size(odml.bytes), ix, le32(odml.bytes, ix + 4), hits),
              32);
    EXPECT_EQ(hits, 32);
    EXPECT_EQ(qxresil::sampleAviStandardIndex(readerOver(odml.bytes), size(odml.bytes), ix, 24, hits), 0);
}

// The event and open note of a reopen name the contradiction the plan's kind
// resolves before the kind and its evidence.
TEST(AviRepairs, RepairTextLeadsWithTheKindsContradiction) {
    const struct {
        const char* kind;
        const char* text;
    } cases[] = {
        {"avi-chunk-size", "AVI 媒体 chunk 长度与 idx1 矛盾，候选恢复 avi-chunk-size：证据"},
        {"avi-chunk-stream",
         "AVI 媒体 chunk 的流号未声明而 idx1 与媒体体互证，候选恢复 avi-chunk-stream：证据"},
    };
    for (const auto& c : cases) {
        qxresil::RecoveryPlan plan;
        plan.kind = c.kind;
        plan.evidence = "证据";
        EXPECT_EQ(qxresil::aviRepairText(plan), c.text);
    }
}

TEST(AviRepairs, WholeChainAffordability) {
    constexpr std::int64_t GiB = std::int64_t{1} << 30, MiB = std::int64_t{1} << 20;
    const struct {
        std::int64_t size;
        bool remote;
        bool affordable;
    } cases[] = {{GiB, false, true}, {GiB + 1, false, false}, {64 * MiB, true, true}, {64 * MiB + 1, true, false}};
    for (const auto& c : cases)
        EXPECT_EQ(qxresil::aviWholeChainScanAffordable(c.size, c.remote), c.affordable) << c.size << " " << c.remote;
}

TEST(AviRepairs, JpegFrameComplete) {
    const Avi avi = load(kMjpeg);
    const Entry& e = avi.nth("00dc", 0);
    const Bytes frame(avi.bytes.begin() + e.chunk + 8, avi.bytes.begin() + e.chunk + 8 + e.length);
    const auto edited = [&](auto edit) {
        Bytes b = frame;
        edit(b);
        return b;
    };
    const auto markerAt = [&](std::uint8_t m) {
        for (std::size_t i = 2; i + 1 < frame.size(); ++i)
            if (frame[i] == 0xFF && frame[i + 1] == m) return i;
        return std::size_t{0};
    };
    ASSERT_NE(markerAt(0xC0), 0u);
    const struct {
        const char* what;
        Bytes bytes;
        std::uint32_t width, height;
        bool complete;
    } cases[] = {
        {"the frame", frame, 320, 240, true},
        {"any size", frame, 0, 0, true},
        {"trailing zeros", edited([](Bytes& b) { b.insert(b.end(), 6, 0); }), 320, 240, true},
        {"another width", frame, 640, 240, false},
        {"another height", frame, 320, 480, false},
        {"cut short", edited([](Bytes& b) { b.resize(b.size() / 2); }), 320, 240, false},
        {"bytes after the end of image", edited([](Bytes& b) { b.insert(b.end(), {0xFF, 0xD9}); }), 320, 240, false},
        {"a progressive frame header", edited([&](Bytes& b) { b[markerAt(0xC0) + 1] = 0xC2; }), 320, 240, false},
        {"12-bit samples", edited([&](Bytes& b) { b[markerAt(0xC0) + 4] = 12; }), 320, 240, false},
        {"a restart marker before the scan", edited([&](Bytes& b) { b[markerAt(0xC0) + 1] = 0xD0; }), 320, 240, false},
        {"a second scan", edited([&](Bytes& b) {
             const std::size_t sos = markerAt(0xDA);
             const Bytes header(b.begin() + static_cast<std::ptrdiff_t>(sos),
                                b.begin() + static_cast<std::ptrdiff_t>(sos + 2 + (b[sos + 2] << 8 | b[sos + 3])));
             b.insert(b.end() - 2, header.begin(), header.end());
             b.insert(b.end() - 2, {0x12, 0x34});
         }),
         320, 240, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qxresil::jpegFrameComplete(c.bytes.data(), size(c.bytes), c.width, c.height), c.complete) << c.what;
}

}  // namespace

// The strict PSI walker, its descriptor rule and the lenient PMT entry list,
// over streams made by the test forge: each case shows one rule of the walk.
#include "repair/TsPsiWalker.hpp"

#include "brimlo/testing/BytesReader.hpp"
#include "brimlo/testing/TsForge.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

namespace ts = brimlo::testing::ts;
using brimlo::testing::readerOver;
using ts::Bytes;

constexpr int kPmtPid = 0x1000;
constexpr int kVideoPid = 0x100;
constexpr int kAudioPid = 0x101;

// The version parameter lets a case send the same table again under a new version, which the
// walker has to treat as a contradiction.
Bytes pat(int version = 0) { return ts::patSection({{1, kPmtPid}}, version); }
// With the default arguments the section has 12 + 2 * 5 + 4 = 26 bytes and fits one packet;
// programInfo goes into the program's descriptor loop and audio into that of the sound entry.
Bytes pmt(int version = 0, std::vector<ts::Descriptor> programInfo = {}, std::vector<ts::Descriptor> audio = {}) {
    return ts::pmtSection(1, kVideoPid, {{0x1B, kVideoPid, {}}, {0x0F, kAudioPid, std::move(audio)}}, version,
                          programInfo);
}

// The base of most cases. The PAT is packet 0 and the PMT packet 1, and cases that damage a table
// reach for it by that index.
ts::Forge plainProgram() {
    ts::Forge f;
    f.program(pat(), pmt(), kPmtPid).pes(kVideoPid, Bytes(300, 0x80)).nulls(3);
    return f;
}

// Early stop is off unless asked for, so a contradiction anywhere in the buffer counts; scanned
// receives the number of bytes the walk covered.
qxresil::TsPsiMap walk(const Bytes& bytes, bool earlyStop = false, std::int64_t* scanned = nullptr,
                       const qxresil::AbortTest* abort = nullptr) {
    return qxresil::tsScanPsi(readerOver(bytes), static_cast<std::int64_t>(bytes.size()),
                              static_cast<std::int64_t>(bytes.size()), abort, scanned, earlyStop);
}

// A valid map needs one PAT with a single program and its PMT, both whole, and nothing later that
// disagrees. Most cases are plainProgram with one thing added or damaged, in pairs that show the
// border: an identical copy passes and a new version does not, stuffing passes and other data does
// not.
TEST(TsPsiWalk, AcceptsOnlyAProgramDescriptionReadWithoutContradiction) {
    struct Case {
        const char* what;
        std::function<ts::Forge()> make;
        bool valid;
        // The defaults fit a PAT in the first packet and a PMT in the second. When the PMT also
        // comes before the PAT, its PID is not yet known, so the copy after it counts: in the
        // order PMT, PAT, null, PMT the PAT lies at 188 and the PMT ends at 4 * 188.
        std::int64_t patOffset = 0, pmtEnd = 2 * 188;
    };
    // A second PMT packet whose continuity counter repeats the first's.
    auto sameCounter = [](bool samePayload) {
        ts::Forge f = plainProgram();
        ts::Packet copy = f.packets()[1];
        // The section fills bytes 5 to 30 of the packet, so this flips a bit in the last byte of
        // its CRC. A repeated counter is allowed only for a packet that repeats the bytes as well.
        if (!samePayload) copy[30] ^= 0x01;
        f.packets().push_back(copy);
        return f;
    };
    const Case cases[] = {
        {"a plain program", plainProgram, true},
        {"a network PID beside the program",
         [] {
             // Program number 0 in a PAT points to the network information and is not a program,
             // so just one program is left.
             return ts::Forge().program(ts::patSection({{0, 0x10}, {1, kPmtPid}}), pmt(), kPmtPid).nulls(2);
         },
         true},
        {"two programs",
         [] {
             return ts::Forge().program(ts::patSection({{1, kPmtPid}, {2, 0x1001}}), pmt(), kPmtPid).nulls(2);
         },
         false},
        {"an identical PMT copy", [] { return plainProgram().section(kPmtPid, pmt()); }, true},
        {"a new PMT version", [] { return plainProgram().section(kPmtPid, pmt(1)); }, false},
        {"a new PAT version", [] { return plainProgram().section(0, pat(1)); }, false},
        {"a repeated packet", [] { return plainProgram().duplicate(); }, true},
        {"a repeated counter with a changed packet", [sameCounter] { return sameCounter(false); }, false},
        {"a repeated counter with the same packet", [sameCounter] { return sameCounter(true); }, true},
        {"a skipped counter",
         [] {
             // The added packet carries the very PMT already seen, behind a pointer field of 0.
             // Only its counter, 5 where the next value was due, can make the walk fail.
             ts::Forge f = plainProgram();
             ts::PacketOptions o;
             o.cc = 5;
             o.unitStart = true;
             Bytes payload(1, 0);
             const Bytes section = pmt();
             payload.insert(payload.end(), section.begin(), section.end());
             return f.packet(kPmtPid, payload, o);
         },
         false},
        {"a CA descriptor", [] { return ts::Forge().program(pat(), pmt(0, {ts::caDescriptor()}), kPmtPid); }, false},
        {"language and registration descriptors",
         [] {
             // These two descriptor kinds are known to the walker in either loop, unlike the
             // registration "ABCD" in the next case.
             return ts::Forge().program(pat(), pmt(0, {ts::registrationDescriptor("HDMV")}, {ts::languageDescriptor()}),
                                        kPmtPid);
         },
         true},
        {"an unknown registration",
         [] { return ts::Forge().program(pat(), pmt(0, {ts::registrationDescriptor("ABCD")}), kPmtPid); }, false},
        {"the PMT before the PAT, and again after",
         [] { return ts::Forge().section(kPmtPid, pmt()).section(0, pat()).nulls().section(kPmtPid, pmt()); }, true,
         188, 4 * 188},
        {"the PMT only before the PAT", [] { return ts::Forge().section(kPmtPid, pmt()).section(0, pat()).nulls(); },
         false},
        {"a PMT over two packets",
         [] {
             // Forty entries make a section of 12 + 40 * 5 + 4 = 216 bytes, more than the 183 that
             // fit behind a pointer field, so it goes on in a second packet and ends with the
             // third packet of the stream. No entry is video, which does not make the map invalid.
             std::vector<ts::EsEntry> many;
             for (std::uint16_t k = 0; k < 40; ++k) many.push_back({0x06, static_cast<std::uint16_t>(0x200 + k), {}});
             return ts::Forge().program(pat(), ts::pmtSection(1, 0x200, many), kPmtPid).nulls();
         },
         true, 0, 3 * 188},
        {"a pointer field over stuffing", [] { return ts::Forge().section(0, pat(), 5).section(kPmtPid, pmt(), 9); },
         true},
        {"a bad CRC",
         [] {
             Bytes broken = pmt();
             // Byte 9 is the low byte of the PCR PID. The CRC is not sealed again, so it no longer
             // matches.
             broken[9] ^= 0x01;
             return ts::Forge().program(pat(), broken, kPmtPid);
         },
         false},
        {"a transport error on the PAT",
         [] {
             ts::Forge f = plainProgram();
             // The top bit of the second header byte is the transport error flag; the PAT behind
             // it is unchanged, yet the packet must not be used.
             f.packets()[0][1] |= 0x80;
             return f;
         },
         false},
        {"a scrambled PMT",
         [] {
             ts::Forge f = plainProgram();
             f.packets()[1][3] |= 0x80;
             return f;
         },
         false},
        {"a discontinuity on the PAT PID",
         [] {
             // The payload is pure stuffing, which a case further down shows to be harmless by
             // itself, so the discontinuity flag is what ends the map.
             ts::PacketOptions o;
             o.discontinuity = true;
             return plainProgram().packet(0, Bytes(184, 0xFF), o);
         },
         false},
        {"data after the tables in place",
         [] { return plainProgram().packet(0, Bytes(184, 0x12), ts::PacketOptions{}); }, false},
        {"stuffing after the tables in place",
         [] { return plainProgram().packet(0, Bytes(184, 0xFF), ts::PacketOptions{}); }, true},
        {"no PMT", [] { return ts::Forge().section(0, pat()).nulls(4); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ts::Forge forge = c.make();
        // The layout is recognised by four sync bytes at an even distance; without these packets a
        // short case could fail for its length instead of its rule.
        forge.nulls(4);  // enough packets for the geometry
        const qxresil::TsPsiMap map = walk(forge.bytes());
        EXPECT_EQ(map.pmtValid, c.valid);
        // A refused map must not leave half-read tables behind that a caller might take for real
        // ones, so the PMT PID and section are checked to be unset.
        if (!c.valid) {
            EXPECT_EQ(map.pmtPid, -1);
            EXPECT_TRUE(map.pmtSection.empty());
            continue;
        }
        EXPECT_EQ(map.pmtPid, kPmtPid);
        EXPECT_EQ(map.programNumber, 1);
        EXPECT_EQ(map.patOffset, c.patOffset);
        EXPECT_EQ(map.pmtEnd, c.pmtEnd);
        EXPECT_FALSE(map.pmtSection.empty());
    }
}

TEST(TsPsiWalk, FillsTheMapInEveryPacketLayout) {
    // Blu-ray style packets of 192 bytes have 4 bytes in front of the sync byte; packets of 204
    // bytes have 16 more behind the 188.
    for (const int size : {188, 192, 204}) {
        SCOPED_TRACE(size);
        const qxresil::TsPsiMap map = walk(plainProgram().nulls(4).bytes(size));
        ASSERT_TRUE(map.pmtValid);
        EXPECT_EQ(map.geometry.packetSize, size);
        EXPECT_EQ(map.geometry.syncOffset, size == 192 ? 4 : 0);
        // Offsets count from the start of the packet and not from its sync byte: the PAT is at 0
        // with 192-byte packets too, where its sync byte is at 4.
        EXPECT_EQ(map.patOffset, 0);
        EXPECT_EQ(map.pmtEnd, 2 * size);
        EXPECT_EQ(map.videoPids, (std::map<std::int32_t, std::uint8_t>{{kVideoPid, 0x1B}}));
        EXPECT_EQ(map.audioPids, (std::map<std::int32_t, std::uint8_t>{{kAudioPid, 0x0F}}));
        EXPECT_TRUE(map.hasVideo);
        EXPECT_EQ(map.pcrPid, kVideoPid);
        EXPECT_EQ(map.pmtVersion, 0);
        EXPECT_EQ(map.patVersion, 0);
        EXPECT_EQ(map.transportStreamId, 1);
        // The map keeps the raw sections, byte for byte with their CRC, and not only the values
        // read from them.
        EXPECT_EQ(map.patSection, pat());
        EXPECT_EQ(map.pmtSection, pmt());
    }
}

// Without earlyStop a contradiction far behind the tables discards everything;
// with it the walk ends after the first read that completed them.
TEST(TsPsiWalk, EarlyStopEndsBeforeALateContradiction) {
    ts::Forge forge = plainProgram();
    // The 1500 null packets push the PMT of version 1 beyond the first chunk; if the chunk grew
    // past them, the early stop would meet the contradiction as well.
    forge.nulls(1500).section(kPmtPid, pmt(1)).nulls(4);
    const Bytes bytes = forge.bytes();
    std::int64_t scanned = -1;
    EXPECT_FALSE(walk(bytes, false, &scanned).pmtValid);
    EXPECT_EQ(scanned, static_cast<std::int64_t>(bytes.size()));
    EXPECT_TRUE(walk(bytes, true, &scanned).pmtValid);
    // The walk stops only at the end of a chunk: the tables are complete after two packets, but
    // the whole first chunk counts as scanned.
    EXPECT_EQ(scanned, qxresil::kTsPsiChunkPackets * 188);

    const qxresil::AbortTest abort = [] { return true; };
    EXPECT_FALSE(walk(plainProgram().nulls(4).bytes(), true, nullptr, &abort).pmtValid);
    // Read as a header, these bytes give PID ((0x47 & 0x1F) << 8) | 0x47 = 0x747, never the PID 0
    // of a PAT.
    EXPECT_FALSE(walk(Bytes(188 * 8, 0x47)).pmtValid);  // sync bytes only: a PAT never completes
    EXPECT_FALSE(walk(Bytes()).pmtValid);
}

// When several layouts fit the same bytes, the first in the order 188, 192, 204 wins, whatever the
// others would give.
TEST(TsPsiWalk, GeometryFollowsTheTableOrder) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> syncs;  // (packet size, sync offset) runs laid in the buffer
        int packetSize, syncOffset;
    };
    const Case cases[] = {
        {"188 and 192 both fit", {{188, 0}, {192, 4}}, 188, 0},
        {"192 and 204 both fit", {{192, 4}, {204, 0}}, 192, 4},
        {"204 only", {{204, 0}}, 204, 0},
        {"three packets only", {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes(204 * 4, 0x00);
        // Four sync bytes for each run: 0, 188, 376 and 564 for 188; 4, 196, 388 and 580 for 192;
        // 0, 204, 408 and 612 for 204. The buffer of 816 bytes holds them all and is zero
        // elsewhere.
        for (const auto& [size, offset] : c.syncs)
            for (int k = 0; k < 4; ++k) bytes[static_cast<std::size_t>(offset + k * size)] = 0x47;
        // The case without runs gets sync bytes at 0, 188 and 376 but none at 564, one short of
        // what is needed, and the geometry stays 0.
        if (c.syncs.empty())
            for (int k = 0; k < 3; ++k) bytes[static_cast<std::size_t>(k * 188)] = 0x47;
        const qxresil::TsGeometry g =
            qxresil::tsDetectGeometry(readerOver(bytes), 0, static_cast<std::int64_t>(bytes.size()));
        EXPECT_EQ(g.packetSize, c.packetSize);
        EXPECT_EQ(g.syncOffset, c.syncOffset);
    }
}

// Known tags have their lengths checked: a language descriptor needs a multiple of 4 that is not
// 0, a stream identifier exactly 1, a registration 4 bytes with a known name. Other permitted tags
// are taken by their length alone, even 0, as long as the loop ends exactly where the last
// descriptor does. A CA descriptor (0x09) refuses the loop wherever it stands.
TEST(TsPsiDescriptors, WalkedByTagAndLengthRefusingConditionalAccess) {
    struct Case {
        const char* what;
        Bytes loop;
        bool plausible;
    };
    const Case cases[] = {
        {"empty", {}, true},
        {"language", {0x0A, 4, 'e', 'n', 'g', 0}, true},
        {"two languages", {0x0A, 8, 'e', 'n', 'g', 0, 'd', 'e', 'u', 0}, true},
        {"language of no length", {0x0A, 0}, false},
        {"language of 6 bytes", {0x0A, 6, 'e', 'n', 'g', 0, 0, 0}, false},
        {"stream identifier", {0x52, 1, 0x01}, true},
        {"stream identifier of 2 bytes", {0x52, 2, 0x01, 0x02}, false},
        {"AVC video", {0x28, 4, 0x64, 0x00, 0x28, 0x3F}, true},
        {"registration AC-3", {0x05, 4, 'A', 'C', '-', '3'}, true},
        {"registration DTS2", {0x05, 4, 'D', 'T', 'S', '2'}, true},
        {"unknown registration", {0x05, 4, 'X', 'Y', 'Z', 'W'}, false},
        {"registration of 3 bytes", {0x05, 3, 'A', 'C', '-'}, false},
        {"CA", {0x09, 4, 0x0B, 0x00, 0xE1, 0x00}, false},
        {"CA behind a language", {0x0A, 4, 'e', 'n', 'g', 0, 0x09, 4, 0x0B, 0x00, 0xE1, 0x00}, false},
        {"HDMV copy control beside the HDMV registration",
         {0x05, 4, 'H', 'D', 'M', 'V', 0x88, 4, 0x0F, 0xFF, 0xFC, 0xFC}, true},
        // A private descriptor is taken by its tag and length.
        {"HDMV copy control alone", {0x88, 4, 0x0F, 0xFF, 0xFC, 0xFC}, true},
        // What a DVB broadcast carries beside its streams.
        {"DVB AC-3", {0x6A, 1, 0x00}, true},
        {"DVB E-AC-3 with a language", {0x7A, 1, 0x00, 0x0A, 4, 'd', 'e', 'u', 0}, true},
        {"DVB AAC", {0x7C, 2, 0x58, 0x00}, true},
        {"DVB teletext", {0x56, 5, 'd', 'e', 'u', 0x09, 0x00}, true},
        {"DVB subtitling", {0x59, 8, 'd', 'e', 'u', 0x10, 0x00, 0x01, 0x00, 0x01}, true},
        {"a descriptor of no length", {0x66, 0}, true},
        {"reserved tag 0", {0x00, 1, 0x00}, false},
        {"reserved tag 1", {0x01, 0}, false},
        {"forbidden tag 0xFF", {0xFF, 0}, false},
        {"a lone tag byte", {0x52}, false},
        {"a DVB descriptor and a lone byte", {0x6A, 1, 0x00, 0x7A}, false},
        {"a length past the loop", {0x52, 1, 0x01, 0x0A, 8, 'e', 'n', 'g', 0}, false},
        {"a DVB descriptor running past the loop", {0x56, 10, 'd', 'e', 'u', 0x09, 0x00}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty vector may hand over a null pointer with length 0; a loop without descriptors
        // is plausible.
        EXPECT_EQ(qxresil::tspsi_detail::descriptorsPlausible(c.loop.data(), c.loop.size()), c.plausible);
    }
}

TEST(TsPmtStreams, ReadsEntriesOfAnySectionWhoseCrcHolds) {
    // The section holds what the strict walker would not take, a CA descriptor, and an entry on
    // the null PID 0x1FFF. The lenient reader must still list both entries, since it judges
    // structure and CRC only.
    const Bytes good = ts::pmtSection(1, 0x100, {{0x24, 0x100, {ts::caDescriptor()}}, {0x0F, 0x1FFF, {}}}, 7,
                                      {ts::languageDescriptor()});
    qxresil::TsPmtStreams out;
    ASSERT_TRUE(qxresil::tsParsePmtStreams(good.data(), good.size(), out));
    EXPECT_EQ(out.pmtVersion, 7);
    EXPECT_EQ(out.pcrPid, 0x100);
    ASSERT_EQ(out.streams.size(), 2u);
    EXPECT_EQ(out.streams[0].streamType, 0x24);
    EXPECT_EQ(out.streams[0].pid, 0x100);
    // Offsets count from the start of the section: 12 header bytes, then the 6 bytes of the
    // language descriptor, 18 in all.
    EXPECT_EQ(out.streams[0].entryOffset, 12 + 6);
    EXPECT_EQ(out.streams[1].pid, 0x1FFF);
    // The first entry takes 5 bytes and its CA descriptor 6, so the second begins at 29.
    EXPECT_EQ(out.streams[1].entryOffset, 12 + 6 + 5 + 6);
    EXPECT_EQ(out.section, good);

    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
        // Sealing again makes the CRC right after the damage, so the refusal has to come from the
        // structure and not from the checksum.
        bool reseal;
    };
    // For the entry running into the CRC, byte 33 is the low byte of the second entry's descriptor
    // length. The CRC starts at 34, so a length of 2 would claim its first two bytes as a
    // descriptor.
    const Case cases[] = {
        {"a bad CRC", [](Bytes& s) { s[12] ^= 1; }, false},
        {"another table", [](Bytes& s) { s[0] = 0x03; }, true},
        {"a section length off by one", [](Bytes& s) { s[2] += 1; }, true},
        {"an entry running into the CRC", [](Bytes& s) { s[12 + 6 + 5 + 6 + 4] = 2; }, true},
        {"too short", [](Bytes& s) { s.resize(12); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bad = good;
        c.damage(bad);
        if (c.reseal) ts::sealSection(bad);
        // The output still holds the good section from above, so only the return value is judged
        // here.
        EXPECT_FALSE(qxresil::tsParsePmtStreams(bad.data(), bad.size(), out));
    }
}

}  // namespace

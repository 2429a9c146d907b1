// AV1 Annex B files cut inside their last temporal unit: the complete OBUs of
// that unit still reach the decoder, once, as one packet; a whole file and
// hostile layouts are left alone.
#include "DemuxDriver.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "io/AnnexBTail.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

void putLeb(Bytes& out, std::uint32_t v) {
    do {
        std::uint8_t b = v & 0x7f;
        v >>= 7;
        out.push_back(b | (v ? 0x80 : 0));
    } while (v);
}

std::uint32_t getLeb(const Bytes& in, std::size_t& pos) {
    std::uint32_t v = 0;
    for (int i = 0; i < 8 && pos < in.size(); ++i) {
        const std::uint8_t b = in[pos++];
        v |= static_cast<std::uint32_t>(b & 0x7f) << (7 * i);
        if (!(b & 0x80)) break;
    }
    return v;
}

// One OBU of a low-overhead stream: its type and its Annex B form (header
// without the size field, then the payload).
struct Obu {
    int type = 0;
    Bytes annexB;
};

std::vector<std::vector<Obu>> temporalUnits(const Bytes& lowOverhead) {
    std::vector<std::vector<Obu>> units;
    std::size_t pos = 0;
    while (pos < lowOverhead.size()) {
        const std::uint8_t header = lowOverhead[pos];
        const std::size_t headerLen = (header & 0x04) ? 2 : 1;
        Obu obu;
        obu.type = (header >> 3) & 0x0f;
        obu.annexB.push_back(header & ~0x02);
        if (headerLen == 2) obu.annexB.push_back(lowOverhead[pos + 1]);
        pos += headerLen;
        const std::uint32_t size = getLeb(lowOverhead, pos);
        obu.annexB.insert(obu.annexB.end(), lowOverhead.begin() + pos, lowOverhead.begin() + pos + size);
        pos += size;
        if (obu.type == 2 || units.empty()) units.emplace_back();
        units.back().push_back(std::move(obu));
    }
    return units;
}

// Annex B: each frame (or frame header) OBU opens a new frame unit, except
// the first, which shares one with the delimiter and sequence header.
Bytes annexBUnit(const std::vector<Obu>& unit) {
    std::vector<Bytes> frames(1);
    bool frameSeen = false;
    for (const Obu& obu : unit) {
        const bool frame = obu.type == 6 || obu.type == 3;
        if (frame && frameSeen) frames.emplace_back();
        frameSeen = frameSeen || frame;
        putLeb(frames.back(), static_cast<std::uint32_t>(obu.annexB.size()));
        frames.back().insert(frames.back().end(), obu.annexB.begin(), obu.annexB.end());
    }
    Bytes body;
    for (const Bytes& f : frames) {
        putLeb(body, static_cast<std::uint32_t>(f.size()));
        body.insert(body.end(), f.begin(), f.end());
    }
    Bytes out;
    putLeb(out, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

struct Packet {
    std::int64_t pos = 0, pts = 0, dts = 0;
    Bytes data;
};

struct Read {
    std::vector<Packet> packets;
    int end = 0;
    std::vector<qx::RecoveryEvent> events;
};

Read readAllPackets(const std::string& path) {
    Read out;
    qxtest::DemuxDriver driver;
    const auto opened = driver.open(path);
    EXPECT_EQ(opened.result, 0);
    if (opened.result != 0) return out;
    EXPECT_NE(opened.formatName.find("av1"), std::string::npos);
    AVPacket* pkt = av_packet_alloc();
    int r;
    while ((r = driver.demuxer().readPacket(pkt)) == 1 && out.packets.size() < 1000) {
        out.packets.push_back({pkt->pos, pkt->pts, pkt->dts, Bytes(pkt->data, pkt->data + pkt->size)});
        av_packet_unref(pkt);
    }
    out.end = r;
    // One more read after the end: nothing comes again.
    EXPECT_NE(driver.demuxer().readPacket(pkt), 1);
    av_packet_free(&pkt);
    out.events = driver.demuxer().takeRecoveryEvents();
    return out;
}

class AnnexBTail : public ::testing::Test {
protected:
    void SetUp() override {
        const Bytes obu = brimlo::testing::readFile(brimlo::testing::fixturePath("av1.obu"));
        auto units = temporalUnits(obu);
        // The file ends with a unit of at least two OBUs after its delimiter.
        while (!units.empty() && units.back().size() < 3) units.pop_back();
        ASSERT_GE(units.size(), 4u);
        for (const auto& u : units) {
            starts_.push_back(file_.size());
            const Bytes b = annexBUnit(u);
            file_.insert(file_.end(), b.begin(), b.end());
        }
        last_ = units.back();
    }
    std::string write(const Bytes& bytes, const char* name) {
        const auto path = dir_.path() / name;
        brimlo::testing::writeFile(path, bytes);
        return path.string();
    }

    brimlo::testing::ScratchDir dir_;
    Bytes file_;
    std::vector<std::size_t> starts_;
    std::vector<Obu> last_;
};

TEST_F(AnnexBTail, WholeFileIsReadAsItIs) {
    const Read whole = readAllPackets(write(file_, "whole.obu"));
    EXPECT_EQ(whole.packets.size(), starts_.size());
    EXPECT_EQ(whole.end, 0);
    EXPECT_TRUE(whole.events.empty());
}

TEST_F(AnnexBTail, FileCutInsideTheLastUnitDeliversItsCompletePrefixOnce) {
    const Read whole = readAllPackets(write(file_, "whole.obu"));
    ASSERT_EQ(whole.packets.size(), starts_.size());
    const Packet& lastWhole = whole.packets.back();

    // Cut a few bytes into the last OBU of the last unit: every OBU before it
    // is complete.
    ASSERT_GE(last_.size(), 2u);
    const std::size_t cut = file_.size() - last_.back().annexB.size() + 3;
    Bytes cutFile(file_.begin(), file_.begin() + static_cast<std::ptrdiff_t>(cut));
    const Read read = readAllPackets(write(cutFile, "cut.obu"));

    ASSERT_EQ(read.packets.size(), starts_.size());
    EXPECT_EQ(read.end, 0);
    for (std::size_t i = 0; i + 1 < starts_.size(); ++i) EXPECT_EQ(read.packets[i].data, whole.packets[i].data) << i;
    const Packet& drained = read.packets.back();
    EXPECT_EQ(drained.pos, static_cast<std::int64_t>(starts_.back()));
    EXPECT_EQ(drained.pos, lastWhole.pos);
    EXPECT_EQ(drained.pts, lastWhole.pts);
    EXPECT_EQ(drained.dts, lastWhole.dts);
    // The whole unit's packet without its last OBU (in the low-overhead form).
    const qx::AnnexBTailPrefix prefix =
        qx::parseAnnexBTail(cutFile.data() + starts_.back(), cutFile.size() - starts_.back());
    EXPECT_EQ(prefix.obuCount, static_cast<int>(last_.size()) - 1);
    EXPECT_EQ(drained.data, prefix.obus);
    // It is the start of what the whole file gives for that unit.
    ASSERT_LE(drained.data.size(), lastWhole.data.size());
    EXPECT_TRUE(std::equal(drained.data.begin(), drained.data.end(), lastWhole.data.begin()));
    ASSERT_LT(drained.data.size(), lastWhole.data.size());
    const std::size_t lastObuBytes = last_.back().annexB.size();
    EXPECT_GE(lastWhole.data.size() - drained.data.size(), lastObuBytes);
    ASSERT_EQ(read.events.size(), 1u);
    EXPECT_NE(read.events[0].text.find("Annex-B"), std::string::npos);
}

TEST_F(AnnexBTail, CutBeforeTheLastUnitsFirstObuKeepsTheUnitBeforeIt) {
    // Cut inside the last unit's delimiter: the unit before it is whole and
    // comes out; cut exactly at a unit boundary: nothing to drain.
    const Read whole = readAllPackets(write(file_, "whole.obu"));
    ASSERT_EQ(whole.packets.size(), starts_.size());
    struct Cut {
        std::size_t at;
        std::size_t events;
    };
    for (const Cut cut : {Cut{starts_.back() + 3, 1}, Cut{starts_.back(), 0}}) {
        Bytes cutFile(file_.begin(), file_.begin() + static_cast<std::ptrdiff_t>(cut.at));
        const Read read = readAllPackets(write(cutFile, "cut.obu"));
        ASSERT_EQ(read.packets.size(), starts_.size() - 1) << cut.at;
        EXPECT_EQ(read.packets.back().data, whole.packets[starts_.size() - 2].data) << cut.at;
        EXPECT_EQ(read.packets.back().pts, whole.packets[starts_.size() - 2].pts) << cut.at;
        EXPECT_EQ(read.events.size(), cut.events) << cut.at;
    }
}

// Hand-built layouts: the prefix, or nothing on a layout the reader refuses.
TEST(AnnexBTailParser, LayoutTable) {
    // TD (type 2, empty), then an OBU of type 6 with 3 payload bytes and no size field.
    const Bytes td{0x01, 0x10};                        // obu_length 1, header
    const Bytes frame{0x04, 0x30, 0xaa, 0xbb, 0xcc};   // obu_length 4, header, payload
    auto unit = [](std::uint32_t tu, std::uint32_t fu, std::vector<Bytes> obus) {
        Bytes b;
        putLeb(b, tu);
        putLeb(b, fu);
        for (const Bytes& o : obus) b.insert(b.end(), o.begin(), o.end());
        return b;
    };
    struct Case {
        const char* name;
        Bytes bytes;
        bool truncated;
        int obus;
        bool payload;
    };
    const std::vector<Case> cases{
        {"whole unit", unit(8, 7, {td, frame}), false, 2, true},
        {"cut in second OBU", unit(13, 12, {td, frame, {0x04, 0x30, 0x01}}), true, 2, true},
        {"only a delimiter", unit(12, 11, {td, {0x04, 0x30}}), true, 1, false},
        {"frame unit past the unit", unit(12, 13, {td, frame}), false, 0, false},
        {"OBU past the frame unit", unit(20, 5, {td, frame}), false, 0, false},
        {"zero frame unit", unit(12, 0, {td}), false, 0, false},
        {"zero OBU length", unit(12, 11, {{0x00}}), false, 0, false},
        {"LEB128 past 8 bytes", Bytes{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, false, 0, false},
        {"LEB128 past 32 bits", Bytes{0xff, 0xff, 0xff, 0xff, 0x7f}, false, 0, false},
        {"forbidden bit", unit(12, 11, {{0x01, 0x90}, frame}), false, 0, false},
        {"size field disagrees", unit(12, 11, {{0x03, 0x32, 0x05, 0xaa}, frame}), false, 0, false},
        {"cut in size field", Bytes{0x80}, false, 0, false},
        {"empty", Bytes{}, false, 0, false},
    };
    for (const Case& c : cases) {
        const qx::AnnexBTailPrefix p = qx::parseAnnexBTail(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(p.truncated, c.truncated) << c.name;
        EXPECT_EQ(p.obuCount, c.obus) << c.name;
        EXPECT_EQ(p.hasPayload, c.payload) << c.name;
    }
    // The low-overhead form: the size field is added after the header.
    const Bytes cut = unit(13, 12, {td, frame, {0x04, 0x30, 0x01}});
    const qx::AnnexBTailPrefix p = qx::parseAnnexBTail(cut.data(), cut.size());
    EXPECT_EQ(p.obus, (Bytes{0x12, 0x00, 0x32, 0x03, 0xaa, 0xbb, 0xcc}));
}

}  // namespace

// The ProRes frame check over real frames of a fixture (Debian's ProRes
// encoder), damaged in memory: the frame size one bit from the packet size
// and single flipped header bits are put back, two bits are left alone, a
// slice table broken beyond one bit drops the frame, and intact frames of
// any layout the encoder makes are clean.
#include "repair/ProResFrameCheck.hpp"

#include <brimlo/testing/Fixtures.hpp>

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using brimlo::testing::fixturePath;

// The first video stream's packets of a fixture.
std::vector<Bytes> videoPackets(const std::string& fixture, std::size_t most = 8) {
    // An empty list stands for a fixture that did not open or has no video stream. The tests catch
    // it with an assertion or with at(0), which throws.
    std::vector<Bytes> out;
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, fixturePath(fixture).string().c_str(), nullptr, nullptr) < 0) return out;
    AVPacket* pkt = av_packet_alloc();
    const int stream = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    while (pkt && out.size() < most && av_read_frame(ctx, pkt) >= 0) {
        if (pkt->stream_index == stream) out.emplace_back(pkt->data, pkt->data + pkt->size);
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    return out;
}

// The frame starts with a 4-byte size and the 4 bytes "icpf", then a 16-bit big-endian header size
// that counts from byte 8. Bytes 00 94 there mean 148, so the picture starts at 156. The frame
// must be intact, as nothing is checked against its length.
std::size_t pictureAt(const Bytes& f) { return 8 + ((f[8] << 8) | f[9]); }
// The upper five bits of the picture's first byte are its header size: 0x40 >> 3 is 8, which puts
// the slice table 8 bytes after the picture's start.
std::size_t sliceTableAt(const Bytes& f) { return pictureAt(f) + (f[pictureAt(f)] >> 3); }

qx::PacketRepairRecords check(const Bytes& frame) {
    qx::PacketRepairRecords out;
    qxresil::checkProResPacket(frame.data(), frame.size(), out);
    return out;
}

// Works on its own copy of the frame. A patch carries the full new byte, not a mask, so it is
// assigned and not XORed.
Bytes applied(Bytes frame, const qx::PacketRepairRecords& records) {
    for (const auto& r : records)
        for (const auto& p : r.patches) frame[p.offset] = p.byte;
    return frame;
}

// Asks both entry points: the validator must call the frame clean, and the packet check must
// produce no record. A false alarm on sound input would fail here.
TEST(ProResFrameCheckTest, IntactFramesAreCleanAndLeftAlone) {
    const auto frames = videoPackets("prores_pcm.mov");
    ASSERT_FALSE(frames.empty());
    for (const Bytes& f : frames) {
        const auto v = qxresil::validateProResFrame(f.data(), f.size());
        EXPECT_TRUE(v.headerValid && v.clean && v.progressive && !v.alpha);
        EXPECT_EQ(v.width, 320u);
        EXPECT_EQ(v.height, 240u);
        EXPECT_TRUE(check(f).empty());
    }
}

// Each case flips one bit, expects a single record naming the field, and compares the patched
// frame with the intact one byte for byte. A patch that makes the frame plausible but different
// therefore fails.
TEST(ProResFrameCheckTest, OneFlippedBitIsPutBackAndMoreIsNot) {
    const Bytes frame = videoPackets("prores_pcm.mov", 1).at(0);
    struct Case {
        const char* name;
        std::size_t offset;
        std::uint8_t mask;
        qx::PacketRepairKind kind;
        const char* field;  // null: nothing is repaired
    };
    // Taken from the intact frame, since a flip in a header size would move the offsets computed
    // from it.
    const std::size_t pic = pictureAt(frame), table = sliceTableAt(frame);
    // The masks act on the stored bytes. Mask 0x01 on byte 2 of the big-endian frame size changes
    // it by 256. Mask 0x10 on the picture's first byte changes the header size by 2, as that size
    // is stored shifted left by three: 0x40 becomes 0x50, 10 instead of 8.
    const std::vector<Case> cases = {
        {"frame size off by 0x100", 2, 0x01, qx::PacketRepairKind::proresFrameSize, "frame_size"},
        {"frame size off by 0x101 (two bits)", 2, 0x01, qx::PacketRepairKind::proresFrameSize, nullptr},
        {"frame header size", 9, 0x04, qx::PacketRepairKind::proresHeaderField, "frame_header_size"},
        {"picture header size", pic, 0x10, qx::PacketRepairKind::proresHeaderField, "picture_header_size"},
        {"picture size", pic + 3, 0x02, qx::PacketRepairKind::proresHeaderField, "picture_size"},
        {"slice width", pic + 7, 0x10, qx::PacketRepairKind::proresHeaderField, "slice_width"},
        {"slice size", table + 3, 0x08, qx::PacketRepairKind::proresHeaderField, "slice_size"},
    };
    for (const Case& c : cases) {
        Bytes damaged = frame;
        damaged[c.offset] ^= c.mask;
        if (!c.field) damaged[3] ^= 0x01;  // a second bit of the same field
        const auto records = check(damaged);
        // With two wrong bits in the frame size the check has to stay silent, neither patching nor
        // dropping the frame.
        if (!c.field) {
            EXPECT_TRUE(records.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(records.size(), 1u) << c.name;
        EXPECT_EQ(records[0].kind, c.kind) << c.name;
        EXPECT_STREQ(records[0].field, c.field) << c.name;
        EXPECT_FALSE(records[0].drop) << c.name;
        EXPECT_EQ(applied(damaged, records), frame) << c.name;
    }
}

// Overwrites the first 16-bit entry of the slice table and leaves the headers before it alone. The
// validator must then report valid headers with a slice failure, and the check must answer with
// one drop record.
TEST(ProResFrameCheckTest, ASliceTableBrokenBeyondOneBitDropsTheFrame) {
    Bytes frame = videoPackets("prores_pcm.mov", 1).at(0);
    const std::size_t table = sliceTableAt(frame);
    frame[table] = 0x00;
    frame[table + 1] = 0x01;  // a slice of one byte
    const auto v = qxresil::validateProResFrame(frame.data(), frame.size());
    EXPECT_TRUE(v.headerValid && v.sliceFailure);
    const auto records = check(frame);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].drop);
    EXPECT_EQ(records[0].kind, qx::PacketRepairKind::proresGeometryDrop);
    EXPECT_STREQ(records[0].field, "geometry-out-of-range");
}

TEST(ProResFrameCheckTest, HostileHeadersAreRefusedWithoutReadingPastThePacket) {
    const Bytes frame = videoPackets("prores_pcm.mov", 1).at(0);
    struct Case {
        const char* name;
        std::size_t keep;  // bytes kept of the frame
        std::size_t offset;
        std::uint8_t value;
        bool headerValid;
    };
    // The two cut cases write the frame's own first byte back, so only their length changes.
    // Cutting at half keeps the headers at the front whole, which is why that case alone expects a
    // valid header while still not being clean.
    const std::vector<Case> cases = {
        {"cut inside the frame header", 30, 0, frame[0], false},
        {"no icpf", frame.size(), 4, 'x', false},
        {"alpha information 3", frame.size(), 25, 3, false},
        {"version 2", frame.size(), 11, 2, false},
        {"cut inside the slice data", frame.size() / 2, 0, frame[0], true},
    };
    for (const Case& c : cases) {
        // The copy holds just the kept bytes, so a read past the packet leaves the vector, where a
        // memory checker can see it.
        Bytes damaged(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(c.keep));
        damaged[c.offset] = c.value;
        const auto v = qxresil::validateProResFrame(damaged.data(), damaged.size());
        EXPECT_EQ(v.headerValid, c.headerValid) << c.name;
        EXPECT_FALSE(v.clean) << c.name;
        check(damaged);  // bounded, whatever it finds
    }
}

}  // namespace

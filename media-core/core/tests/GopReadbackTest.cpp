// The GOP readback's own pieces: the replay syntax check, the re-read of one
// GOP from a real file through a source view (identity matching, the order
// and syntax rules, the offset), the frames staged above the frontier and
// the undo FIFO.
#include "GopReadbackSupport.hpp"

#include "core/threads/GopReadback.hpp"
#include "platform/PixelFormat.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using qx::PacketIdentity;
using qx::ReadbackLayout;
using Bytes = std::vector<std::uint8_t>;

// NAL units with 4-byte lengths.
Bytes units(std::initializer_list<Bytes> list) {
    // Each unit goes out as a 32-bit big-endian length followed by its bytes. The three-byte slice
    // 41 9A 00 becomes 00 00 00 03 41 9A 00.
    Bytes out;
    for (const Bytes& u : list) {
        const auto n = static_cast<std::uint32_t>(u.size());
        out.insert(out.end(), {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// Runs one table of packets through passesReplaySyntax. The key and tail flags vary by row because
// the same bytes can pass or fail with them: a lone non-key slice passes until a key is required,
// and a cut tail passes only where it is allowed and no key is required.
TEST(GopReadbackReplaySyntax, AcceptsOnlyTheUnitsAReplayedPictureMayCarry) {
    const ReadbackLayout h264{4, false}, hevc{4, true};
    // In H.264 the low five bits of the first byte give the unit type: 0x65 is 5 (IDR slice), 0x41
    // is 1 (non-key slice) and 0x67 is 7 (sequence parameter set). 0xE5 is the IDR byte with the
    // top bit set, which the standard requires to be zero.
    const Bytes idr{0x65, 0x88, 0x80}, slice{0x41, 0x9A, 0x00}, sei{0x06, 0x05, 0x01}, aud{0x09, 0xF0},
        sps{0x67, 0x64, 0x00}, forbidden{0xE5, 0x88};
    // HEVC: two header bytes (type << 1, layer/temporal id).
    const Bytes hIdr{0x26, 0x01, 0xAF}, hTrail{0x02, 0x01, 0xD0}, hCra{0x2A, 0x01, 0xAF}, hVps{0x40, 0x01, 0x0C},
        hAud{0x46, 0x01, 0x50}, hLayer1{0x26, 0x09, 0xAF}, hNoTid{0x26, 0x00, 0xAF};
    // Byte 3 is the low byte of the length, so the unit now claims 64 bytes while three follow.
    // The slice header itself stays readable.
    Bytes truncated = units({slice});
    truncated[3] = 0x40;  // the length runs past the end
    struct Case {
        const char* what;
        ReadbackLayout layout;
        Bytes data;
        bool keyRequired, tailAllowed, expected;
    };
    // For HEVC the type is the first byte shifted right by one: 0x26 gives 19 (IDR), 0x2A gives 21
    // (clean random access) and 0x40 gives 32 (VPS). In the second byte the low three bits hold
    // the temporal id plus one, so 0x00 is invalid, and 0x09 means layer 1.
    const Case cases[] = {
        {"H.264 key slice", h264, units({idr}), true, false, true},
        {"H.264 delimiter, SEI and key slice", h264, units({aud, sei, idr}), true, false, true},
        {"H.264 non-key slice where a key is required", h264, units({slice}), true, false, false},
        {"H.264 non-key slice", h264, units({slice}), false, false, true},
        {"H.264 SEI alone where a key is required", h264, units({sei}), true, false, false},
        {"H.264 parameter set in band", h264, units({sps, idr}), true, false, false},
        {"H.264 forbidden bit", h264, units({forbidden}), false, true, false},
        {"a cut tail, allowed", h264, truncated, false, true, true},
        {"a cut tail, not allowed", h264, truncated, false, false, false},
        {"a cut tail where a key is required", h264, truncated, true, true, false},
        {"HEVC IDR", hevc, units({hAud, hIdr}), true, false, true},
        {"HEVC trailing picture where a key is required", hevc, units({hTrail}), true, false, false},
        {"HEVC trailing picture", hevc, units({hTrail}), false, false, true},
        {"HEVC clean random access is no key here", hevc, units({hCra}), true, false, false},
        {"HEVC parameter set in band", hevc, units({hVps, hIdr}), true, false, false},
        {"HEVC layer 1", hevc, units({hLayer1}), false, false, false},
        {"HEVC temporal id 0", hevc, units({hNoTid}), false, false, false},
        {"no layout", ReadbackLayout{}, units({idr}), true, false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qx::passesReplaySyntax(c.data.data(), c.data.size(), c.layout, c.keyRequired, c.tailAllowed),
                  c.expected)
            << c.what;
}

// The values are copied as the demuxer gave them, before any offset. Their order must follow
// PacketIdentity's members.
PacketIdentity identity(const AVPacket& p) { return {p.pos, p.pts, p.dts, p.size, p.stream_index}; }

// A ready request for one GOP together with the file it describes. The request borrows raw
// pointers into the video (codec parameters and live trigger), so the two are kept in one object
// and must live equally long.
struct Reread {
    readbacktest::FileVideo video;
    qx::GopRereadRequest q;
    // Shared with the source view, so a test can end the view's life after the request is built by
    // storing false.
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);

    // GOP `gop`'s key to `length` packets on (the trigger).
    Reread(const char* fixture, int gop, int length) {
        video = readbacktest::readFileVideo(brimlo::testing::fixturePath(fixture));
        const int key = video.keyIndex(gop);
        // Leaves the request unfilled when the GOP or the trigger packet does not exist. The tests
        // therefore assert liveTrigger before they use anything else.
        if (key < 0 || key + length >= static_cast<int>(video.packets.size())) return;
        q.view = readbacktest::viewOver(video.bytes, alive);
        // FFmpeg names a demuxer by a comma list such as "matroska,webm", so the name is searched
        // rather than compared. Anything else is taken as mov, which also covers the MP4 fixtures.
        q.format = av_find_input_format(video.formatName.find("matroska") != std::string::npos ? "matroska" : "mov");
        q.key = identity(*video.packets[key]);
        q.trigger = identity(*video.packets[key + length]);
        q.codecPar = video.par.get();
        q.timeBase = video.timeBase;
        q.layout = qx::readbackLayoutOf(*video.par);
        q.liveTrigger = video.packets[key + length].get();
    }
};

// Each row starts from a request that fits its fixture, and a change, where given, breaks a single
// condition. A refusal can then be put down to that condition.
TEST(GopReadbackReread, MatchesTheRecordedGopOnlyWhenEveryRuleHolds) {
    struct Case {
        const char* what;
        const char* fixture;
        int gop, length;
        // Runs on the finished request; null leaves it as built. Changing the width in video.par
        // reaches the request too, because codecPar points at that same object.
        std::function<void(Reread&)> change;
        bool matched;
    };
    const Case cases[] = {
        {"MP4 H.264", "h264_aac_6s.mp4", 2, 9, nullptr, true},
        {"Matroska H.264", "h264_aac_30s.mkv", 3, 14, nullptr, true},
        {"the trigger is the key itself", "h264_aac_6s.mp4", 1, 0, nullptr, true},
        {"the key's size differs", "h264_aac_6s.mp4", 2, 9, [](Reread& r) { r.q.key.size += 1; }, false},
        {"the key's position differs", "h264_aac_6s.mp4", 2, 9, [](Reread& r) { r.q.key.pos += 8; }, false},
        {"another packet at the trigger's position", "h264_aac_6s.mp4", 2, 9, [](Reread& r) { r.q.trigger.size -= 1; },
         false},
        {"the trigger lies beyond the next key", "h264_aac_6s.mp4", 2, 30, nullptr, false},
        {"other codec parameters", "h264_aac_6s.mp4", 2, 9, [](Reread& r) { r.video.par->width += 16; }, false},
        {"the view died", "h264_aac_6s.mp4", 2, 9, [](Reread& r) { r.alive->store(false); }, false},
        {"interrupted", "h264_aac_6s.mp4", 2, 9, [](Reread& r) { r.q.interrupt.cancelQuery = [] { return true; }; },
         false},
        {"parameter sets in the key packet", "carve_h264_inband.mp4", 1, 5, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each row, so one row's change cannot reach the next.
        Reread r(c.fixture, c.gop, c.length);
        ASSERT_TRUE(r.q.liveTrigger);
        ASSERT_TRUE(r.q.layout.usable());
        if (c.change) c.change(r);
        const qx::GopReread out = qx::rereadGop(r.q);
        EXPECT_EQ(out.matched, c.matched);
        if (!c.matched) {
            EXPECT_TRUE(out.packets.empty()) << "nothing is kept without a match";
            continue;
        }
        // Key and trigger are both included: length 9 gives ten packets, and length 0 gives the
        // key alone.
        ASSERT_EQ(out.packets.size(), static_cast<std::size_t>(c.length + 1));
        const int key = r.video.keyIndex(c.gop);
        for (int i = 0; i <= c.length; ++i) {
            EXPECT_EQ(out.packets[i]->pos, r.video.packets[key + i]->pos);
            EXPECT_EQ(out.packets[i]->pts, r.video.packets[key + i]->pts);
        }
        EXPECT_GT(out.bytesRead, 0);
        EXPECT_LT(out.bytesRead, static_cast<std::int64_t>(r.video.bytes->size())) << "not the whole file";
    }
}

// Separates the two sources of the result: packets read again from the file are shifted by the
// offset, while the last one comes from the caller with its own times.
TEST(GopReadbackReread, ReReadPacketsTakeTheOffsetAndTheTriggerIsTheLiveOne) {
    Reread r("h264_aac_6s.mp4", 2, 6);
    ASSERT_TRUE(r.q.liveTrigger);
    // The clone has its own timestamps, so moving them leaves the file's packet unchanged for the
    // comparisons below. The request's trigger identity also keeps the file's times, and the match
    // must still succeed.
    qx::PacketPtr live(av_packet_clone(r.q.liveTrigger));
    live->pts += 1;  // the decode thread's own times
    live->dts += 1;
    r.q.liveTrigger = live.get();
    r.q.offsetTicks = -512;
    const qx::GopReread out = qx::rereadGop(r.q);
    ASSERT_TRUE(out.matched);
    ASSERT_EQ(out.packets.size(), 7u);
    const int key = r.video.keyIndex(2);
    EXPECT_EQ(out.packets[0]->pts, r.video.packets[key]->pts - 512);
    EXPECT_EQ(out.packets[5]->dts, r.video.packets[key + 5]->dts - 512);
    // With a file time of P this expects P + 1. P - 512 would mean the offset was applied to the
    // trigger, and P that the file's packet was returned.
    EXPECT_EQ(out.packets[6]->pts, live->pts) << "the trigger as the decode thread had it";
}

// A small real buffer, needed because a frame without a picture is accepted but not kept.
platform::PixelBufferRef picture() {
    platform::PixelBufferRef buffer;
    platform::PixelBuffer::create(16, 16, platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, nullptr, &buffer);
    return buffer;
}

qx::DecodedVideoOutput frameAt(std::int64_t ptsUs) {
    qx::DecodedVideoOutput out;
    out.buffer = picture();
    out.ptsUs = ptsUs;
    return out;
}

// A true result means accepted, not necessarily kept, so the count is checked as well.
TEST(GopReadbackStaging, KeepsOnlyPicturesAboveTheFrontierWithinItsBudget) {
    qx::StagedFrames staged;
    EXPECT_TRUE(staged.stage(frameAt(100), 100)) << "at the frontier: accepted and let go";
    EXPECT_TRUE(staged.stage(qx::DecodedVideoOutput{}, 100)) << "no picture: accepted";
    EXPECT_EQ(staged.count(), 0u);
    // Fills the stage with times 101 to 116, all above the frontier of 100.
    for (int i = 1; i <= 16; ++i) ASSERT_TRUE(staged.stage(frameAt(100 + i), 100));
    EXPECT_FALSE(staged.stage(frameAt(200), 100)) << "16 staged at most";
    // A higher frontier lets the frames at or below it go first.
    EXPECT_TRUE(staged.stage(frameAt(200), 110));
    // Frontier 110 releases 101 to 110. The six frames 111 to 116 stay, and the new one at 200
    // makes seven.
    EXPECT_EQ(staged.count(), 7u);
    const std::uint64_t each = picture()->dataSize();
    EXPECT_EQ(staged.bytes(), 7 * each);
    const auto taken = staged.take();
    ASSERT_EQ(taken.size(), 7u);
    EXPECT_EQ(taken.front().ptsUs, 111);
    EXPECT_EQ(taken.back().ptsUs, 200);
    EXPECT_EQ(staged.bytes(), 0u);
}

// The times serve as serial numbers, so a lost, repeated or reordered packet shows up as a wrong
// pts.
TEST(GopReadbackUndoFifo, GivesPacketsBackOldestFirstAcrossItsWrap) {
    qx::GopUndoFifo fifo;
    const auto record = [](std::int64_t pts) {
        qx::PacketPtr pkt(av_packet_alloc());
        pkt->pts = pts;
        return qx::TaggedPacket::media(std::move(pkt), 1);
    };
    qx::TaggedPacket out;
    // Twenty in and twenty out leave the FIFO empty but moved on, so in a ring of 32 slots the
    // next fill crosses the end after twelve packets.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(fifo.push(record(i)));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(fifo.pop(out));
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(fifo.push(record(100 + i)));
    EXPECT_FALSE(fifo.push(record(999))) << "32 at most";
    // Draining gives exactly 100 to 131, which also shows that the refused packet 999 overwrote
    // nothing.
    for (int i = 0; i < 32; ++i) {
        ASSERT_TRUE(fifo.pop(out));
        EXPECT_EQ(out.pkt->pts, 100 + i);
    }
    EXPECT_FALSE(fifo.pop(out));
    EXPECT_TRUE(fifo.empty());
}

}  // namespace

// The H.264 trial decode over copies of a fixture: how it ends (a short
// stream, the budget, cancellation before and while reading, files it must
// not open), what a one-byte patch of the trial does, and one damaged frame
// among clean ones rejecting the whole trial.
#include "repair/H264TrialDecode.hpp"

#include "InBandPps.hpp"
#include "brimlo/testing/Fixtures.hpp"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace {

using qxtrial::Verdict;
using Bytes = std::vector<std::uint8_t>;
using brimlo::testing::ScratchDir;

// Video only, no B-frames, 50 packets, parameter sets in band.
constexpr const char* kClip = "carve_h264_inband.mp4";

// File position and size of one video packet, read with plain FFmpeg.
std::pair<std::int64_t, int> packetAt(const std::string& path, int index) {
    AVFormatContext* ctx = nullptr;
    std::pair<std::int64_t, int> out{-1, 0};
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return out;
    AVPacket* pkt = av_packet_alloc();
    for (int n = 0; av_read_frame(ctx, pkt) >= 0; ++n) {
        if (n == index) out = {pkt->pos, pkt->size};
        av_packet_unref(pkt);
        if (n == index) break;
    }
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    return out;
}

// The sample count of the stsz box set to `count`: the stream ends there.
void shortenStream(Bytes& file, std::uint32_t count) {
    static constexpr std::array<std::uint8_t, 4> kStsz{'s', 't', 's', 'z'};
    const auto box = std::search(file.begin(), file.end(), kStsz.begin(), kStsz.end());
    ASSERT_NE(box, file.end());
    const auto at = static_cast<std::size_t>(box - file.begin()) + 12;
    for (int k = 0; k < 4; ++k) file[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(count >> (24 - 8 * k));
}

TEST(H264TrialDecode, HowTrialsEnd) {
    ScratchDir dir;
    const std::string clean = dir.copyOf(kClip).string();
    const Bytes bytes = brimlo::testing::readFile(clean);
    const qxtest::PpsCopies pps = qxtest::findPpsCopies(bytes);
    ASSERT_EQ(pps.inBand.size(), 2u);
    const std::uint8_t flipped = bytes[static_cast<std::size_t>(pps.inBand[0].offset)] ^ pps.inBand[0].mask;

    Bytes five = bytes;
    shortenStream(five, 5);
    const std::string fivePath = (dir.path() / "five.mp4").string();
    brimlo::testing::writeFile(fivePath, five);

    // Sixteen bytes in the middle of the fourth picture's slice data.
    Bytes oneBad = bytes;
    const auto [pos, size] = packetAt(clean, 3);
    ASSERT_GT(size, 64);
    std::fill_n(oneBad.begin() + pos + size / 2, 16, std::uint8_t{0xFF});
    const std::string oneBadPath = (dir.path() / "one-bad.mp4").string();
    brimlo::testing::writeFile(oneBadPath, oneBad);

    const std::string playlist = (dir.path() / "list.m3u8").string();
    const std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n" + clean + "\n#EXT-X-ENDLIST\n";
    brimlo::testing::writeFile(playlist, Bytes(text.begin(), text.end()));
    const std::string fifo = (dir.path() / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    // How often a whole trial of the clean file asks its interrupt context:
    // a cancel arriving half way lands while packets are being read.
    int asked = 0;
    qxtrial::InterruptCtx counting{nullptr, [&asked] { return ++asked < 0; }, 0};
    qxtrial::h264TrialDecode(clean, -1, 0, qxtrial::kH264TrialBudget, counting);
    const int halfWay = asked / 2;
    ASSERT_GT(halfWay, 2);

    const qxtrial::Budget fewPackets{8, 4, 32LL << 20, 1'500'000};
    struct Case {
        const char* what;
        std::string path;
        std::int64_t patchOffset;
        std::uint8_t patchByte;
        qxtrial::Budget budget;
        std::function<bool()> cancel;  // empty: never
        Verdict verdict;
        std::int32_t streamPackets;  // -1: not checked
        std::int32_t frames;         // -1: not checked
    };
    const std::function<bool()> always = [] { return true; };
    int calls = 0;
    const std::function<bool()> halfWayOn = [&calls, halfWay] { return ++calls > halfWay; };
    const Case cases[] = {
        {"clean: eight packets, eight pictures", clean, -1, 0, qxtrial::kH264TrialBudget, {}, Verdict::evidence, 8, 8},
        {"the stream ends after five packets", fivePath, -1, 0, qxtrial::kH264TrialBudget, {}, Verdict::evidence, 5, 5},
        {"fewer than eight stream packets within the packet budget", clean, -1, 0, fewPackets, {},
         Verdict::budgetExhausted, 4, -1},
        {"the patch flips the entropy flag of the in-band copy", clean, pps.inBand[0].offset, flipped,
         qxtrial::kH264TrialBudget, {}, Verdict::rejected, 8, -1},
        {"one damaged picture among clean ones", oneBadPath, -1, 0, qxtrial::kH264TrialBudget, {}, Verdict::rejected, 8,
         -1},
        {"cancelled during the open", clean, -1, 0, qxtrial::kH264TrialBudget, always, Verdict::cancelled, 0, 0},
        {"cancelled while reading", clean, -1, 0, qxtrial::kH264TrialBudget, halfWayOn, Verdict::cancelled, -1, -1},
        {"a missing file", (dir.path() / "missing.mp4").string(), -1, 0, qxtrial::kH264TrialBudget, {},
         Verdict::openFailed, 0, 0},
        {"a playlist naming the clip", playlist, -1, 0, qxtrial::kH264TrialBudget, {}, Verdict::openFailed, 0, 0},
        {"a FIFO is never opened", fifo, -1, 0, qxtrial::kH264TrialBudget, {}, Verdict::openFailed, 0, 0},
        {"no H.264 stream", dir.copyOf("carve_hevc.mp4").string(), -1, 0, qxtrial::kH264TrialBudget, {},
         Verdict::openFailed, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        calls = 0;
        const qxtrial::InterruptCtx interrupt{nullptr, c.cancel, 0};
        const qxtrial::Stats s = qxtrial::h264TrialDecode(c.path, c.patchOffset, c.patchByte, c.budget, interrupt);
        EXPECT_STREQ(qxtrial::verdictText(s.verdict), qxtrial::verdictText(static_cast<std::uint8_t>(c.verdict)));
        if (c.streamPackets >= 0) {
            EXPECT_EQ(s.streamPackets, c.streamPackets);
        }
        if (c.frames >= 0) {
            EXPECT_EQ(s.frames, c.frames);
        }
        if (c.verdict == Verdict::evidence) {
            EXPECT_EQ(s.badFrames + s.sendErrors, 0);
        }
        if (c.verdict == Verdict::rejected) {
            EXPECT_GT(s.badFrames + s.sendErrors, 0);
        }
        EXPECT_EQ(qxtrial::trialReachedJudgement(s),
                  c.verdict == Verdict::evidence || c.verdict == Verdict::insufficient || c.verdict == Verdict::rejected);
    }
}

TEST(H264TrialDecode, FixedTrialReportsItsVerdictText) {
    ScratchDir dir;
    const std::string clean = dir.copyOf(kClip).string();
    struct Case {
        const char* what;
        std::string path;
        bool cancelled;
        bool ran;
        const char* text;
    };
    const Case cases[] = {
        {"clean", clean, false, true, "evidence"},
        {"cancelled by the caller's flag", clean, true, false, "cancelled"},
        {"missing", (dir.path() / "missing.mp4").string(), false, false, "open-failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::atomic<bool> cancel{c.cancelled};
        std::int32_t frames = -1, bad = -1, refused = -1;
        std::string text;
        EXPECT_EQ(qx::qxH264TrialDecode(c.path, -1, 0, frames, bad, refused, cancel, text), c.ran);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(frames, c.ran ? 8 : 0);
        EXPECT_EQ(bad, 0);
        EXPECT_EQ(refused, 0);
    }
}

TEST(H264TrialDecode, PatchTouchesOnlyThePacketThatCoversIt) {
    struct Case {
        std::int64_t offset;
        std::int64_t pos;
        int replaced;  // index of the replaced byte, -1 none
    };
    const Case cases[] = {
        {100, 100, 0},   // at the packet's start: its first byte
        {109, 100, 9},   // its last byte
        {110, 100, -1},  // at its end: the next packet's first byte, not this one's
        {99, 100, -1},   {-1, 100, -1}, {100, -1, -1},  // no patch, or no position
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        AVPacket* pkt = av_packet_alloc();
        ASSERT_EQ(av_new_packet(pkt, 10), 0);
        std::fill_n(pkt->data, 10, std::uint8_t{0});
        pkt->pos = c.pos;
        EXPECT_EQ(qxtrial::patchPacketByte(pkt, c.offset, 0xAB), c.replaced >= 0);
        for (int k = 0; k < 10; ++k) EXPECT_EQ(pkt->data[k], k == c.replaced ? 0xAB : 0) << k;
        av_packet_free(&pkt);
    }
}

}  // namespace

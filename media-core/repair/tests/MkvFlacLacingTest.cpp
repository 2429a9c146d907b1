// The Matroska FLAC lacing repair: the frame checks of one block under each
// lacing, the planner over small files of synthetic FLAC frames with one bit
// of the lacing information flipped, and the demuxer running it at open and
// after an audio decode error over Matroska files made of the fixture FLAC
// file's frames, decoded with FFmpeg's FLAC decoder as the player does.
#include "repair/MkvFlacLacing.hpp"

#include "MkvFlacFile.hpp"
#include "PlainDecode.hpp"
#include "demux/tests/DemuxDriver.hpp"
#include "io/MkvParsers.hpp"
#include "repair/ContainerRepairs.hpp"

#include "brimlo/testing/Fixtures.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

using qxtest::Bytes;
using qxtest::FlacBlock;
using qxtest::Lacing;
using qxtest::syntheticFlacFrame;

constexpr int kBlock = 16;

qx::PositionalReader memoryReader(const Bytes& bytes) {
    return [&bytes](std::int64_t offset, std::uint8_t* buffer, std::uint64_t length) -> std::int64_t {
        if (offset < 0) return -1;
        if (static_cast<std::uint64_t>(offset) >= bytes.size()) return 0;
        const std::uint64_t n = std::min<std::uint64_t>(length, bytes.size() - static_cast<std::uint64_t>(offset));
        std::memcpy(buffer, bytes.data() + offset, n);
        return static_cast<std::int64_t>(n);
    };
}

// Frames numbered from `first`, fixed or variable blocking.
std::vector<Bytes> frames(std::uint64_t first, int count, bool variable = false, std::vector<int> sizes = {}) {
    std::vector<Bytes> out;
    std::uint64_t number = variable ? first * kBlock : first;
    for (int i = 0; i < count; ++i) {
        const int size = i < static_cast<int>(sizes.size()) ? sizes[static_cast<std::size_t>(i)] : kBlock;
        out.push_back(syntheticFlacFrame(number, variable, size, static_cast<std::uint8_t>(first + i)));
        number += variable ? static_cast<std::uint64_t>(size) : 1;
    }
    return out;
}

// A payload of one block: track 1, timestamp 0, the flags and the table.
struct Payload {
    Bytes bytes;
    std::size_t flagsIndex = 3;
};

Payload payloadOf(const FlacBlock& block) {
    const qxtest::MkvFlacFile file = qxtest::writeMkvFlac(qxtest::syntheticStreamInfo(kBlock), {block}, 1, kBlock, 48000);
    const auto from = static_cast<std::size_t>(file.payloads[0]);
    return Payload{Bytes(file.bytes.begin() + static_cast<std::ptrdiff_t>(from), file.bytes.end()), 3};
}

TEST(FlacLacingMatch, FramesCheckUnderEveryLacing) {
    const auto concatenated = [](const std::vector<Bytes>& fs) {
        Bytes out;
        for (const Bytes& f : fs) out.insert(out.end(), f.begin(), f.end());
        return out;
    };
    struct Case {
        const char* name;
        FlacBlock block;
        bool valid;
    };
    // Three frames split as two: the second holds the third, whose CRC-16
    // closes as well (a zero CRC stays zero over a whole frame).
    FlacBlock merged{Lacing::Xiph, {syntheticFlacFrame(0, false, kBlock, 1)}};
    std::vector<Bytes> tail = frames(1, 2);
    merged.frames.push_back(concatenated(tail));
    const Case cases[] = {
        {"no lacing", {Lacing::None, frames(0, 1)}, true},
        {"Xiph", {Lacing::Xiph, frames(0, 4)}, true},
        {"fixed-size", {Lacing::Fixed, frames(0, 4)}, true},
        {"EBML", {Lacing::Ebml, frames(0, 4)}, true},
        {"variable block size numbers samples", {Lacing::Xiph, frames(5, 3, true)}, true},
        {"shorter last frame", {Lacing::Xiph, frames(0, 3, false, {kBlock, kBlock, 8})}, true},
        {"shorter middle frame", {Lacing::Xiph, frames(0, 3, false, {kBlock, 8, kBlock})}, false},
        {"longer frame after the first", {Lacing::Xiph, frames(0, 3, false, {8, kBlock, kBlock})}, false},
        {"numbers that skip", {Lacing::Xiph, {frames(0, 1)[0], frames(2, 1)[0]}}, false},
        {"a frame holding the next", merged, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Payload p = payloadOf(c.block);
        qxresil::FlacStreamState out;
        EXPECT_EQ(qxresil::flacLacingMatchesFrames(p.bytes.data(), p.bytes.size(), p.flagsIndex, p.bytes[p.flagsIndex],
                                                   nullptr, out),
                  c.valid);
    }
    // With the state of the frame before: the numbers must run on from it.
    const Payload p = payloadOf({Lacing::Xiph, frames(4, 2)});
    qxresil::FlacStreamState state;
    state.blockSize = kBlock;
    state.sampleRate = 48000;
    state.channels = 1;
    state.bitsPerSample = 8;
    qxresil::FlacStreamState out;
    for (std::int64_t previous : {3, 2}) {
        state.number = previous;
        EXPECT_EQ(qxresil::flacLacingMatchesFrames(p.bytes.data(), p.bytes.size(), 3, p.bytes[3], &state, out),
                  previous == 3);
    }
    EXPECT_EQ(out.number, 5);
    // A budget too small for the frames fails the match.
    std::int64_t budget = 10;
    EXPECT_FALSE(qxresil::flacLacingMatchesFrames(p.bytes.data(), p.bytes.size(), 3, p.bytes[3], nullptr, out, &budget));
}

// One damaged bit of a file of six blocks of four synthetic frames.
struct PlanCase {
    const char* name;
    Lacing lacing;
    int block;              // the damaged block
    std::int64_t at;        // offset from its flags byte, or from its first frame when fromFrames
    bool fromFrames;
    std::uint8_t mask;
    bool patched;           // a patch restores the byte
    int undecided;
    int framesInBlock = 4;
};

TEST(MkvFlacLacingPlan, OneFlippedBitOfTheLacingIsRestoredOnlyWhenUnique) {
    const PlanCase cases[] = {
        {"Xiph: second size", Lacing::Xiph, 1, 3, false, 0x04, true, 0},
        {"Xiph: first size of the first block", Lacing::Xiph, 0, 2, false, 0x10, true, 0},
        {"Xiph turned EBML by the flags", Lacing::Xiph, 2, 0, false, 0x04, true, 0},
        {"Xiph turned unlaced by the flags", Lacing::Xiph, 2, 0, false, 0x02, true, 0},
        {"EBML: first size", Lacing::Ebml, 3, 2, false, 0x01, true, 0},
        {"EBML: a size difference", Lacing::Ebml, 3, 4, false, 0x02, true, 0},
        {"fixed-size: the count", Lacing::Fixed, 4, 1, false, 0x02, true, 0},
        {"fixed-size turned EBML by the flags", Lacing::Fixed, 5, 0, false, 0x02, true, 0},
        // Xiph size 26 (0x1A) damaged to 0x9A: restoring it works, and so does
        // reading the same table as EBML lacing (0x9A is the vint 26).
        {"two flips that both work", Lacing::Xiph, 1, 2, false, 0x80, false, 1, 2},
        {"a frame's CRC-16 damaged", Lacing::Xiph, 1, 3 * 26 + 12, true, 0x01, false, 1},
        {"a frame header's CRC-8 damaged", Lacing::Xiph, 1, 3 * 26 + 6, true, 0x01, false, 1},
        {"no damage", Lacing::Xiph, 0, -1, false, 0, false, 0},
    };
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<FlacBlock> blocks;
        for (int b = 0; b < 6; ++b)
            blocks.push_back({c.lacing, frames(static_cast<std::uint64_t>(b * c.framesInBlock), c.framesInBlock)});
        const qxtest::MkvFlacFile file = qxtest::writeMkvFlac(qxtest::syntheticStreamInfo(kBlock), blocks, 2, kBlock, 48000);
        Bytes damaged = file.bytes;
        std::int64_t at = -1;
        std::uint8_t original = 0;
        if (c.at >= 0) {
            at = (c.fromFrames ? file.frames : file.flags)[static_cast<std::size_t>(c.block)] + c.at;
            original = damaged[static_cast<std::size_t>(at)];
            damaged[static_cast<std::size_t>(at)] ^= c.mask;
        }
        qxresil::FlacLacingStats stats;
        const qxresil::RecoveryPlan plan = qxresil::planMkvFlacLacing(memoryReader(damaged), static_cast<std::int64_t>(damaged.size()),
                                                                      file.firstCluster, qxresil::kMkvFlacOpenSpan, {1},
                                                                      qxresil::kMkvFlacOpenBlocks, nullptr, stats);
        EXPECT_EQ(stats.checkedBlocks, 6);
        EXPECT_EQ(stats.undecidedBlocks, c.undecided);
        EXPECT_EQ(stats.passedBlocks, 6 - c.undecided - (c.patched ? 1 : 0));
        EXPECT_EQ(stats.resumePosition, static_cast<std::int64_t>(damaged.size()));
        if (!c.patched) {
            EXPECT_TRUE(plan.empty());
            continue;
        }
        ASSERT_EQ(plan.patches.size(), 1u);
        EXPECT_EQ(plan.kind, "mkv-flac-lacing");
        EXPECT_EQ(plan.patches[0].offset, at);
        EXPECT_EQ(plan.patches[0].bytes, Bytes{original});
        EXPECT_EQ(plan.firstOffset, at);
        EXPECT_EQ(plan.lastOffset, at + 1);
        EXPECT_NE(plan.evidence.find("唯一单比特候选改回 1 块（核对 6 块、0 块无法裁决）"), std::string::npos) << plan.evidence;
    }
}

TEST(MkvFlacLacingPlan, WalkStopsAtItsLimitsAndOtherTracks) {
    std::vector<FlacBlock> blocks;
    for (int b = 0; b < 6; ++b) blocks.push_back({Lacing::Xiph, frames(static_cast<std::uint64_t>(b * 4), 4)});
    const qxtest::MkvFlacFile file = qxtest::writeMkvFlac(qxtest::syntheticStreamInfo(kBlock), blocks, 2, kBlock, 48000);
    Bytes damaged = file.bytes;
    damaged[static_cast<std::size_t>(file.flags[5] + 3)] ^= 0x04;  // the last block
    const auto size = static_cast<std::int64_t>(damaged.size());
    struct Case {
        const char* name;
        std::int64_t start;
        std::int64_t span;
        std::vector<std::int32_t> tracks;
        int limit;
        bool abort;
        int checked;
        std::size_t patches;
    };
    const Case cases[] = {
        {"whole file", file.firstCluster, qxresil::kMkvFlacReadSpan, {1}, 512, false, 6, 1},
        {"block limit", file.firstCluster, qxresil::kMkvFlacReadSpan, {1}, 3, false, 3, 0},
        {"span ends before the last cluster", file.firstCluster, file.clusters[2] + 8 - file.firstCluster, {1}, 512, false, 4, 0},
        {"another track", file.firstCluster, qxresil::kMkvFlacReadSpan, {2}, 512, false, 0, 0},
        {"no track", file.firstCluster, qxresil::kMkvFlacReadSpan, {}, 512, false, 0, 0},
        {"negative start", -1, qxresil::kMkvFlacReadSpan, {1}, 512, false, 0, 0},
        {"not at a cluster", file.firstCluster + 1, qxresil::kMkvFlacReadSpan, {1}, 512, false, 0, 0},
        {"aborted", file.firstCluster, qxresil::kMkvFlacReadSpan, {1}, 512, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qxresil::AbortTest abort = [&c] { return c.abort; };
        qxresil::FlacLacingStats stats;
        const qxresil::RecoveryPlan plan =
            qxresil::planMkvFlacLacing(memoryReader(damaged), size, c.start, c.span, c.tracks, c.limit, &abort, stats);
        EXPECT_EQ(stats.checkedBlocks, c.checked);
        EXPECT_EQ(plan.patches.size(), c.patches);
    }
}

TEST(MkvFlacLacingPlan, TrialsAreBoundedOnLargeBlocksAndByTheirBudget) {
    // Frames of 65536 samples (about 64 KiB): a block of 15 is tried, one of
    // 17 lies above the trial limit and is judged as it stands only.
    for (const int count : {15, 17}) {
        SCOPED_TRACE(count);
        Payload p = payloadOf({Lacing::Xiph, frames(0, count, false, std::vector<int>(static_cast<std::size_t>(count), 65536))});
        ASSERT_EQ(p.bytes.size() > qxresil::kFlacLacingTrialMaxPayload, count == 17);
        const std::uint8_t original = p.bytes[20];
        p.bytes[20] ^= 0x01;  // a 255 of the first size
        qxresil::FlacLacingFix fix;
        bool valid = true;
        qxresil::FlacStreamState out;
        EXPECT_EQ(qxresil::fixFlacLacingBit(p.bytes.data(), p.bytes.size(), 3, nullptr, fix, valid, out), count == 15);
        EXPECT_FALSE(valid);
        if (count == 15) {
            EXPECT_EQ(fix.offset, 20u);
            EXPECT_EQ(fix.byte, original);
        }
    }
    // The budget spent: no fix, however unique.
    Payload q = payloadOf({Lacing::Xiph, frames(0, 4)});
    const Bytes before = q.bytes;
    q.bytes[5] ^= 0x04;
    qxresil::FlacLacingFix fix;
    bool valid = true;
    qxresil::FlacStreamState out;
    qxresil::FlacTrialBounds spent{qxresil::kFlacLacingTrialMaxPayload, 0};
    EXPECT_FALSE(qxresil::fixFlacLacingBit(q.bytes.data(), q.bytes.size(), 3, nullptr, fix, valid, out, &spent));
    qxresil::FlacTrialBounds bounds;
    ASSERT_TRUE(qxresil::fixFlacLacingBit(q.bytes.data(), q.bytes.size(), 3, nullptr, fix, valid, out, &bounds));
    EXPECT_EQ(fix.offset, 5u);
    EXPECT_EQ(fix.byte, before[5]);
    EXPECT_EQ(q.bytes[5], before[5] ^ 0x04);  // the payload is left as it was given
}

TEST(MkvFlacLacingPlan, AXiphTableIsTriedAsFarAsItReaches) {
    // Four frames of 8,000 samples (about 8 KiB): each Xiph size takes 32
    // bytes, the table 97. A bit of the last size's last byte, far past the
    // 64 bytes after the flags that were all that was tried, is found.
    Payload p = payloadOf({Lacing::Xiph, frames(0, 4, false, {8000, 8000, 8000, 8000})});
    std::size_t last = 3 + 1;
    for (int size = 0; size < 3; ++size, ++last)
        while (p.bytes[last] == 0xFF) ++last;
    --last;
    ASSERT_GT(last, 3u + 64u);
    const Bytes before = p.bytes;
    for (const std::uint8_t mask : {0x01, 0x08}) {
        SCOPED_TRACE(static_cast<int>(mask));
        p.bytes[last] ^= mask;
        qxresil::FlacLacingFix fix;
        bool valid = true;
        qxresil::FlacStreamState out;
        qxresil::FlacTrialBounds bounds;
        ASSERT_TRUE(qxresil::fixFlacLacingBit(p.bytes.data(), p.bytes.size(), 3, nullptr, fix, valid, out, &bounds));
        EXPECT_EQ(fix.offset, last);
        EXPECT_EQ(fix.byte, before[last]);
        EXPECT_LT(bounds.tableBudget, qxresil::kFlacLacingTrialTableBudget);
        p.bytes = before;
    }
    // The table bytes the trials read are paid for: none left, no fix.
    p.bytes[last] ^= 0x01;
    qxresil::FlacLacingFix fix;
    bool valid = true;
    qxresil::FlacStreamState out;
    qxresil::FlacTrialBounds spent;
    spent.tableBudget = 0;
    EXPECT_FALSE(qxresil::fixFlacLacingBit(p.bytes.data(), p.bytes.size(), 3, nullptr, fix, valid, out, &spent));
}

// ---- the demuxer over files of the fixture's frames ------------------------------------

class MkvFlacLacingRepair : public ::testing::Test {
protected:
    void SetUp() override { qxresil::installContainerRepairs(); }
};

struct AudioPlay {
    std::int64_t samples = 0;
    int errors = 0;             // packets or frames the FLAC decoder refused
    int errorsAfterRepair = 0;  // ... after a recovery event
    std::vector<std::string> events;
};

// Reads the demuxer to its end, decoding the FLAC packets as the player's
// audio thread does, which hands each failing packet's position to the demuxer.
AudioPlay playAudio(qx::Demuxer& demuxer) {
    AudioPlay out;
    AVFormatContext* ctx = demuxer.formatContext();
    const int audio = demuxer.audioIndex();
    if (!ctx || audio < 0) return out;
    const AVCodec* codec = avcodec_find_decoder(ctx->streams[audio]->codecpar->codec_id);
    AVCodecContext* decoder = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(decoder, ctx->streams[audio]->codecpar);
    avcodec_open2(decoder, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    bool repaired = false;
    auto failed = [&](std::int64_t pos) {
        ++out.errors;
        if (repaired) ++out.errorsAfterRepair;
        if (pos >= 0) demuxer.notePendingFlacLacingPos(pos);
    };
    for (int errors = 0, n = 0; n < 100000; ++n) {
        const int r = demuxer.readPacket(pkt);
        for (const qx::RecoveryEvent& e : demuxer.takeRecoveryEvents()) {
            out.events.push_back(e.text);
            repaired = true;
        }
        if (r != 1) {
            if (r == 0 || ++errors > 64) break;
            continue;
        }
        if (pkt->stream_index == audio && !demuxer.lastPacketDiscarded()) {
            const std::int64_t pos = pkt->pos;
            if (avcodec_send_packet(decoder, pkt) < 0) failed(pos);
            for (int got; (got = avcodec_receive_frame(decoder, frame)) != AVERROR(EAGAIN) && got != AVERROR_EOF;) {
                if (got < 0) {
                    failed(pos);
                    break;
                }
                if (frame->decode_error_flags) failed(pos);
                out.samples += frame->nb_samples;
                av_frame_unref(frame);
            }
        }
        av_packet_unref(pkt);
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&decoder);
    return out;
}

struct Damage {
    int block;
    std::int64_t at;  // from the block's flags byte; -1: the last byte of the first Xiph size
    std::uint8_t mask;
};

TEST_F(MkvFlacLacingRepair, DamagedLacingPlaysWithoutDecodeErrors) {
    const qxtest::FlacFrames flac = qxtest::fixtureFlacFrames();
    ASSERT_EQ(flac.frames.size(), 21u);
    // The first size's last byte of a Xiph table (frames are about 12 KB: 47
    // bytes of 255 and a remainder), well within the bytes tried.
    constexpr std::int64_t xiphRemainder = -1;
    struct Case {
        const char* name;
        std::vector<int> framesPerBlock;  // Xiph lacing where more than one
        std::vector<Damage> damage;
        bool atOpen;
        int readRepairs;
        bool errorsFirst;  // the read-time repair follows a decode error
    };
    const std::vector<int> laced = {4, 4, 4, 4, 4, 1};
    // 17 blocks of one frame fill the open-time check's 16 blocks.
    std::vector<int> late(17, 1);
    late.push_back(2);
    late.push_back(2);
    const Case cases[] = {
        {"a Xiph size at open", laced, {{1, xiphRemainder, 0x10}}, true, 0, false},
        {"Xiph turned EBML at open", laced, {{2, 0, 0x04}}, true, 0, false},
        {"two blocks while reading", late, {{17, xiphRemainder, 0x08}, {18, xiphRemainder, 0x20}}, false, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<FlacBlock> blocks;
        std::size_t next = 0;
        for (int n : c.framesPerBlock) {
            FlacBlock block{n > 1 ? Lacing::Xiph : Lacing::None, {}};
            for (int i = 0; i < n; ++i) block.frames.push_back(flac.frames[next++]);
            blocks.push_back(block);
        }
        ASSERT_EQ(next, flac.frames.size());
        const qxtest::MkvFlacFile file = qxtest::writeMkvFlac(flac.streamInfo, blocks, 4, 4608, 48000);
        Bytes damaged = file.bytes;
        for (const Damage& d : c.damage) {
            const auto b = static_cast<std::size_t>(d.block);
            const std::int64_t at = d.at >= 0 ? d.at : 2 + static_cast<std::int64_t>(blocks[b].frames[0].size() / 255);
            ASSERT_LT(at, static_cast<std::int64_t>(qxresil::kFlacLacingTrialBytes));
            damaged[static_cast<std::size_t>(file.flags[b] + at)] ^= d.mask;
        }
        brimlo::testing::ScratchDir dir;
        const auto path = dir.path() / "damaged.mkv";
        brimlo::testing::writeFile(path, damaged);

        const qxtest::PlainDecodeResult plain = qxtest::decodePlain(memoryReader(damaged), static_cast<std::int64_t>(damaged.size()));
        const qxtest::PlainDecodeResult intact = qxtest::decodePlain(memoryReader(file.bytes), static_cast<std::int64_t>(file.bytes.size()));
        EXPECT_EQ(intact.decodeErrors, 0);
        EXPECT_EQ(intact.frames, 21);

        qxtest::DemuxDriver driver;
        const qxtest::OpenOutcome opened = driver.open(path.string(), false);
        ASSERT_EQ(opened.result, 0);
        const AudioPlay played = playAudio(driver.demuxer());
        const qxresil::MkvFlacRepairState& state = driver.demuxer().readRecoveryForTesting().mkv.flacLacing;
        std::cout << "[mkv-flac] " << c.name << ": plain FFmpeg " << plain.frames << " frames, " << plain.decodeErrors
                  << " decode errors; the demuxer " << played.samples << " samples, " << played.errors
                  << " decode errors, repairs " << state.repairCount << "\n";
        // The damage is real: plain FFmpeg refuses frames or loses them.
        EXPECT_TRUE(plain.decodeErrors > 0 || plain.frames < intact.frames);
        EXPECT_EQ(driver.demuxer().openRecoveryKind(), c.atOpen ? "mkv-flac-lacing" : "");
        EXPECT_EQ(state.repairCount, (c.atOpen ? 1 : 0) + c.readRepairs);
        EXPECT_EQ(static_cast<int>(std::count_if(played.events.begin(), played.events.end(), [](const std::string& e) {
                      return e.rfind("Matroska FLAC 块的 lacing 表与帧链矛盾，候选恢复 mkv-flac-lacing：", 0) == 0;
                  })),
                  c.readRepairs);
        EXPECT_EQ(played.errorsAfterRepair, 0);
        EXPECT_EQ(played.errors > 0, c.errorsFirst);
        if (c.atOpen) {
            EXPECT_EQ(played.samples, 96000);
        }
        EXPECT_EQ(brimlo::testing::readFile(path), damaged);
    }
}

TEST_F(MkvFlacLacingRepair, EachRangeIsCheckedOnceAfterDecodeErrors) {
    const qxtest::FlacFrames flac = qxtest::fixtureFlacFrames();
    ASSERT_EQ(flac.frames.size(), 21u);
    std::vector<FlacBlock> blocks;
    for (const Bytes& f : flac.frames) blocks.push_back({Lacing::None, {f}});
    const qxtest::MkvFlacFile file = qxtest::writeMkvFlac(flac.streamInfo, blocks, 4, 4608, 48000);
    brimlo::testing::ScratchDir dir;
    const auto path = dir.path() / "clean.mkv";
    brimlo::testing::writeFile(path, file.bytes);
    qxtest::DemuxDriver driver;
    ASSERT_EQ(driver.open(path.string(), false).result, 0);
    qx::Demuxer& demuxer = driver.demuxer();
    EXPECT_TRUE(static_cast<qx::RecoveryHost&>(demuxer).loadMkvFlacTracks());
    EXPECT_EQ(demuxer.readRecoveryForTesting().mkv.flacLacing.trackNumbers, std::vector<std::int32_t>{1});
    EXPECT_EQ(demuxer.readRecoveryForTesting().mkv.flacLacing.firstClusterOffset, file.firstCluster);
    // Two errors in the same 8 MiB: the second finds the range checked.
    EXPECT_FALSE(qxresil::attemptMkvFlacLacingRecovery(demuxer, file.payloads[10]));
    EXPECT_FALSE(qxresil::attemptMkvFlacLacingRecovery(demuxer, file.payloads[20]));
    EXPECT_FALSE(qxresil::attemptMkvFlacLacingRecovery(demuxer, -1));
    ASSERT_EQ(demuxer.readRecoveryForTesting().mkv.flacLacing.checkedRanges.size(), 1u);
    EXPECT_EQ(demuxer.readRecoveryForTesting().mkv.flacLacing.checkedRanges[0].second -
                  demuxer.readRecoveryForTesting().mkv.flacLacing.checkedRanges[0].first,
              qxresil::kMkvFlacReadSpan);

    // A file without FLAC tracks has nothing to check.
    qxtest::DemuxDriver other;
    ASSERT_EQ(other.open(brimlo::testing::fixturePath("h264_aac_30s.mkv").string(), false).result, 0);
    EXPECT_FALSE(static_cast<qx::RecoveryHost&>(other.demuxer()).loadMkvFlacTracks());
    EXPECT_FALSE(qxresil::attemptMkvFlacLacingRecovery(other.demuxer(), 100000));
    EXPECT_TRUE(other.demuxer().readRecoveryForTesting().mkv.flacLacing.checkedRanges.empty());
}

// ---- fixed-size laced AC-3 ---------------------------------------------------------------

// The AC-3 fixture's syncframes (2 s at 192 kb/s and 48 kHz: 768 bytes
// each), `times` over.
std::vector<Bytes> ac3Frames(int times = 1) {
    const Bytes raw = brimlo::testing::readFile(brimlo::testing::fixturePath("ac3.ac3"));
    std::vector<Bytes> once;
    for (std::size_t at = 0; at + 768 <= raw.size(); at += 768) {
        if (raw[at] != 0x0B || raw[at + 1] != 0x77) break;
        once.emplace_back(raw.begin() + static_cast<std::ptrdiff_t>(at), raw.begin() + static_cast<std::ptrdiff_t>(at + 768));
    }
    std::vector<Bytes> out;
    for (int i = 0; i < times; ++i) out.insert(out.end(), once.begin(), once.end());
    return out;
}

// Blocks of four frames behind fixed-size lacing, as other muxers than
// FFmpeg's write AC-3; whole blocks only.
qxtest::MkvFlacFile ac3LacedFile(const std::vector<Bytes>& frames) {
    std::vector<FlacBlock> blocks;
    for (std::size_t i = 0; i + 4 <= frames.size(); i += 4)
        blocks.push_back({Lacing::Fixed, std::vector<Bytes>(frames.begin() + static_cast<std::ptrdiff_t>(i),
                                                            frames.begin() + static_cast<std::ptrdiff_t>(i + 4))});
    return qxtest::writeMkvFlac({}, blocks, 5, 1536, 48000, "A_AC3");
}

TEST(MkvAc3Lacing, EveryBitOfAFixedLaceCountIsRestored) {
    const std::vector<Bytes> frames = ac3Frames();
    ASSERT_GE(frames.size(), 40u);
    const qxtest::MkvFlacFile file = ac3LacedFile(frames);
    const auto size = static_cast<std::int64_t>(file.bytes.size());
    qxresil::FlacLacingStats stats;
    EXPECT_TRUE(qxresil::planMkvFlacLacing(memoryReader(file.bytes), size, file.firstCluster, qxresil::kMkvFlacReadSpan,
                                           {}, qxresil::kMkvFlacReadBlocks, nullptr, stats, {}, {1})
                    .empty());
    EXPECT_EQ(stats.checkedBlocks, static_cast<int>(file.flags.size()));
    EXPECT_EQ(stats.passedBlocks, stats.checkedBlocks);
    // Three frames of 1,024 bytes, two of 1,536, eight of 384, ...: most
    // counts divide the 3,072 bytes, and only the stored one splits them
    // into one whole syncframe per lace.
    for (int bit = 0; bit < 8; ++bit) {
        SCOPED_TRACE(bit);
        Bytes damaged = file.bytes;
        const auto at = static_cast<std::size_t>(file.flags[6] + 1);
        ASSERT_EQ(damaged[at], 3);
        damaged[at] ^= static_cast<std::uint8_t>(1u << bit);
        const qxresil::RecoveryPlan plan =
            qxresil::planMkvFlacLacing(memoryReader(damaged), size, file.firstCluster, qxresil::kMkvFlacReadSpan, {},
                                       qxresil::kMkvFlacReadBlocks, nullptr, stats, {}, {1});
        ASSERT_EQ(plan.patches.size(), 1u);
        EXPECT_EQ(plan.patches[0].offset, static_cast<std::int64_t>(at));
        EXPECT_EQ(plan.patches[0].bytes, Bytes{3});
        EXPECT_EQ(stats.undecidedBlocks, 0);
        // A FLAC track's list does not take the AC-3 track's blocks.
        EXPECT_TRUE(qxresil::planMkvFlacLacing(memoryReader(damaged), size, file.firstCluster, qxresil::kMkvFlacReadSpan,
                                               {1}, qxresil::kMkvFlacReadBlocks, nullptr, stats)
                        .empty());
    }
}

// The player's reading of such a file: the lace count of a block damaged one
// bit, found at open (the sixth block) or after the decode error its packets
// cause (a block past the open-time check's 16), is restored, and the sound
// is the intact file's, every packet of it.
TEST_F(MkvFlacLacingRepair, FixedLacedAc3WithADamagedLaceCountPlaysWhole) {
    const std::vector<Bytes> frames = ac3Frames(3);
    ASSERT_GE(frames.size(), 100u);
    const qxtest::MkvFlacFile file = ac3LacedFile(frames);
    brimlo::testing::ScratchDir dir;
    const auto intactPath = dir.path() / "intact.mkv";
    brimlo::testing::writeFile(intactPath, file.bytes);
    qxtest::DemuxDriver intactDriver;
    ASSERT_EQ(intactDriver.open(intactPath.string()).result, 0);
    const AudioPlay intact = playAudio(intactDriver.demuxer());
    EXPECT_EQ(intact.errors, 0);
    EXPECT_EQ(intact.samples, static_cast<std::int64_t>(file.flags.size()) * 4 * 1536);
    struct Case {
        int block;
        std::uint8_t mask;
    };
    for (const Case c : {Case{5, 0x01}, Case{5, 0x04}, Case{20, 0x04}}) {
        SCOPED_TRACE(std::to_string(c.block) + "/" + std::to_string(c.mask));
        Bytes damaged = file.bytes;
        damaged[static_cast<std::size_t>(file.flags[static_cast<std::size_t>(c.block)] + 1)] ^= c.mask;
        const auto path = dir.path() / ("damaged-" + std::to_string(c.block) + "-" + std::to_string(c.mask) + ".mkv");
        brimlo::testing::writeFile(path, damaged);
        qxtest::DemuxDriver driver;
        const qxtest::OpenOutcome opened = driver.open(path.string());
        ASSERT_EQ(opened.result, 0);
        const AudioPlay got = playAudio(driver.demuxer());
        EXPECT_EQ(got.samples, intact.samples);
        EXPECT_EQ(got.errorsAfterRepair, 0);
        const bool atOpen = driver.demuxer().openRecoveryKind().find("mkv-flac-lacing") != std::string::npos;
        EXPECT_EQ(atOpen, c.block < qxresil::kMkvFlacOpenBlocks);
        EXPECT_EQ(got.events.size(), atOpen ? 0u : 1u);
    }
}

}  // namespace

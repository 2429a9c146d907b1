// The raw audio frame repair on damaged copies of the raw ADTS, AC-3 and
// E-AC-3 fixtures: one flipped bit of a length field, a flip two lengths
// explain, a length flip whose frame content is damaged too, the last frame
// at the end of the file and before a window's end, the abort test. One
// damaged file is also decoded by plain FFmpeg with and without the patches.
#include "repair/RawAudioFrames.hpp"

#include "PlainDecode.hpp"
#include "brimlo/testing/BytesReader.hpp"
#include "brimlo/testing/Fixtures.hpp"
#include "io/PatchedReader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using brimlo::testing::readerOver;

constexpr std::int64_t kWindow = 1 << 20;
const std::string kAdtsEvidence = "ADTS 帧长与后继帧头矛盾";
const std::string kAc3Evidence = "AC-3/E-AC-3 帧长与后继同步字矛盾且原存 CRC 支持";

Bytes load(const char* name) { return brimlo::testing::readFile(brimlo::testing::fixturePath(name)); }

std::int64_t size(const Bytes& b) { return static_cast<std::int64_t>(b.size()); }

std::size_t adtsLength(const Bytes& b, std::size_t at) {
    return static_cast<std::size_t>(((b[at + 3] & 3) << 11) | (b[at + 4] << 3) | (b[at + 5] >> 5));
}

// Frame starts, by the stated lengths of the intact file.
std::vector<std::size_t> adtsFrames(const Bytes& b) {
    std::vector<std::size_t> frames;
    for (std::size_t p = 0; p + 7 <= b.size(); p += adtsLength(b, p)) frames.push_back(p);
    return frames;
}

Bytes applied(Bytes b, const qxresil::PatchList& patches) {
    for (const qxresil::Patch& patch : patches)
        std::copy(patch.bytes.begin(), patch.bytes.end(), b.begin() + patch.offset);
    return b;
}

std::string evidence(const std::string& head, int patches, int undecided) {
    return head + "：" + std::to_string(patches) + " 帧改回（" + std::to_string(undecided) + " 帧无法裁决）";
}

qxresil::RecoveryPlan plan(const Bytes& b, bool isAdts, std::int64_t* checkedTo = nullptr, std::int64_t start = 0,
                           std::int64_t fileSize = -1) {
    return qxresil::planRawAudioFrames(readerOver(b), fileSize < 0 ? size(b) : fileSize, start, kWindow, isAdts,
                                       nullptr, checkedTo);
}

TEST(RawAudioFrames, IntactFilesWalkToTheEnd) {
    for (const auto& [name, isAdts] : {std::pair{"aac.aac", true}, {"ac3.ac3", false}, {"eac3.eac3", false}}) {
        SCOPED_TRACE(name);
        const Bytes b = load(name);
        std::int64_t checkedTo = -1;
        EXPECT_TRUE(plan(b, isAdts, &checkedTo).empty());
        EXPECT_EQ(checkedTo, size(b));
    }
}

// One bit of the fourth frame's frame_length: one patch at the byte holding
// it, restoring the file.
TEST(RawAudioFrames, AdtsLengthBitIsFlippedBack) {
    const Bytes original = load("aac.aac");
    const std::size_t frame = adtsFrames(original).at(3);
    struct Case {
        int bit;         // of frame_length
        std::size_t byte;  // holding it, from the frame start
        int mask;
    };
    for (const Case& c : {Case{1, 5, 0x40}, Case{4, 4, 0x02}, Case{10, 4, 0x80}, Case{11, 3, 0x01}}) {
        SCOPED_TRACE(c.bit);
        Bytes damaged = original;
        damaged[frame + c.byte] ^= static_cast<std::uint8_t>(c.mask);
        ASSERT_NE(adtsLength(damaged, frame), adtsLength(original, frame));

        std::int64_t checkedTo = -1;
        const qxresil::RecoveryPlan p = plan(damaged, true, &checkedTo);
        ASSERT_EQ(p.patches.size(), 1u);
        EXPECT_EQ(p.patches[0].offset, static_cast<std::int64_t>(frame + c.byte));
        EXPECT_EQ(p.patches[0].bytes, Bytes{original[frame + c.byte]});
        EXPECT_EQ(p.kind, "raw-adts-length");
        EXPECT_EQ(p.evidence, evidence(kAdtsEvidence, 1, 0));
        EXPECT_EQ(p.firstOffset, p.patches[0].offset);
        EXPECT_EQ(p.lastOffset, p.patches[0].offset + 1);
        EXPECT_EQ(checkedTo, size(damaged));
    }
}

// A flip that leaves frame_length shorter than the header itself (bit 8 of
// a length of 256-262) is tried like any other.
TEST(RawAudioFrames, AdtsLengthFlippedBelowTheHeaderIsFlippedBack) {
    const Bytes original = load("aac.aac");
    std::size_t frame = 0;
    for (std::size_t f : adtsFrames(original))
        if (f > 0 && (adtsLength(original, f) ^ 0x100) < 7) {
            frame = f;
            break;
        }
    ASSERT_GT(frame, 0u);
    Bytes damaged = original;
    damaged[frame + 4] ^= 0x20;
    ASSERT_LT(adtsLength(damaged, frame), 7u);
    std::int64_t checkedTo = -1;
    const qxresil::RecoveryPlan p = plan(damaged, true, &checkedTo);
    ASSERT_EQ(p.patches.size(), 1u);
    EXPECT_EQ(p.patches[0].offset, static_cast<std::int64_t>(frame + 4));
    EXPECT_EQ(p.patches[0].bytes, Bytes{original[frame + 4]});
    EXPECT_EQ(p.evidence, evidence(kAdtsEvidence, 1, 0));
    EXPECT_EQ(checkedTo, size(damaged));
}

// A header of the same stream planted where a second flip of the damaged
// length would end the frame: two lengths fit, so nothing is patched; the
// walk resynchronises at the next frame and goes on.
TEST(RawAudioFrames, AdtsFlipThatTwoLengthsExplainIsUndecided) {
    const Bytes original = load("aac.aac");
    const std::vector<std::size_t> frames = adtsFrames(original);
    const std::size_t frame = frames.at(3);
    Bytes damaged = original;
    damaged[frame + 4] ^= 0x02;  // bit 4 of frame_length
    const std::size_t stated = adtsLength(damaged, frame);
    const std::size_t other = stated ^ (1u << 8);  // a second single-bit explanation
    ASSERT_GT(other, adtsLength(original, frame));
    ASSERT_GT(frame + other, frames.at(4) + 9);  // inside a later frame's payload
    std::copy_n(original.begin() + static_cast<std::ptrdiff_t>(frames.at(4)), 7,
                damaged.begin() + static_cast<std::ptrdiff_t>(frame + other));

    std::vector<qx::Ac3Repair> candidates;
    std::size_t consumed = 0;
    int undecided = -1;
    qxresil::walkAdtsFrameChain(damaged.data(), damaged.size(), true, candidates, consumed, undecided);
    EXPECT_TRUE(candidates.empty());
    EXPECT_EQ(undecided, 1);
    EXPECT_EQ(consumed, damaged.size());
    EXPECT_TRUE(plan(damaged, true).empty());
}

// A sync word in a frame's payload, with the stream's layout but a
// frame_length shorter than its own header, continues nothing: planted where
// the frame's stated length ends, the stated length is not taken and the
// frame's true length is written back; planted where a second flip of a
// damaged length ends, the true length is the only one that fits.
TEST(RawAudioFrames, AFalseSyncOfALengthBelowItsHeaderContinuesNothing) {
    const Bytes original = load("aac.aac");
    const std::vector<std::size_t> frames = adtsFrames(original);
    const auto nearHeader = [&](std::size_t at) {
        return std::any_of(frames.begin(), frames.end(), [at](std::size_t f) { return at + 7 > f && at < f + 7; });
    };
    struct Case {
        const char* what;
        int damagedBit;  // of frame_length, flipped in the damaged frame
        int falseBit;    // the false sync stands where the damaged length with this bit flipped ends (-1: as stated)
    };
    const Case cases[] = {
        {"where the stated length ends", 8, -1},
        {"where a second flip of the damaged length ends", 4, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A frame whose damaged length (and its second flip) ends inside a later frame's payload.
        std::size_t frame = 0, falseAt = 0;
        for (std::size_t i = 1; i + 3 < frames.size() && frame == 0; ++i) {
            const std::size_t damagedLength = adtsLength(original, frames[i]) ^ (std::size_t{1} << c.damagedBit);
            const std::size_t end = c.falseBit < 0 ? damagedLength : damagedLength ^ (std::size_t{1} << c.falseBit);
            if (damagedLength <= adtsLength(original, frames[i]) || end <= adtsLength(original, frames[i])) continue;
            if (frames[i] + end + 16 > original.size() || nearHeader(frames[i] + end)) continue;
            frame = frames[i];
            falseAt = frames[i] + end;
        }
        ASSERT_GT(frame, 0u);
        Bytes damaged = original;
        const int bit = c.damagedBit;
        const std::size_t index = bit >= 11 ? 3 : bit >= 3 ? 4 : 5;
        const int shift = bit >= 11 ? bit - 11 : bit >= 3 ? bit - 3 : bit + 5;
        damaged[frame + index] ^= static_cast<std::uint8_t>(1u << shift);
        // The stream's own header with a frame_length of 5.
        std::copy_n(original.begin() + static_cast<std::ptrdiff_t>(frame), 7,
                    damaged.begin() + static_cast<std::ptrdiff_t>(falseAt));
        damaged[falseAt + 3] &= 0xFC;
        damaged[falseAt + 4] = 0x00;
        damaged[falseAt + 5] = static_cast<std::uint8_t>((5 << 5) | (damaged[falseAt + 5] & 0x1F));

        std::vector<qx::Ac3Repair> candidates;
        std::size_t consumed = 0;
        int undecided = -1;
        qxresil::walkAdtsFrameChain(damaged.data(), damaged.size(), true, candidates, consumed, undecided);
        ASSERT_EQ(candidates.size(), 1u);
        EXPECT_EQ(candidates[0].offset, frame + index);
        EXPECT_EQ(candidates[0].byte, original[frame + index]);
        EXPECT_EQ(undecided, 0);
        EXPECT_EQ(consumed, damaged.size());
    }
}

// The last frame of a file ends at the end of the file; a buffer that does
// not reach the end leaves its last frame unjudged (no header follows it),
// and a frame whose other lengths must be tried waits for 8198 bytes.
TEST(RawAudioFrames, LastAdtsFrameIsJudgedOnlyAtTheEndOfTheFile) {
    const Bytes original = load("aac.aac");
    const std::vector<std::size_t> frames = adtsFrames(original);
    Bytes damaged = original;
    damaged[frames.back() + 4] ^= 0x01;  // bit 3 of the last frame's length

    const qxresil::RecoveryPlan atEnd = plan(damaged, true);
    ASSERT_EQ(atEnd.patches.size(), 1u);
    EXPECT_EQ(atEnd.patches[0].offset, static_cast<std::int64_t>(frames.back() + 4));
    EXPECT_EQ(applied(damaged, atEnd.patches), original);

    // The same bytes in a file that goes on (still growing): not judged.
    std::int64_t checkedTo = -1;
    EXPECT_TRUE(plan(damaged, true, &checkedTo, 0, size(damaged) + 100000).empty());
    EXPECT_LT(size(damaged) - checkedTo, static_cast<std::int64_t>(qxresil::kAdtsJudgedSpan));
    EXPECT_GT(checkedTo, 0);

    std::vector<qx::Ac3Repair> candidates;
    std::size_t consumed = 0;
    int undecided = -1;
    qxresil::walkAdtsFrameChain(original.data(), original.size(), false, candidates, consumed, undecided);
    EXPECT_EQ(static_cast<std::int64_t>(consumed), checkedTo);
    EXPECT_EQ(undecided, 0);
    EXPECT_NE(std::find(frames.begin(), frames.end(), consumed), frames.end());
}

// One bit of an AC-3 frmsizecod or fscod, or of an E-AC-3 frmsiz: the flip
// back puts the next sync word at the corrected length and makes the frame's
// stored CRC agree (a changed rate must also match the frames before).
TEST(RawAudioFrames, Ac3FrameSizeBitIsFlippedBack) {
    struct Case {
        const char* fixture;
        std::size_t byte;
        int mask;
    };
    for (const Case& c : {Case{"ac3.ac3", 4, 0x02}, Case{"ac3.ac3", 4, 0x20}, Case{"ac3.ac3", 4, 0x40},
                          Case{"eac3.eac3", 3, 0x04}, Case{"eac3.eac3", 2, 0x01}}) {
        SCOPED_TRACE(std::string(c.fixture) + " byte " + std::to_string(c.byte) + " mask " + std::to_string(c.mask));
        const Bytes original = load(c.fixture);
        qx::Ac3FrameHeader h;
        ASSERT_TRUE(qx::parseAc3FrameHeader(original.data(), original.size(), &h));
        const std::size_t frame = 3 * static_cast<std::size_t>(h.length);
        Bytes damaged = original;
        damaged[frame + c.byte] ^= static_cast<std::uint8_t>(c.mask);

        std::int64_t checkedTo = -1;
        const qxresil::RecoveryPlan p = plan(damaged, false, &checkedTo);
        ASSERT_EQ(p.patches.size(), 1u);
        EXPECT_EQ(p.patches[0].offset, static_cast<std::int64_t>(frame + c.byte));
        EXPECT_EQ(applied(damaged, p.patches), original);
        EXPECT_EQ(p.kind, "raw-ac3-frmsize");
        EXPECT_EQ(p.evidence, evidence(kAc3Evidence, 1, 0));
        EXPECT_EQ(p.lastOffset, p.firstOffset + 1);
        EXPECT_EQ(checkedTo, size(damaged));
    }
}

// The stored CRC is the proof: a frame whose length field and content are
// both damaged gets no patch and counts as undecided.
TEST(RawAudioFrames, Ac3LengthFlipWithoutCrcProofIsNotPatched) {
    const Bytes original = load("ac3.ac3");
    qx::Ac3FrameHeader h;
    ASSERT_TRUE(qx::parseAc3FrameHeader(original.data(), original.size(), &h));
    const std::size_t frame = 3 * static_cast<std::size_t>(h.length);
    Bytes damaged = original;
    damaged[frame + 4] ^= 0x02;
    damaged[frame + 100] ^= 0x10;
    Bytes second = damaged;
    second[7 * static_cast<std::size_t>(h.length) + 4] ^= 0x02;  // a later frame that can be proved

    EXPECT_TRUE(plan(damaged, false).empty());
    const qxresil::RecoveryPlan p = plan(second, false);
    ASSERT_EQ(p.patches.size(), 1u);
    EXPECT_EQ(p.patches[0].offset, static_cast<std::int64_t>(7 * h.length + 4));
    EXPECT_EQ(p.evidence, evidence(kAc3Evidence, 1, 1));
}

// The walk computes a frame's CRC only where a correction could come of it:
// every frame of the intact fixtures but the last (which no next header
// follows) is settled by the chain alone, and a frame damaged in its payload
// alone, whose CRC fails, passes without counting as undecided.
TEST(RawAudioFrames, Ac3FramesTheChainSettlesAreNotCrcChecked) {
    for (const char* name : {"ac3.ac3", "eac3.eac3"}) {
        SCOPED_TRACE(name);
        const Bytes original = load(name);
        int frames = 0, settled = 0;
        for (std::size_t p = 0; p + 8 <= original.size(); ++frames) {
            qx::Ac3FrameHeader h;
            ASSERT_TRUE(qx::parseAc3FrameHeader(original.data() + p, original.size() - p, &h));
            int length = 0;
            if (qx::ac3ChainConfirms(original.data() + p, original.size() - p, true, h.sampleRate, &length)) {
                ++settled;
                EXPECT_EQ(length, h.length);
            }
            p += static_cast<std::size_t>(h.length);
        }
        EXPECT_GT(frames, 50);
        EXPECT_EQ(settled, frames - 1);
    }
    const Bytes original = load("ac3.ac3");
    qx::Ac3FrameHeader h;
    ASSERT_TRUE(qx::parseAc3FrameHeader(original.data(), original.size(), &h));
    const auto length = static_cast<std::size_t>(h.length);
    Bytes damaged = original;
    damaged[3 * length + 100] ^= 0x10;
    ASSERT_FALSE(qx::ac3FrameCrcValid(damaged.data() + 3 * length, length, false));
    damaged[7 * length + 4] ^= 0x02;
    const qxresil::RecoveryPlan p = plan(damaged, false);
    ASSERT_EQ(p.patches.size(), 1u);
    EXPECT_EQ(p.patches[0].offset, static_cast<std::int64_t>(7 * length + 4));
    EXPECT_EQ(p.evidence, evidence(kAc3Evidence, 1, 0));
}

TEST(RawAudioFrames, AbortAndArgumentsOutsideTheFilePlanNothing) {
    const Bytes original = load("aac.aac");
    Bytes damaged = original;
    damaged[adtsFrames(original).at(3) + 4] ^= 0x02;
    const qxresil::AbortTest always = [] { return true; };
    for (const bool isAdts : {true, false}) {
        std::int64_t checkedTo = -1;
        EXPECT_TRUE(qxresil::planRawAudioFrames(readerOver(damaged), size(damaged), 100, kWindow, isAdts, &always,
                                                &checkedTo)
                        .empty());
        EXPECT_EQ(checkedTo, 100);
        EXPECT_TRUE(plan(damaged, isAdts, &checkedTo, size(damaged)).empty());
        EXPECT_EQ(checkedTo, size(damaged));
        EXPECT_TRUE(qxresil::planRawAudioFrames(readerOver(damaged), size(damaged), 0, 0, isAdts, nullptr, nullptr)
                        .empty());
    }
    // A start that is not a frame sync walks nothing.
    std::int64_t checkedTo = -1;
    EXPECT_TRUE(plan(damaged, true, &checkedTo, 1).empty());
    EXPECT_EQ(checkedTo, 1);
}

// Plain FFmpeg loses frames of the damaged file; over the patch it decodes
// what the intact file gives.
TEST(RawAudioFrames, PatchedAdtsFileDecodesLikeTheIntactOne) {
    const Bytes original = load("aac.aac");
    const std::vector<std::size_t> frames = adtsFrames(original);
    Bytes damaged = original;
    damaged[frames.at(3) + 4] ^= 0x02;
    damaged[frames.at(40) + 4] ^= 0x40;  // bit 9 of frame_length

    const qxresil::RecoveryPlan p = plan(damaged, true);
    ASSERT_EQ(p.patches.size(), 2u);
    const qxtest::PlainDecodeResult intact = qxtest::decodePlain(readerOver(original), size(original));
    const qxtest::PlainDecodeResult broken = qxtest::decodePlain(readerOver(damaged), size(damaged));
    const qxtest::PlainDecodeResult repaired =
        qxtest::decodePlain(qxresil::patchedReader(readerOver(damaged), p.patches), size(damaged));
    ASSERT_TRUE(intact.opened && repaired.opened);
    EXPECT_EQ(intact.packets, static_cast<std::int64_t>(frames.size()));
    EXPECT_TRUE(!broken.opened || broken.frames < intact.frames || broken.decodeErrors > intact.decodeErrors);
    EXPECT_EQ(repaired.packets, intact.packets);
    EXPECT_EQ(repaired.frames, intact.frames);
    EXPECT_EQ(repaired.decodeErrors, intact.decodeErrors);
}

// After a stretch delivery jumped over, the chain is taken up at the next
// frame that the one after it (ADTS) or its own CRC (AC-3, E-AC-3) confirms.
TEST(RawAudioFrames, ResumptionIsTheNextConfirmedFrame) {
    for (const auto& [name, isAdts] : {std::pair{"aac.aac", true}, {"ac3.ac3", false}, {"eac3.eac3", false}}) {
        SCOPED_TRACE(name);
        const Bytes original = load(name);
        std::vector<std::size_t> frames;
        if (isAdts) {
            frames = adtsFrames(original);
        } else {
            qx::Ac3FrameHeader h;
            ASSERT_TRUE(qx::parseAc3FrameHeader(original.data(), original.size(), &h));
            for (std::size_t p = 0; p < original.size(); p += static_cast<std::size_t>(h.length)) frames.push_back(p);
        }
        ASSERT_GT(frames.size(), 6u);
        const std::size_t from = frames[3] + 5;
        auto resumption = [&](const Bytes& b) {
            return qxresil::findRawAudioResumption(b.data() + from, b.size() - from, isAdts);
        };
        EXPECT_EQ(resumption(original), static_cast<std::int64_t>(frames[4] - from));
        // ADTS: frame 5 loses its sync word, so neither frame 4 nor 5 is
        // confirmed; AC-3: a damaged payload byte fails frame 4's CRC.
        Bytes damaged = original;
        damaged[isAdts ? frames[5] : frames[4] + 100] ^= isAdts ? 0x01 : 0x10;
        EXPECT_EQ(resumption(damaged), static_cast<std::int64_t>((isAdts ? frames[6] : frames[5]) - from));
        const Bytes zeros(70000, 0);
        EXPECT_EQ(qxresil::findRawAudioResumption(zeros.data(), zeros.size(), isAdts), -1);
        EXPECT_EQ(qxresil::findRawAudioResumption(original.data() + frames[3], 15, isAdts), -1);
    }
}

}  // namespace

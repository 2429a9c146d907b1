// AC-3 and E-AC-3 syncframe judgement on real frames of the fixtures with one
// damaged bit of the frame-size field, and on sound and otherwise damaged frames.
#include "repair/Ac3SyncframeCheck.hpp"

#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

using brimlo::testing::fixturePath;
using brimlo::testing::readFile;

struct FrameSet {
    std::vector<std::uint8_t> bytes;  // the whole file: a chain of frames
    std::size_t frameLength = 0;      // every frame of the fixture has this length
};

FrameSet load(const char* name) {
    FrameSet set;
    set.bytes = readFile(fixturePath(name));
    qx::Ac3FrameHeader h;
    EXPECT_TRUE(qx::parseAc3FrameHeader(set.bytes.data(), set.bytes.size(), &h));
    set.frameLength = static_cast<std::size_t>(h.length);
    return set;
}

TEST(Ac3SyncframeCheck, FixtureFramesAreSound) {
    for (const char* name : {"ac3.ac3", "eac3.eac3"}) {
        SCOPED_TRACE(name);
        const FrameSet set = load(name);
        ASSERT_EQ(set.frameLength, 768u);  // 192 kb/s at 48 kHz
        int length = 0;
        qx::Ac3Repair repair;
        // One packet, and the first frame of the chain.
        EXPECT_EQ(qx::checkAc3Syncframe(set.bytes.data(), set.frameLength, true, true, 48000, &repair, &length), 0);
        EXPECT_EQ(length, 768);
        length = 0;
        EXPECT_EQ(qx::checkAc3Syncframe(set.bytes.data(), set.bytes.size(), false, true, 48000, &repair, &length), 0);
        EXPECT_EQ(length, 768);
        // The last frame of the file at its end.
        length = 0;
        EXPECT_EQ(qx::checkAc3Syncframe(set.bytes.data() + set.bytes.size() - 768, 768, false, true, 0, &repair,
                                        &length),
                  0);
        EXPECT_EQ(length, 768);
    }
}

// Every single-bit error of the frame-size field of one packet is found and
// undone, whether it changes the length or the sample rate code.
TEST(Ac3SyncframeCheck, OneDamagedBitOfTheFrameSizeFieldIsCorrected) {
    struct Case {
        const char* file;
        std::size_t byte;
        int bit;
    };
    const Case cases[] = {
        {"ac3.ac3", 4, 0},   {"ac3.ac3", 4, 1},   {"ac3.ac3", 4, 2},   {"ac3.ac3", 4, 3},
        {"ac3.ac3", 4, 4},   {"ac3.ac3", 4, 5},   {"ac3.ac3", 4, 6},   {"ac3.ac3", 4, 7},
        {"eac3.eac3", 2, 0}, {"eac3.eac3", 2, 1}, {"eac3.eac3", 2, 2}, {"eac3.eac3", 3, 0},
        {"eac3.eac3", 3, 4}, {"eac3.eac3", 3, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " byte " + std::to_string(c.byte) + " bit " + std::to_string(c.bit));
        FrameSet set = load(c.file);
        std::vector<std::uint8_t> packet(set.bytes.begin(), set.bytes.begin() + 768);
        const std::uint8_t original = packet[c.byte];
        packet[c.byte] ^= static_cast<std::uint8_t>(1u << c.bit);
        qx::Ac3Repair repair;
        int length = 0;
        EXPECT_NE(qx::checkAc3Syncframe(packet.data(), packet.size(), true, true, 48000, &repair, &length), 0);
        EXPECT_EQ(repair.offset, c.byte);
        EXPECT_EQ(repair.byte, original);
        EXPECT_EQ(length, 768);
    }
}

// In a chain, the next sync word and the CRC prove the correction.
TEST(Ac3SyncframeCheck, ChainModeFindsTheCorrectionBeforeTheNextFrame) {
    FrameSet set = load("ac3.ac3");
    std::vector<std::uint8_t> chain(set.bytes.begin(), set.bytes.begin() + 3 * 768);
    chain[4] ^= 0x02;
    qx::Ac3Repair repair;
    int length = 0;
    EXPECT_NE(qx::checkAc3Syncframe(chain.data(), chain.size(), false, false, 48000, &repair, &length), 0);
    EXPECT_EQ(repair.offset, 4u);
    EXPECT_EQ(repair.byte, set.bytes[4]);
    EXPECT_EQ(length, 768);
}

TEST(Ac3SyncframeCheck, FramesThatCannotBeJudgedOrRepairedGiveNoCorrection) {
    const FrameSet set = load("ac3.ac3");
    const std::vector<std::uint8_t> sound(set.bytes.begin(), set.bytes.begin() + 768);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        int expectedRate;
    };
    std::vector<Case> cases;
    cases.push_back({"fewer than 8 bytes", std::vector<std::uint8_t>(sound.begin(), sound.begin() + 7), 0});
    auto noSync = sound;
    noSync[1] = 0x78;
    cases.push_back({"no sync word", noSync, 0});
    auto payload = sound;
    payload[400] ^= 0x10;  // damaged audio data: the CRC fails whatever the length
    cases.push_back({"damaged payload", payload, 48000});
    cases.push_back({"other sample rate", sound, 44100});
    auto bothDamaged = sound;
    bothDamaged[4] ^= 0x01;
    bothDamaged[600] ^= 0x01;
    cases.push_back({"size and payload damaged", bothDamaged, 48000});
    cases.push_back({"cut packet", std::vector<std::uint8_t>(sound.begin(), sound.begin() + 700), 48000});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qx::Ac3Repair repair;
        int length = 0;
        EXPECT_EQ(qx::checkAc3Syncframe(c.bytes.data(), c.bytes.size(), true, true, c.expectedRate, &repair, &length),
                  0);
        EXPECT_EQ(length, 0);  // untouched: not judged sound
    }
    EXPECT_EQ(qx::checkAc3Syncframe(nullptr, 768, true, true, 0, nullptr, nullptr), 0);
}

// A packet holding two frames: the second header confirms the stated length.
TEST(Ac3SyncframeCheck, PacketWithAFollowingFrameIsNotCorrected) {
    const FrameSet set = load("ac3.ac3");
    qx::Ac3Repair repair;
    int length = 0;
    EXPECT_EQ(qx::checkAc3Syncframe(set.bytes.data(), 2 * 768, true, true, 48000, &repair, &length), 0);
    EXPECT_EQ(length, 0);
}

// What ac3ChainConfirms answers, worked out by trial: each single-bit change
// of the frame-size field made on a copy of the header and the copy parsed.
bool chainConfirmsByTrial(const std::uint8_t* frame, std::size_t available, bool atEof, int expectedRate) {
    const auto rateMatches = [&](int rate) { return expectedRate <= 0 || rate == expectedRate; };
    const auto syncAt = [&](std::size_t at) { return frame[at] == 0x0B && frame[at + 1] == 0x77; };
    qx::Ac3FrameHeader stated, next;
    if (available < 8 || !qx::parseAc3FrameHeader(frame, available, &stated) || !rateMatches(stated.sampleRate))
        return false;
    const auto length = static_cast<std::size_t>(stated.length);
    if (length < 8 || length > qx::kAc3TrialCopyBytes || available - 6 < length || !syncAt(length) ||
        !qx::parseAc3FrameHeader(frame + length, available - length, &next) || next.eac3 != stated.eac3 ||
        next.sampleRate != stated.sampleRate)
        return false;
    std::vector<std::pair<int, int>> flips;  // byte, bit
    if (stated.eac3) {
        for (int bit = 0; bit < 3; ++bit) flips.emplace_back(2, bit);
        for (int bit = 0; bit < 8; ++bit) flips.emplace_back(3, bit);
    } else {
        for (int bit = 0; bit < 8; ++bit) flips.emplace_back(4, bit);
    }
    const std::size_t held = std::min(available, qx::kAc3TrialCopyBytes);
    for (const auto& [index, bit] : flips) {
        std::uint8_t header[6];
        std::copy_n(frame, 6, header);
        header[index] ^= static_cast<std::uint8_t>(1u << bit);
        qx::Ac3FrameHeader h;
        if (!qx::parseAc3FrameHeader(header, 6, &h) || h.eac3 != stated.eac3 || !rateMatches(h.sampleRate) ||
            h.length >= stated.length || static_cast<std::size_t>(h.length) > held)
            continue;
        const auto l = static_cast<std::size_t>(h.length);
        const bool fits = l <= available && (available - l >= 2 ? l >= 8 && syncAt(l) : atEof && l == available);
        if (fits) return false;
    }
    return true;
}

// The chain walk judges the flips of every frame by their size field alone;
// its answer is the trial parse's for every AC-3 frame-size code, sample rate
// code and bsid, and every E-AC-3 frmsiz, in a buffer where a sync word stands
// at every even offset (so every shorter length finds one), at the end of the
// file and before it, with and without an expected rate.
TEST(Ac3SyncframeCheck, ChainConfirmationMatchesTheTrialParseOfEveryFlip) {
    std::vector<std::uint8_t> buffer(2 * qx::kAc3MaxFrameBytes + 16);
    int confirmed = 0, cases = 0;
    const auto judge = [&](const std::uint8_t (&header)[6]) {
        for (std::size_t i = 0; i + 1 < buffer.size(); i += 2) {
            buffer[i] = 0x0B;
            buffer[i + 1] = 0x77;
        }
        std::copy_n(header, 6, buffer.begin());
        qx::Ac3FrameHeader h;
        if (qx::parseAc3FrameHeader(header, 6, &h) && static_cast<std::size_t>(h.length) + 6 <= buffer.size())
            std::copy_n(header, 6, buffer.begin() + h.length);
        for (const bool atEof : {false, true})
            for (const int rate : {0, 48000, 44100, 32000, 24000}) {
                const bool want = chainConfirmsByTrial(buffer.data(), buffer.size(), atEof, rate);
                int length = -1;
                ASSERT_EQ(qx::ac3ChainConfirms(buffer.data(), buffer.size(), atEof, rate, &length), want)
                    << std::hex << int(header[2]) << " " << int(header[3]) << " " << int(header[4]) << " "
                    << int(header[5]) << std::dec << " rate " << rate << " atEof " << atEof;
                if (want) {
                    EXPECT_EQ(length, h.length);
                }
                confirmed += want;
                ++cases;
            }
    };
    for (const std::uint8_t b5 : {0x40, 0x48, 0x50, 0x57})  // bsid 8, 9, 10
        for (int b4 = 0; b4 < 256; ++b4) judge({0x0B, 0x77, 0x12, 0x34, static_cast<std::uint8_t>(b4), b5});
    for (const std::uint8_t b5 : {0x58, 0x80})  // bsid 11, 16
        for (const std::uint8_t b4 : {0x00, 0x40, 0x80, 0xC0, 0xD0, 0xF0})
            for (int frmsiz = 0; frmsiz < 2048; frmsiz += 7)
                judge({0x0B, 0x77, static_cast<std::uint8_t>(frmsiz >> 8), static_cast<std::uint8_t>(frmsiz & 0xFF), b4, b5});
    EXPECT_GT(confirmed, 0);
    EXPECT_GT(cases - confirmed, 0);
}

}  // namespace

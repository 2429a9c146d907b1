// Edits of copies of FLAC fixtures for the audio recovery's tests: a
// STREAMINFO that lies about the stream, and frames the decoder refuses.
#pragma once

#include "brimlo/testing/Fixtures.hpp"
#include "repair/FlacFrameHeader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace qxtest {

// flac.flac: 48 kHz stereo, 24 bits, fixed blocks of 4608 samples, 96000
// samples; STREAMINFO is the first metadata block, its 34 bytes from offset 8.
inline constexpr std::uint64_t kFlacStreamInfoAt = 8;

// The copy's STREAMINFO with its maximum block size, sample size and total
// sample count replaced (0: kept).
inline void patchFlacStreamInfo(const std::filesystem::path& path, std::uint32_t maxBlock, std::uint32_t bps,
                                std::uint64_t totalSamples = 0) {
    std::vector<std::uint8_t> bytes = brimlo::testing::readFile(path);
    std::uint8_t* si = bytes.data() + kFlacStreamInfoAt;
    if (maxBlock) {
        si[2] = static_cast<std::uint8_t>(maxBlock >> 8);
        si[3] = static_cast<std::uint8_t>(maxBlock);
    }
    if (bps) {
        const std::uint32_t field = bps - 1;
        si[12] = static_cast<std::uint8_t>((si[12] & 0xFE) | (field >> 4));
        si[13] = static_cast<std::uint8_t>((si[13] & 0x0F) | ((field & 0x0F) << 4));
    }
    if (totalSamples) {
        si[13] = static_cast<std::uint8_t>((si[13] & 0xF0) | ((totalSamples >> 32) & 0x0F));
        for (int i = 0; i < 4; ++i) si[14 + i] = static_cast<std::uint8_t>(totalSamples >> (24 - 8 * i));
    }
    brimlo::testing::patchFile(path, kFlacStreamInfoAt, std::vector<std::uint8_t>(si, si + 34));
}

// Gives the first subframe of every frame from `first` on (numbered; with
// `only`, that frame alone) a reserved coding type: the decoder refuses the
// frame, and its CRC-16 no longer holds. from: where frames may start. Frames
// are taken in number order, so bytes of other streams that merely look like
// a frame header are left alone.
inline int damageFlacFrames(const std::filesystem::path& path, std::uint64_t first, bool only,
                            std::uint64_t from = kFlacStreamInfoAt + 34) {
    const std::vector<std::uint8_t> bytes = brimlo::testing::readFile(path);
    int damaged = 0;
    std::uint64_t next = first;
    for (std::size_t q = from; q + 64 < bytes.size() && !(only && damaged > 0); ++q) {
        qx::FlacFrameHeader h;
        if (bytes[q] != 0xFF || !qx::parseFlacFrameHeader(bytes.data() + q, bytes.size() - q, &h) ||
            h.codedNumber != next)
            continue;
        brimlo::testing::patchFile(path, q + h.headerLength, {0x04});
        ++damaged;
        ++next;
        q += h.headerLength;
    }
    return damaged;
}

inline void damageFlacFrame(const std::filesystem::path& path, std::uint64_t number) {
    EXPECT_EQ(damageFlacFrames(path, number, true), 1) << "frame " << number;
}

}  // namespace qxtest

// FLAC frame headers, frame CRCs and the tail scan on the fixture FLAC file,
// on damaged and cut copies, and through the demuxer.
#include "repair/FlacFrameHeader.hpp"
#include "repair/FlacTailScan.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "demux/Demuxer.hpp"
#include "repair/ContainerRepairs.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// The demuxer finds the scans in the recovery registry, as in the player.
[[maybe_unused]] const bool kRepairsInstalled = (qxresil::installContainerRepairs(), true);

using brimlo::testing::fixturePath;
using brimlo::testing::readFile;
using brimlo::testing::ScratchDir;
using brimlo::testing::writeFile;

// The fixture: 2 s of 48 kHz stereo in fixed blocks of 4608 samples (96000
// samples: 20 whole blocks and a last one of 3840).
constexpr std::uint64_t kTotalSamples = 96000;
constexpr std::uint32_t kBlock = 4608;

struct FlacFile {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> streamInfo;  // the 34 bytes
    std::vector<std::size_t> frames;       // frame starts, in order
};

// Walks the metadata blocks, then takes each frame start as the first valid
// header after the previous frame whose CRC-16 closes that frame.
FlacFile load() {
    FlacFile f;
    f.bytes = readFile(fixturePath("flac.flac"));
    const auto& d = f.bytes;
    EXPECT_EQ(std::memcmp(d.data(), "fLaC", 4), 0);
    std::size_t p = 4;
    for (bool last = false; !last && p + 4 <= d.size();) {
        last = d[p] & 0x80;
        const std::size_t length = (d[p + 1] << 16) | (d[p + 2] << 8) | d[p + 3];
        if ((d[p] & 0x7F) == 0) f.streamInfo.assign(d.begin() + p + 4, d.begin() + p + 4 + 34);
        p += 4 + length;
    }
    f.frames.push_back(p);
    for (std::size_t q = p + 1; q + 6 < d.size(); ++q) {
        if (qx::parseFlacFrameHeader(d.data() + q, d.size() - q, nullptr) &&
            qx::flacFrameCrcValid(d.data() + f.frames.back(), q - f.frames.back()))
            f.frames.push_back(q);
    }
    return f;
}

std::optional<qx::FlacStreamInfo> infoOf(const FlacFile& f) {
    return qx::parseFlacStreamInfo(f.streamInfo.data(), f.streamInfo.size());
}

TEST(FlacFrameHeader, ParsesEveryFrameOfTheFixture) {
    const FlacFile f = load();
    ASSERT_EQ(f.frames.size(), 21u);
    for (std::size_t i = 0; i < f.frames.size(); ++i) {
        qx::FlacFrameHeader h;
        ASSERT_TRUE(qx::parseFlacFrameHeader(f.bytes.data() + f.frames[i], f.bytes.size() - f.frames[i], &h)) << i;
        EXPECT_EQ(h.codedNumber, i);
        EXPECT_FALSE(h.variableBlockSize);
        EXPECT_EQ(h.blockSize, i + 1 < f.frames.size() ? kBlock : kTotalSamples - 20 * kBlock);
        EXPECT_EQ(h.channels, 2u);
        EXPECT_GE(h.headerLength, qx::kFlacMinHeaderBytes);
    }
    const std::size_t last = f.frames.back();
    EXPECT_TRUE(qx::flacFrameCrcValid(f.bytes.data() + last, f.bytes.size() - last));
}

TEST(FlacFrameHeader, DamagedOrShortHeadersAreRefused) {
    const FlacFile f = load();
    const std::vector<std::uint8_t> frame(f.bytes.begin() + f.frames[1], f.bytes.begin() + f.frames[2]);
    qx::FlacFrameHeader h;
    ASSERT_TRUE(qx::parseFlacFrameHeader(frame.data(), frame.size(), &h));
    const std::size_t headerLength = h.headerLength;
    // A flipped bit anywhere in the header: the sync, a code, the number or the CRC-8.
    for (std::size_t byte = 0; byte < headerLength; ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            auto damaged = frame;
            damaged[byte] ^= static_cast<std::uint8_t>(1u << bit);
            EXPECT_FALSE(qx::parseFlacFrameHeader(damaged.data(), damaged.size(), &h)) << byte << ":" << bit;
            EXPECT_EQ(h.blockSize, 0u);  // zeroed
        }
    }
    for (std::size_t n = 0; n < headerLength; ++n)
        EXPECT_FALSE(qx::parseFlacFrameHeader(frame.data(), n, &h)) << n;
    EXPECT_FALSE(qx::parseFlacFrameHeader(nullptr, 16, &h));
    // A damaged payload byte fails the frame CRC-16, not the header.
    auto payload = frame;
    payload[payload.size() / 2] ^= 0x40;
    EXPECT_TRUE(qx::parseFlacFrameHeader(payload.data(), payload.size(), &h));
    EXPECT_FALSE(qx::flacFrameCrcValid(payload.data(), payload.size()));
    EXPECT_TRUE(qx::flacFrameCrcValid(frame.data(), frame.size()));
}

// Fields the fixture does not use: a variable block size with a two-byte
// sample number, an 16-bit block size and rates given in the header.
TEST(FlacFrameHeader, ExtendedFieldsAreRead) {
    struct Case {
        std::uint8_t rateCode;
        std::vector<std::uint8_t> rateBytes;
        std::uint32_t rate;
    };
    const Case cases[] = {{12, {44}, 44000}, {13, {0x56, 0x22}, 22050}, {14, {0x12, 0xC0}, 48000}, {10, {}, 48000}};
    for (const Case& c : cases) {
        std::vector<std::uint8_t> header = {0xFF, 0xF9, static_cast<std::uint8_t>((7 << 4) | c.rateCode),
                                            (8 << 4) | (4 << 1), 0xC2, 0x81, 0x0F, 0xFF};
        header.insert(header.end(), c.rateBytes.begin(), c.rateBytes.end());
        header.push_back(qx::flacCrc8(header.data(), header.size()));
        qx::FlacFrameHeader h;
        ASSERT_TRUE(qx::parseFlacFrameHeader(header.data(), header.size(), &h)) << int(c.rateCode);
        EXPECT_TRUE(h.variableBlockSize);
        EXPECT_EQ(h.codedNumber, (2u << 6) | 1u);
        EXPECT_EQ(h.blockSize, 4096u);
        EXPECT_EQ(h.sampleRate, c.rate);
        EXPECT_EQ(h.channels, 2u);  // left/side
        EXPECT_EQ(h.bitsPerSample, 16u);
        EXPECT_EQ(h.headerLength, header.size());
        // A continuation byte that is not 10xxxxxx.
        auto bad = header;
        bad[5] = 0x41;
        bad.back() = qx::flacCrc8(bad.data(), bad.size() - 1);
        EXPECT_FALSE(qx::parseFlacFrameHeader(bad.data(), bad.size(), &h));
    }
}

TEST(FlacTailScan, FindsTheEndOfTheLastCompleteFrame) {
    const FlacFile f = load();
    const auto info = infoOf(f);
    ASSERT_TRUE(info);
    ASSERT_EQ(info->totalSamples, kTotalSamples);
    const std::int64_t size = static_cast<std::int64_t>(f.bytes.size());
    auto tailOf = [&](const std::vector<std::uint8_t>& file) {
        const std::int64_t n = qx::flacTailReadLength(*info, static_cast<std::int64_t>(file.size()));
        return std::vector<std::uint8_t>(file.end() - n, file.end());
    };
    EXPECT_LT(qx::flacTailReadLength(*info, size), size);

    std::vector<std::uint8_t> ape(32, 0);  // an APE tag with a header: header + footer, no items
    std::memcpy(ape.data(), "APETAGEX", 8);
    ape[12] = 32;
    ape[23] = 0x80;
    ape.insert(ape.end(), ape.begin(), ape.end());
    std::vector<std::uint8_t> id3(128, ' ');
    std::memcpy(id3.data(), "TAG", 3);

    struct Case {
        const char* what;
        std::vector<std::uint8_t> file;
        bool found;
        std::uint64_t sample;
    };
    std::vector<Case> cases;
    cases.push_back({"complete", f.bytes, true, kTotalSamples});
    auto cut = f.bytes;
    cut.resize(cut.size() - 100);
    cases.push_back({"last frame cut short", cut, true, 20 * kBlock});
    auto tagged = f.bytes;
    tagged.insert(tagged.end(), ape.begin(), ape.end());
    tagged.insert(tagged.end(), id3.begin(), id3.end());
    cases.push_back({"APE and ID3v1 tags", tagged, true, kTotalSamples});
    auto badApe = f.bytes;
    badApe.insert(badApe.end(), ape.begin() + 32, ape.end());
    badApe[badApe.size() - 32 + 12] = 8;  // a stated size below the footer's own
    cases.push_back({"impossible APE size", badApe, false, 0});
    // Frame 15 is followed by garbage, so nothing shows where it ends; frame
    // 14 is the last one proven whole (it ends where frame 15 begins).
    auto garbage = f.bytes;
    garbage.resize(f.frames[16]);
    garbage.insert(garbage.end(), 64, 0xAB);
    cases.push_back({"trailing garbage", garbage, true, 15 * kBlock});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto tail = tailOf(c.file);
        std::uint64_t sample = 0;
        EXPECT_EQ(qx::flacLastFrameEndSampleInTail(tail.data(), tail.size(), *info, {}, &sample), c.found);
        if (c.found) {
            EXPECT_EQ(sample, c.sample);
        }
    }

    // A fixed-size stream whose STREAMINFO block sizes differ cannot be counted.
    auto varied = *info;
    varied.minBlockSize = 1024;
    std::uint64_t sample = 0;
    const auto tail = tailOf(f.bytes);
    EXPECT_FALSE(qx::flacLastFrameEndSampleInTail(tail.data(), tail.size(), varied, {}, &sample));
    EXPECT_FALSE(qx::flacLastFrameEndSampleInTail(tail.data(), tail.size(), *info, [] { return true; }, &sample));
}

TEST(FlacTailScan, DemuxerReadsTheTailOfItsOwnSource) {
    const FlacFile f = load();
    ScratchDir dir;
    const auto cut = dir.path() / "cut.flac";
    writeFile(cut, std::vector<std::uint8_t>(f.bytes.begin(), f.bytes.end() - 100));
    struct Case {
        std::filesystem::path path;
        bool found;
        std::uint64_t sample;
    };
    for (const Case& c : {Case{fixturePath("flac.flac"), true, kTotalSamples}, Case{cut, true, 20 * kBlock},
                          Case{fixturePath("ac3.ac3"), false, 0}}) {
        SCOPED_TRACE(c.path.string());
        qx::Demuxer d;
        ASSERT_EQ(d.open(c.path.string(), false), 0);
        std::uint64_t sample = 0;
        EXPECT_EQ(d.flacLastFrameEndSample(f.streamInfo.data(), f.streamInfo.size(), &sample), c.found);
        if (c.found) {
            EXPECT_EQ(sample, c.sample);
        }
        EXPECT_FALSE(d.flacLastFrameEndSample(f.streamInfo.data(), 33, &sample));
        d.close();
    }
}

}  // namespace

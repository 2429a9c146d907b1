// Reading an MP4 whose samples are larger than libavformat's own file
// reads: each such sample goes straight into its packet instead of through
// the input buffer and a copy, and the patch overlay still shows in it.
#include "demux/tests/DemuxDriver.hpp"
#include "brimlo/testing/Fixtures.hpp"
#include "repair/SyntheticMoov.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/packet.h>
}

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kRawWidth = 320, kRawHeight = 240, kRawFrames = 12;
constexpr int kRawFrameBytes = 57600;  // beyond libavformat's 32 KiB file reads

std::uint8_t rawByte(int frame, int i) { return static_cast<std::uint8_t>((frame * 31 + i * 7) & 0xFF); }

// An intact MOV of `kRawFrames` Motion JPEG samples (their bytes a known
// pattern), every sample larger than libavformat's own file buffer.
bool writeLargeSampleMov(const std::string& path) {
    std::vector<std::uint8_t> file = qxresil::makeBox("ftyp", {'q', 't', ' ', ' ', 0, 0, 2, 0, 'q', 't', ' ', ' '});
    const std::size_t mdat = file.size();
    file.resize(mdat + 8);
    qxresil::CarvedVideoTrack track;
    track.width = kRawWidth;
    track.height = kRawHeight;
    std::memcpy(track.sampleEntryType, "jpeg", 5);
    track.codecName = "mjpeg";
    track.frameRateNum = 25;
    track.frameRateDen = 1;
    for (int f = 0; f < kRawFrames; ++f) {
        track.frames.push_back({static_cast<std::int64_t>(file.size()), static_cast<std::uint32_t>(kRawFrameBytes)});
        for (int i = 0; i < kRawFrameBytes; ++i) file.push_back(rawByte(f, i));
    }
    const std::uint32_t mdatSize = static_cast<std::uint32_t>(file.size() - mdat);
    const std::uint8_t header[8] = {static_cast<std::uint8_t>(mdatSize >> 24), static_cast<std::uint8_t>(mdatSize >> 16),
                                    static_cast<std::uint8_t>(mdatSize >> 8), static_cast<std::uint8_t>(mdatSize),
                                    'm', 'd', 'a', 't'};
    std::memcpy(file.data() + mdat, header, 8);
    std::vector<std::uint8_t> moov;
    qxresil::writeSyntheticMoov(moov, track);
    if (moov.empty()) return false;
    file.insert(file.end(), moov.begin(), moov.end());
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return false;
    const bool ok = std::fwrite(file.data(), 1, file.size(), out) == file.size();
    return std::fclose(out) == 0 && ok;
}

// An MP4 reads each sample at its own offset: a sample larger than
// libavformat's buffer goes straight into its packet, once, instead of
// through the buffer and a copy; a patch over such a sample still shows.
TEST(LargeSampleRead, LargeMp4SamplesAreReadStraightIntoTheirPackets) {
    brimlo::testing::ScratchDir dir;
    const std::string path = (dir.path() / "raw.mov").string();
    ASSERT_TRUE(writeLargeSampleMov(path));

    // Where the samples lie, from a first reading.
    std::vector<std::int64_t> positions;
    {
        qxtest::DemuxDriver driver;
        ASSERT_EQ(driver.open(path).result, 0);
        AVPacket* packet = av_packet_alloc();
        while (driver.demuxer().readPacket(packet) == 1) {
            positions.push_back(packet->pos);
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
    }
    ASSERT_EQ(positions.size(), static_cast<std::size_t>(kRawFrames));

    qxtest::DemuxDriver driver;
    ASSERT_EQ(driver.open(path).result, 0);
    constexpr int kPatched = 5, kAt = 40000;
    ASSERT_TRUE(driver.demuxer().installPatches({qxresil::Patch{positions[kPatched] + kAt, {0x5A, 0xA5}}}, true));
    AVPacket* packet = av_packet_alloc();
    int frame = 0;
    std::int64_t bytes = 0;
    while (driver.demuxer().readPacket(packet) == 1) {
        ASSERT_EQ(packet->size, kRawFrameBytes);
        for (int i = 0; i < kRawFrameBytes; ++i) {
            std::uint8_t want = rawByte(frame, i);
            if (frame == kPatched && i == kAt) want = 0x5A;
            if (frame == kPatched && i == kAt + 1) want = 0xA5;
            ASSERT_EQ(packet->data[i], want) << "frame " << frame << " byte " << i;
        }
        bytes += packet->size;
        ++frame;
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    EXPECT_EQ(frame, kRawFrames);
    // Through a buffer as large as a sample every byte would be copied out
    // of it (nothing read straight); the first sample after the open may
    // start in the buffer.
    const qx::IoStats s = driver.demuxer().ioStats();
    EXPECT_GE(s.packetReadBytes, static_cast<std::uint64_t>(bytes - kRawFrameBytes));
}

}  // namespace

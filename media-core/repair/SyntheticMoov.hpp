// qxresil::writeSyntheticMoov: the bytes of a complete movie box (moov) with
// one video track, built from the description of frames found in an mdat
// whose own movie box is lost. Every chunk offset is the frame's absolute file
// offset and every frame is a chunk of its own, so the box can be laid over
// the file as a byte patch wherever its caller puts it: the media never moves.
//
// Pure byte builder; any thread. The box grows by 12 bytes per frame (stsz and
// co64), plus 4 per listed sync frame and at most 8 per frame in ctts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qxresil {

// One frame of a carved track: its first byte in the file and its length.
struct CarvedFrame {
    std::int64_t offset = 0;
    std::uint32_t size = 0;
};

// A video track found in the media bytes without a movie box.
struct CarvedVideoTrack {
    std::vector<CarvedFrame> frames;  // in file order
    std::int32_t width = 0;
    std::int32_t height = 0;
    char sampleEntryType[5] = {};  // "apch", "ap4h", "avc1", "hvc1" or "jpeg"
    // Frames per second as num/den: num is the media timescale and den the
    // duration of every frame.
    std::uint32_t frameRateNum = 0;
    std::uint32_t frameRateDen = 1;
    bool frameRateFromStream = false;  // the bit stream gave the rate; else a fixed estimate
    bool hasBFrames = false;
    std::vector<std::int32_t> compositionOffsets;  // one per frame, or empty
    std::string codecName;                         // "prores", "h264", "hevc" or "mjpeg"
    std::vector<std::uint32_t> syncFrames;         // indices into frames; empty: every frame
    std::vector<std::uint8_t> configBox;           // a whole avcC or hvcC box, or empty

    // Back to the cleared state every carver starts from.
    void clear() { *this = CarvedVideoTrack{}; }
};

// A box: the 32-bit big-endian length of the payload + 8, the type, the payload.
std::vector<std::uint8_t> makeBox(const char (&type)[5], const std::vector<std::uint8_t>& payload);

// Fills out with the movie box of the track, or leaves it empty when the
// composition offsets are given but not one per frame.
void writeSyntheticMoov(std::vector<std::uint8_t>& out, const CarvedVideoTrack& track);

}  // namespace qxresil

// qx::parseH264SpsTiming: the picture geometry and the VUI timing of an H.264
// sequence parameter set (ITU-T H.264 7.3.2.1.1 and E.1.1), read as far as
// the timing fields. The MP4 and Matroska repairs take a frame rate from it
// to confirm a timescale or a sample duration.
//
// Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx {

struct H264SpsTiming {
    bool parsed = false;  // read through the frame cropping fields without overrun
    int chromaFormatIdc = 1;
    int widthInMbs = 0;
    int heightInMapUnits = 0;
    bool frameMbsOnly = true;
    int cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    bool timingPresent = false;  // both timing fields read and non-zero
    std::uint32_t numUnitsInTick = 0;
    std::uint32_t timeScale = 0;
};

// sps: the NAL unit with its header byte. Defaults for anything that is not an
// SPS of at least 4 bytes.
H264SpsTiming parseH264SpsTiming(const std::uint8_t* sps, std::size_t length);

}  // namespace qx

// qx::OpenedMediaFacts: what an open found out about its media that the main
// thread reads for the whole session: the video's rate, frame interval, size,
// pixel aspect and orientation, whether there is sound, the timeline's origin,
// the decoder's name and whether the picture is mapped from Dolby Vision.
//
// Threads: the preparation fills the record's copy on the open queue; the
// completion of the open hands the whole value to the main thread in one
// assignment, and the main thread's copy is the one every reader there uses
// (the record is the next open's as soon as that open is requested).
#pragma once

#include <cstdint>
#include <string>

namespace qx {

struct OpenedMediaFacts {
    double videoFps = 0;
    std::int64_t frameIntervalUs = 40000;  // a video stream's own; 40 ms without one
    std::int32_t width = 0, height = 0;
    double sar = 1.0;
    std::uint8_t turns = 0, mirror = 0;    // quarter turns counter-clockwise, horizontal mirror
    bool hasAudio = false;
    bool videoIsAttachedPic = false;       // the video stream is a cover picture
    std::int64_t timelineOriginUs = 0;
    std::string decoderName;
    bool doviMapping = false;              // the renderer maps the picture from Dolby Vision
};

}  // namespace qx

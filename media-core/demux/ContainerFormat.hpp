// qx::ContainerFormat: which container family the open input is, read once
// from libavformat's format name when an open succeeds (a fragmented MP4 is
// told apart afterwards by its boxes), and what the family asks of the read
// path: Matroska and Ogg have their delivery jumps checked, past this many
// bytes between two packets.
//
// Threads: the demux owner's (set by the open, read by the read path).
#pragma once

#include <cstdint>
#include <string>

namespace qx {

struct ContainerFormat {
    bool mp4 = false, fragmentedMp4 = false;
    bool mpegTs = false, mpegPs = false, mpegTsOrPs = false;
    bool mpegVideo = false;  // an MPEG-1/2 video elementary stream
    bool matroska = false, tsOrMatroska = false;
    bool flv = false, avi = false, asf = false, realMedia = false;
    bool rawAudio = false, rawAac = false;
    bool deliveryJumpCheck = false;
    std::int64_t deliveryJumpBytes = 0;

    // The family of a libavformat format name ("" : none); never fragmented.
    static ContainerFormat of(const std::string& formatName);
};

}  // namespace qx

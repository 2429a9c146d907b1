// The video of an open FFmpeg context read through and decoded, for tests
// that tell a file that plays from one that only opens: every packet of the
// best video stream as it was delivered, and how many of them decode.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <vector>

namespace qxtest {

struct Frames {
    std::vector<std::vector<std::uint8_t>> packets;
    std::vector<std::int64_t> ptsUs;  // presentation times, in decode order
    std::vector<bool> keys;
    int decoded = 0;
    int decodeErrors = 0;
};

// The video packets of an open context, in order, and how many decode.
Frames videoFrames(AVFormatContext* ctx);

}  // namespace qxtest

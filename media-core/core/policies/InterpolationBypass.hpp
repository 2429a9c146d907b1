// Whether frame interpolation may run for the open video as it plays now, and
// what the player says when it does not: the bypass code the core works out
// from the session's facts (the generator's own codes share the numbering),
// which codes are the content's fault, and the tooltip text of each code.
// Pure decisions over the values given; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace qx {

// Bypass codes: 0 none, 3 dynamic HDR metadata interpolation cannot carry,
// 4 interlaced, 5 faster than 1x, 6 the display cannot show twice the frame
// rate, 20 a picture above the size limit.
enum InterpolationBypassCode : std::int32_t {
    kInterpolationBypassNone = 0,
    kInterpolationBypassDynamicHDR = 3,
    kInterpolationBypassInterlaced = 4,
    kInterpolationBypassFastPlayback = 5,
    kInterpolationBypassDisplayRefresh = 6,
    kInterpolationBypassResolution = 20,
};

// The largest picture interpolation takes: 4096 on the long side, 2160 on the short one.
inline constexpr int kInterpolationMaxLongSide = 4096;
inline constexpr int kInterpolationMaxShortSide = 2160;

// A picture above the limit; a size with a side of 0 or less is not known and never is.
bool interpolationSizeLimited(int width, int height);

struct InterpolationBypassInputs {
    bool audioOnly = false;
    bool decodedResolutionLimited = false;  // a decoded picture was found above the limit
    int width = 0, height = 0;              // the stream's size; 0 unknown
    bool dynamicHDRUnsafe = false;
    bool interlaced = false;
    double playbackRate = 1.0;
    double videoFps = 0.0;  // 0 unknown
    double displayMaximumFps = 60.0;
};

// The first rule that matches, in this order: an audio-only session has none;
// a decoded picture or the stream's size above the limit 20 (an unknown
// width: none); dynamic HDR 3; interlaced 4; faster than 1x 5; twice the frame
// rate at this speed above the display's refresh (half a frame of slack) 6.
std::int32_t staticInterpolationBypassCode(const InterpolationBypassInputs& in);

// Codes that come from the content (dynamic HDR, interlacing, the picture's
// format, siting or memory, an unknown reason, an engine that failed for it).
bool interpolationContentBypassCode(std::int32_t code);

// The localised tooltip of a code; empty when the code gives none.
std::string interpolationUnavailableDescription(std::int32_t code);

}  // namespace qx

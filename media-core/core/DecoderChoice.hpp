// Whether a video stream must be decoded in software from the start: the
// hardware path takes no RGB pictures and no H.264 4:4:4 profiles.
#pragma once

struct AVCodecParameters;

namespace qx {

// matrix: the stream's colour matrix after completion (0 is RGB); forced: the
// user or the session asked for software decoding.
bool softwareDecodingRequired(const AVCodecParameters* par, int matrix, bool forced);

}  // namespace qx

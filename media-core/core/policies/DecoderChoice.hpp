// Whether a video stream must be decoded in software from the start: the
// hardware path takes no RGB pictures and no H.264 4:4:4 profiles.
#pragma once

struct AVCodecParameters;

namespace qx {

// matrix: the stream's colour matrix after completion (0 is RGB); forced: the
// user or the session asked for software decoding.
bool softwareDecodingRequired(const AVCodecParameters* par, int matrix, bool forced);

}  // namespace qx

#include <cstdint>

namespace qx {

// The signature of a stream's decoding set-up: chroma subsampling (bits 0-3),
// bit depth (4-9), profile + 1 (12-31, 0 unknown), codec id (32-63). Streams
// with equal signatures cost the hardware decoder the same first set-up.
std::uint64_t streamSignature(const AVCodecParameters* par);
// The depth of the pixel format's first component, else the parameters' raw
// sample bits when positive, else 8.
int streamBitDepth(const AVCodecParameters* par);

// Process-wide (any thread): the signatures whose first picture the hardware
// decoder has delivered, and whether a hardware decoder was set up at all.
bool streamSignatureKnown(std::uint64_t signature);
void markStreamSignatureKnown(std::uint64_t signature);
bool hardwareDecoderLoaded();
void noteHardwareDecoderLoaded();
void forgetHardwareDecoderHistoryForTesting();

// Whether the one-frame software race is worth its cost: not for a stream the
// hardware decoder already warmed up for, nor for large high-depth pictures
// once the hardware decoder is loaded (it is then faster than the race).
bool firstFrameRaceWorthIt(bool signatureKnown, bool hardwareLoaded, int width, int height, int bitDepth);

}  // namespace qx

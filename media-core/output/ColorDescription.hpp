// Colour descriptions of a video: the stream header's FFmpeg values and the
// frames' colour attachments, mapped to the codes the video program and the
// layer colour keys use. Pure functions: any thread.
//
// Codes:
//   matrix    0 BT.709, 1 BT.2020, 2 BT.601, 3 SMPTE 240M
//   transfer  0 BT.709/BT.2020 SDR curve, 1 PQ, 2 HLG, 3 linear, 4 sRGB,
//             5 gamma 2.2, 6 gamma 2.8, 7 SMPTE ST 428 (gamma 2.6)
//   gamut     0 BT.709, 1 BT.2020, 2 SMPTE C, 3 EBU 3213, 4 Display P3 (D65), 5 DCI-P3
#pragma once

#include "platform/Attachments.hpp"
#include "platform/MediaStatus.hpp"

#include <cstdint>

namespace qx {

enum ColorMatrixCode : std::int32_t { kMatrixBT709 = 0, kMatrixBT2020 = 1, kMatrixBT601 = 2, kMatrixSMPTE240M = 3 };
enum TransferCode : std::int32_t {
    kTransferSdr = 0, kTransferPQ = 1, kTransferHLG = 2, kTransferLinear = 3,
    kTransferSRGB = 4, kTransferGamma22 = 5, kTransferGamma28 = 6, kTransferST428 = 7,
};
enum GamutCode : std::int32_t {
    kGamutBT709 = 0, kGamutBT2020 = 1, kGamutSMPTEC = 2, kGamutEBU3213 = 3, kGamutP3D65 = 4, kGamutDCIP3 = 5,
};

// The colour description the renderer draws with.
struct ColorDescription {
    std::int32_t matrix = kMatrixBT709;
    std::int32_t transfer = kTransferSdr;
    std::int32_t gamut = kGamutBT709;
    bool hdr = false;
    bool fullRange = false;
    bool declaredPrimaries = false;  // the stream header named the primaries
    bool declaredMatrix = false;     // the stream header named the matrix
    float peakNits = 1000.0f;
};

// From the stream header: FFmpeg's AVColorPrimaries, AVColorTransferCharacteristic,
// AVColorSpace and AVColorRange numbers, and the content peak (1000 when not positive).
ColorDescription colorDescriptionFromStream(int primaries, int transfer, int matrix, int range, float peakNits);

// Refines desc from a frame's colour attachments: the transfer may upgrade
// the description to HDR or refine a default SDR one, never the reverse; the
// matrix and primaries are read only where the stream left them open.
// Returns whether anything changed.
bool refineColorDescriptionFromFrame(const platform::Attachments& frame, ColorDescription& desc);

// The layer colour key for SDR output: 0 (sRGB) for HDR content, which the
// program tone-maps into sRGB, else 1 + gamut + 8 x transfer.
std::int32_t sdrLayerColorKey(bool hdr, std::int32_t gamut, std::int32_t transfer);

// How the video program reads a picture format: 8 or 10 bits, full range,
// three planes. supported is false for formats the program does not draw.
struct VideoFormatTraits {
    bool supported = false;
    std::int32_t bits = 8;
    bool fullRange = false;
    bool planar = false;
};
VideoFormatTraits videoFormatTraits(platform::OSType format);

}  // namespace qx

/*
 * Turns a video's colour signalling into the codes the renderer draws with. The stream header's
 * numbers give a first description, with guesses for what the header leaves open and two flags
 * recording what it declared. Frame attachments are then merged into that description, and the
 * flags decide whether matrix and primaries may still move, so the header step has to run first.
 * The layer colour key and the pixel format traits are separate lookups without state.
 */
#include "output/ColorDescription.hpp"

#include "platform/PixelBuffer.hpp"
#include "platform/PixelFormat.hpp"

#include <cstring>
#include <optional>
#include <string>

namespace qx {

namespace {

// FFmpeg's numbers (libavutil/pixfmt.h), kept here so the mapping reads as a table.
enum : int {
    kPriBT709 = 1, kPriUnspecified = 2, kPriBT470BG = 5, kPriSMPTE170M = 6, kPriSMPTE240M = 7,
    kPriBT2020 = 9, kPriSMPTE431 = 11, kPriSMPTE432 = 12,
};
enum : int {
    kTrcGamma22 = 4, kTrcGamma28 = 5, kTrcLinear = 8, kTrcIEC61966_2_1 = 13, kTrcSMPTE2084 = 16,
    kTrcSMPTE428 = 17, kTrcARIB_STD_B67 = 18,
};
enum : int { kSpcBT709 = 1, kSpcBT470BG = 5, kSpcSMPTE170M = 6, kSpcSMPTE240M = 7, kSpcBT2020NCL = 9, kSpcBT2020CL = 10 };
enum : int { kRangeJPEG = 2 };

bool equals(const std::optional<std::string>& value, const char* tag) { return value && *value == tag; }

}  // namespace

ColorDescription colorDescriptionFromStream(int primaries, int transfer, int matrix, int range, float peakNits) {
    ColorDescription d;
    switch (matrix) {
    case kSpcBT470BG: case kSpcSMPTE170M: d.matrix = kMatrixBT601; break;
    case kSpcBT2020NCL: case kSpcBT2020CL: d.matrix = kMatrixBT2020; break;
    case kSpcBT709: d.matrix = kMatrixBT709; break;
    case kSpcSMPTE240M: d.matrix = kMatrixSMPTE240M; break;
    // An unlisted matrix is inferred from the primaries: matrix 2 with primaries 9 gives BT.2020,
    // with primaries 2 it gives BT.709. declaredMatrix stays false for such a guess, so a frame's
    // tags can still replace it.
    default:
        switch (primaries) {
        case kPriBT470BG: case kPriSMPTE170M: d.matrix = kMatrixBT601; break;
        case kPriSMPTE240M: d.matrix = kMatrixSMPTE240M; break;
        case kPriBT2020: d.matrix = kMatrixBT2020; break;
        default: d.matrix = kMatrixBT709; break;
        }
    }
    switch (transfer) {
    case kTrcGamma22: d.transfer = kTransferGamma22; break;
    case kTrcGamma28: d.transfer = kTransferGamma28; break;
    case kTrcLinear: d.transfer = kTransferLinear; break;
    case kTrcIEC61966_2_1: d.transfer = kTransferSRGB; break;
    case kTrcSMPTE2084: d.transfer = kTransferPQ; d.hdr = true; break;
    case kTrcSMPTE428: d.transfer = kTransferST428; break;
    case kTrcARIB_STD_B67: d.transfer = kTransferHLG; d.hdr = true; break;
    // BT.709, unspecified and unlisted values all end here, the one SDR transfer a frame may later
    // refine.
    default: d.transfer = kTransferSdr; break;
    }
    switch (primaries) {
    case kPriBT709: d.gamut = kGamutBT709; break;
    case kPriBT470BG: d.gamut = kGamutEBU3213; break;
    case kPriSMPTE170M: case kPriSMPTE240M: d.gamut = kGamutSMPTEC; break;
    case kPriBT2020: d.gamut = kGamutBT2020; break;
    case kPriSMPTE431: d.gamut = kGamutDCIP3; break;
    case kPriSMPTE432: d.gamut = kGamutP3D65; break;
    default: {
        // Without named primaries a BT.2020 matrix implies the wide gamut: primaries 2 with matrix
        // 9 gives BT.2020. Named but unmapped primaries, such as 8, stay BT.709 whatever the
        // matrix.
        const bool undeclared = primaries < 1 || primaries == kPriUnspecified;
        d.gamut = undeclared && (matrix == kSpcBT2020NCL || matrix == kSpcBT2020CL) ? kGamutBT2020 : kGamutBT709;
    }
    }
    // The two flags use different tests: any positive primaries value other than 2 counts as
    // declared, even an unmapped one, while the matrix counts only when it is one of the mapped
    // values.
    d.declaredPrimaries = primaries > 0 && primaries != kPriUnspecified;
    d.declaredMatrix = matrix == kSpcBT709 || matrix == kSpcBT470BG || matrix == kSpcSMPTE170M ||
                       matrix == kSpcSMPTE240M || matrix == kSpcBT2020NCL || matrix == kSpcBT2020CL;
    d.fullRange = range == kRangeJPEG;
    d.peakNits = peakNits > 0 ? peakNits : 1000.0f;
    return d;
}

// Compares before each write, so feeding the same attachments again returns false.
bool refineColorDescriptionFromFrame(const platform::Attachments& frame, ColorDescription& d) {
    using namespace platform;
    bool changed = false;

    const auto transferTag = attachmentString(frame, kCVImageBufferTransferFunctionKey);
    if (transferTag) {
        // A tag not matched below leaves SDR here, which is never written: the condition needs
        // either HDR or a description that is already plain SDR, where nothing differs. HLG to PQ
        // does pass, as the new value is HDR.
        std::int32_t transfer = kTransferSdr;
        bool hdr = false;
        if (*transferTag == kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ) transfer = kTransferPQ, hdr = true;
        else if (*transferTag == kCVImageBufferTransferFunction_ITU_R_2100_HLG) transfer = kTransferHLG, hdr = true;
        else if (*transferTag == kCVImageBufferTransferFunction_Linear) transfer = kTransferLinear;
        else if (*transferTag == kCVImageBufferTransferFunction_sRGB) transfer = kTransferSRGB;
        else if (*transferTag == kCVImageBufferTransferFunction_SMPTE_ST_428_1) transfer = kTransferST428;
        const bool differs = transfer != d.transfer || hdr != d.hdr;
        // A frame may make the stream HDR or refine its default SDR curve, but
        // never turns HDR into SDR nor replaces a declared SDR transfer.
        if (differs && (hdr || (d.transfer == kTransferSdr && !d.hdr))) {
            d.transfer = transfer;
            d.hdr = hdr;
            changed = true;
        }
    }

    bool matrixFromFrame = false;
    if (!d.declaredMatrix) {
        const auto tag = attachmentString(frame, kCVImageBufferYCbCrMatrixKey);
        std::optional<std::int32_t> m;
        if (equals(tag, kCVImageBufferYCbCrMatrix_ITU_R_2020)) m = kMatrixBT2020;
        else if (equals(tag, kCVImageBufferYCbCrMatrix_ITU_R_601_4)) m = kMatrixBT601;
        else if (equals(tag, kCVImageBufferYCbCrMatrix_SMPTE_240M_1995)) m = kMatrixSMPTE240M;
        else if (equals(tag, kCVImageBufferYCbCrMatrix_ITU_R_709_2)) m = kMatrixBT709;
        // Even an unrecognised matrix tag counts: it changes nothing itself but stops the
        // primaries below from choosing the matrix.
        matrixFromFrame = tag.has_value();
        if (m && *m != d.matrix) d.matrix = *m, changed = true;
    }

    if (!d.declaredPrimaries) {
        const auto tag = attachmentString(frame, kCVImageBufferColorPrimariesKey);
        if (tag) {
            if (!d.declaredMatrix && !matrixFromFrame) {
                // With no matrix from header or frame, the primaries tag picks one; the P3 tags
                // keep BT.709.
                std::int32_t m = kMatrixBT709;
                if (*tag == kCVImageBufferColorPrimaries_ITU_R_2020) m = kMatrixBT2020;
                else if (*tag == kCVImageBufferColorPrimaries_SMPTE_C || *tag == kCVImageBufferColorPrimaries_EBU_3213)
                    m = kMatrixBT601;
                if (m != d.matrix) d.matrix = m, changed = true;
            }
            // An unmatched primaries tag means BT.709 here, even where the stream's matrix had
            // implied BT.2020.
            std::int32_t g = kGamutBT709;
            if (*tag == kCVImageBufferColorPrimaries_ITU_R_2020) g = kGamutBT2020;
            else if (*tag == kCVImageBufferColorPrimaries_SMPTE_C) g = kGamutSMPTEC;
            else if (*tag == kCVImageBufferColorPrimaries_EBU_3213) g = kGamutEBU3213;
            else if (*tag == kCVImageBufferColorPrimaries_P3_D65) g = kGamutP3D65;
            else if (*tag == kCVImageBufferColorPrimaries_DCI_P3) g = kGamutDCIP3;
            if (g != d.gamut) d.gamut = g, changed = true;
        }
    }
    return changed;
}

std::int32_t sdrLayerColorKey(bool hdr, std::int32_t gamut, std::int32_t transfer) {
    if (hdr) return 0;
    // The added 1 keeps SDR keys apart from HDR's 0. Gamut takes three bits and transfer the four
    // above, so pairs do not collide: P3 D65 (4) with sRGB (4) gives 1 + 4 + 32 = 37.
    return 1 + (gamut & 7) + ((transfer * 8) & 127);
}

VideoFormatTraits videoFormatTraits(platform::OSType format) {
    using namespace platform;
    // Values follow the member order: supported, bits, fullRange, planar.
    switch (format) {
    case kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange: return {true, 8, false, false};
    case kCVPixelFormatType_420YpCbCr8BiPlanarFullRange: return {true, 8, true, false};
    case kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange: return {true, 10, false, false};
    case kCVPixelFormatType_420YpCbCr10BiPlanarFullRange: return {true, 10, true, false};
    case kCVPixelFormatType_420YpCbCr8Planar: return {true, 8, false, true};
    case kCVPixelFormatType_420YpCbCr8PlanarFullRange: return {true, 8, true, true};
    case kPlanar16VideoRange: return {true, 10, false, true};
    case kPlanar16FullRange: return {true, 10, true, true};
    default: return {};
    }
}

}  // namespace qx

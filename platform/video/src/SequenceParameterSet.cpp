/*
 * Reads H.264 and HEVC sequence parameter sets into one SequenceHeaderInfo: picture size and
 * cropping, bit depth, reference and ordering limits, and timing. The fields have no fixed
 * offsets, so each one must be consumed in stream order, even where its value is dropped. The bit
 * reader's error is sticky and failed reads give 0, which lets checks wait until a group of fields
 * is read. Bad geometry rejects the whole set, whereas trouble in the later, optional parts still
 * returns what was read.
 */
#include "platform/SequenceParameterSet.hpp"

#include "platform/BitReader.hpp"
#include "platform/NalUnitHeader.hpp"
#include "platform/ParameterSetSyntax.hpp"

#include <algorithm>

namespace platform {
namespace {

constexpr std::uint32_t kMaxChromaFormat = 3;
constexpr std::uint32_t kH264MaxBitDepthMinus8 = 6;
constexpr std::uint32_t kHevcMaxBitDepthMinus8 = 8;
constexpr std::uint32_t kH264MaxRefFramesInCycle = 255;
constexpr std::uint32_t kH264MaxSizeInMbs = 1024;
constexpr int kHevcMaxSubLayersMinus1 = 6;
// NAL header, profile, constraint flags and level take one byte each.
constexpr std::size_t kH264MinUnit = 4;
// Two header bytes, one byte of ids and sub-layer count, and twelve of general profile, tier and
// level make 15, so at least one byte is left for what follows.
constexpr std::size_t kHevcMinUnit = 16;

bool sizeOk(std::int64_t w, std::int64_t h) {
    return w >= 1 && h >= 1 && w <= kMaxPictureDimension && h <= kMaxPictureDimension;
}

// The crop unit of one chroma format (H.264 7-19..7-22, H.265 table 6-1):
// the chroma subsampling, 1 without chroma or with colour planes apart.
int subWidth(int chromaArrayType) { return chromaArrayType == 1 || chromaArrayType == 2 ? 2 : 1; }
int subHeight(int chromaArrayType) { return chromaArrayType == 1 ? 2 : 1; }

// Crop offsets as read, each up to 2^32 - 2, times their unit: taken wide so a
// hostile offset only ever shrinks the size.
bool applyCrop(SequenceHeaderInfo& info, std::int64_t unitX, std::int64_t unitY, std::uint32_t l, std::uint32_t r,
               std::uint32_t t, std::uint32_t b) {
    const std::int64_t w = std::int64_t{info.codedWidth} - unitX * (std::int64_t{l} + r);
    const std::int64_t h = std::int64_t{info.codedHeight} - unitY * (std::int64_t{t} + b);
    // Passing this also bounds the casts below: with at least one sample left, the cropped amounts
    // are smaller than the coded size and fit an int.
    if (!sizeOk(w, h)) return false;
    info.cropLeft = static_cast<int>(unitX * l);
    info.cropRight = static_cast<int>(unitX * r);
    info.cropTop = static_cast<int>(unitY * t);
    info.cropBottom = static_cast<int>(unitY * b);
    info.width = static_cast<int>(w);
    info.height = static_cast<int>(h);
    return true;
}

// Both VUI timing fields; timingPresent only when both read and non-zero.
void readTiming(BitReader& r, SequenceHeaderInfo& info) {
    // Both are read before either is judged, so a zero value still leaves the reader at the next
    // field.
    const std::uint32_t units = r.bits(32);
    const std::uint32_t scale = r.bits(32);
    if (r.error() || units == 0 || scale == 0) return;
    info.timingPresent = true;
    info.numUnitsInTick = units;
    info.timeScale = scale;
}

void readH264Vui(BitReader& r, SequenceHeaderInfo& info) {
    if (!r.bit() || r.error()) return;  // vui_parameters_present_flag
    info.vuiPresent = true;
    skipVuiDisplayFields(r);
    if (r.bit()) {  // timing_info_present_flag
        readTiming(r, info);
        info.fixedFrameRate = r.bit() != 0;
    }
    const bool nalHrd = r.bit() != 0;
    const bool vclHrd = r.bit() != 0;
    info.hrdPresent = nalHrd || vclHrd;
    // hrd_parameters() is not walked; the flags after it are left unread.
    if (!info.hrdPresent) info.picStructPresent = r.bit() != 0;
    // Tells a fully read VUI from one that ran out of data, whose later fields are just zeros.
    info.vuiRead = !r.error();
}

void readHevcVui(BitReader& r, SequenceHeaderInfo& info) {
    if (!r.bit() || r.error()) return;  // vui_parameters_present_flag
    info.vuiPresent = true;
    skipVuiDisplayFields(r);
    r.bit();  // neutral_chroma_indication_flag
    info.fieldSeq = r.bit() != 0;
    info.frameFieldInfo = r.bit() != 0;
    if (r.bit()) {  // default_display_window_flag
        for (int i = 0; i < 4; ++i) r.ue();
    }
    if (r.bit()) {  // vui_timing_info_present_flag
        readTiming(r, info);
        info.pocProportionalToTiming = r.bit() != 0;
        if (info.pocProportionalToTiming) info.numTicksPocDiffOneMinus1 = r.ue();
        // This flag exists only inside the timing block, so without timing info hrdPresent keeps
        // its initial value.
        info.hrdPresent = r.bit() != 0;
    }
    info.vuiRead = !r.error();
}

}  // namespace

// H.264 states this directly. For HEVC it follows from the source flags, and a stream marked both
// progressive and interlaced does not count.
bool SequenceHeaderInfo::progressiveFramesOnly(bool hevc) const {
    if (!hevc) return frameMbsOnly;
    const HevcSourceFlags flags = hevcSourceFlags(generalProfileTierLevel);
    return flags.progressive && !flags.interlaced && flags.frameOnly;
}

std::optional<SequenceHeaderInfo> parseH264SequenceParameterSet(ParameterSet sps) {
    if (sps.size() < kH264MinUnit || sps.size() > kMaxParameterSetBytes || (sps[0] & 0x1F) != 7) return std::nullopt;
    // The one-byte NAL header is dropped, and the reader steps over emulation-prevention bytes,
    // which would otherwise shift the fields after them.
    BitReader r = BitReader::rbsp(sps.subspan(1));
    SequenceHeaderInfo info;
    info.profile = static_cast<int>(r.bits(8));
    info.constraintFlags = static_cast<int>(r.bits(8));
    info.level = static_cast<int>(r.bits(8));
    const std::uint32_t spsId = r.ue();
    if (spsId > kH264MaxSpsId) return std::nullopt;
    info.spsId = static_cast<int>(spsId);
    // Other profiles do not carry these fields, so reading them there would misplace the rest;
    // info keeps its defaults instead.
    if (h264HighProfile(static_cast<std::uint32_t>(info.profile))) {
        const std::uint32_t chroma = r.ue();
        if (chroma > kMaxChromaFormat) return std::nullopt;
        info.chromaFormat = static_cast<int>(chroma);
        if (chroma == 3) info.separateColourPlanes = r.bit() != 0;
        const std::uint32_t dl = r.ue(), dc = r.ue();
        if (dl > kH264MaxBitDepthMinus8 || dc > kH264MaxBitDepthMinus8) return std::nullopt;
        info.bitDepthLuma = static_cast<int>(dl) + 8;
        info.bitDepthChroma = static_cast<int>(dc) + 8;
        r.bit();        // qpprime_y_zero_transform_bypass_flag
        if (r.bit()) {  // seq_scaling_matrix_present_flag
            // 4:4:4 has four more 8x8 lists. The first six lists have 16 entries, the others 64.
            const int lists = chroma == 3 ? 12 : 8;
            for (int i = 0; i < lists && !r.error(); ++i)
                if (r.bit()) skipH264ScalingList(r, i < 6 ? 16 : 64);
        }
    }
    const std::uint32_t log2FrameNumMinus4 = r.ue();
    if (log2FrameNumMinus4 > kMaxLog2Minus4) return std::nullopt;
    info.log2MaxFrameNum = static_cast<int>(log2FrameNumMinus4) + 4;
    const std::uint32_t pocType = r.ue();
    if (pocType == 0) {
        const std::uint32_t log2PocMinus4 = r.ue();
        if (log2PocMinus4 > kMaxLog2Minus4) return std::nullopt;
        info.log2MaxPocLsb = static_cast<int>(log2PocMinus4) + 4;
    } else if (pocType == 1) {
        r.bit();  // delta_pic_order_always_zero_flag
        r.se();   // offset_for_non_ref_pic
        r.se();   // offset_for_top_to_bottom_field
        const std::uint32_t cycle = r.ue();
        if (cycle > kH264MaxRefFramesInCycle) return std::nullopt;
        // The count is bounded above, and the loop also stops at the first read error.
        for (std::uint32_t i = 0; i < cycle && !r.error(); ++i) r.se();
    } else if (pocType != 2) {
        return std::nullopt;
    }
    info.pocType = static_cast<int>(pocType);
    info.maxNumRefFrames = r.ue();
    r.bit();  // gaps_in_frame_num_value_allowed_flag
    // Initialisers in one declaration run left to right, so the width is read before the height.
    const std::uint32_t wMbs = r.ue() + 1, hMapUnits = r.ue() + 1;
    info.frameMbsOnly = r.bit() != 0;
    if (!info.frameMbsOnly) r.bit();  // mb_adaptive_frame_field_flag
    r.bit();                          // direct_8x8_inference_flag
    std::uint32_t cl = 0, cr = 0, ct = 0, cb = 0;
    if (r.bit()) {  // frame_cropping_flag
        cl = r.ue();
        cr = r.ue();
        ct = r.ue();
        cb = r.ue();
    }
    // wMbs and hMapUnits wrap to 0 from a code of 2^32 - 2; both ends count.
    if (r.error() || wMbs < 1 || hMapUnits < 1 || wMbs > kH264MaxSizeInMbs || hMapUnits > kH264MaxSizeInMbs)
        return std::nullopt;
    // When field coding is possible, a map unit covers two macroblock rows, and the vertical crop
    // unit doubles with it. A 1080-line picture is 68 units × 16 = 1088 with frames only, or 34 ×
    // 16 × 2 = 1088 otherwise; a bottom offset of 4 × 2 or 2 × 4 then removes 8 lines.
    const int fieldFactor = info.frameMbsOnly ? 1 : 2;
    info.codedWidth = static_cast<int>(wMbs) * 16;
    info.codedHeight = static_cast<int>(hMapUnits) * 16 * fieldFactor;
    // Separately coded colour planes are treated like monochrome, so cropping goes by single
    // samples across.
    const int chromaArray = info.separateColourPlanes ? 0 : info.chromaFormat;
    const int cropX = chromaArray == 0 ? 1 : subWidth(chromaArray);
    const int cropY = (chromaArray == 0 ? 1 : subHeight(chromaArray)) * fieldFactor;
    if (!applyCrop(info, cropX, cropY, cl, cr, ct, cb)) return std::nullopt;
    // Comes after the geometry is settled: a damaged VUI leaves vuiRead unset but does not reject
    // the set.
    readH264Vui(r, info);
    return info;
}

std::optional<SequenceHeaderInfo> parseHevcSequenceParameterSet(ParameterSet sps) {
    if (sps.size() < kHevcMinUnit || sps.size() > kMaxParameterSetBytes || platform::hevcNalType(sps[0]) != 33)
        return std::nullopt;
    // HEVC NAL headers are two bytes long, against one in H.264.
    BitReader r = BitReader::rbsp(sps.subspan(2));
    SequenceHeaderInfo info;
    info.vpsId = static_cast<int>(r.bits(4));
    const int maxSubLayersMinus1 = static_cast<int>(r.bits(3));
    // Three bits can hold 7, which the standard does not allow here.
    if (maxSubLayersMinus1 > kHevcMaxSubLayersMinus1) return std::nullopt;
    info.maxSubLayers = maxSubLayersMinus1 + 1;
    info.temporalIdNesting = r.bit() != 0;
    readHevcProfileTierLevel(r, maxSubLayersMinus1, info.generalProfileTierLevel);
    // The low five bits of the first byte are the profile number; the bits above hold profile
    // space and tier. The level is the last of the twelve bytes.
    info.profile = info.generalProfileTierLevel[0] & 0x1F;
    info.level = info.generalProfileTierLevel[11];
    const std::uint32_t spsId = r.ue();
    if (spsId > kHevcMaxSpsId) return std::nullopt;
    info.spsId = static_cast<int>(spsId);
    const std::uint32_t chroma = r.ue();
    if (chroma > kMaxChromaFormat) return std::nullopt;
    info.chromaFormat = static_cast<int>(chroma);
    if (chroma == 3) info.separateColourPlanes = r.bit() != 0;
    const std::uint32_t w = r.ue(), h = r.ue();
    // Checked while still unsigned 32-bit values, so the casts below cannot overflow.
    if (r.error() || !sizeOk(w, h)) return std::nullopt;
    info.codedWidth = static_cast<int>(w);
    info.codedHeight = static_cast<int>(h);
    std::uint32_t cl = 0, cr = 0, ct = 0, cb = 0;
    if (r.bit()) {  // conformance_window_flag
        cl = r.ue();
        cr = r.ue();
        ct = r.ue();
        cb = r.ue();
    }
    const std::uint32_t dl = r.ue(), dc = r.ue();
    if (r.error() || dl > kHevcMaxBitDepthMinus8 || dc > kHevcMaxBitDepthMinus8) return std::nullopt;
    info.bitDepthLuma = static_cast<int>(dl) + 8;
    info.bitDepthChroma = static_cast<int>(dc) + 8;
    const int chromaArray = info.separateColourPlanes ? 0 : info.chromaFormat;
    if (!applyCrop(info, subWidth(chromaArray), subHeight(chromaArray), cl, cr, ct, cb)) return std::nullopt;

    // The rest is read as far as it goes.
    const std::uint32_t log2PocMinus4 = r.ue();
    // The size and format above are already valid, so they are returned even though the rest
    // cannot be read.
    if (r.error() || log2PocMinus4 > kMaxLog2Minus4) {
        info.log2MaxPocLsb = 0;
        return info;
    }
    info.log2MaxPocLsb = static_cast<int>(log2PocMinus4) + 4;
    const bool orderingForEach = r.bit() != 0;  // sps_sub_layer_ordering_info_present_flag
    // If the flag is clear, one set of values is sent for the highest sub-layer, so with
    // maxSubLayersMinus1 of 2 the loop runs just for i = 2. Otherwise it runs for 0 to 2 and the
    // largest values are kept.
    for (int i = orderingForEach ? 0 : maxSubLayersMinus1; i <= maxSubLayersMinus1 && !r.error(); ++i) {
        info.maxDecPicBufferingMinus1 = std::max(info.maxDecPicBufferingMinus1, r.ue());
        info.maxNumReorderPics = std::max(info.maxNumReorderPics, r.ue());
        r.ue();  // sps_max_latency_increase_plus1
    }
    // Values 0 and 3 give a CTB of 8 << 3 = 64. Each is bounded as well as their sum, because the
    // unsigned sum can wrap: 4294967294 + 2 is 0.
    const std::uint32_t log2MinCbMinus3 = r.ue();
    const std::uint32_t log2DiffCb = r.ue();
    for (int i = 0; i < 4; ++i) r.ue();  // transform block sizes and hierarchy depths
    if (r.error()) return info;
    // CTBs are 16 to 64 luma samples (H.265 7.4.3.2.1).
    if (log2MinCbMinus3 + log2DiffCb <= 3 && log2MinCbMinus3 <= 3 && log2DiffCb <= 3)
        info.ctbSize = 8 << (log2MinCbMinus3 + log2DiffCb);
    // These fields are not kept, but the VUI starts right after them, so the reader has to pass
    // over them exactly. The picture order count length is needed for that.
    skipHevcSpsCodingTools(r, log2PocMinus4);
    readHevcVui(r, info);
    return info;
}

}  // namespace platform

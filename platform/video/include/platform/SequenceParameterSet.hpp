// The one reader of H.264 and HEVC sequence parameter sets (ITU-T H.264
// 7.3.2.1.1 with E.1.1, H.265 7.3.2.2 with E.2.1): the displayed picture size
// with its cropping, the profile, level and bit depths a decoder configuration
// record copies, the picture-order and frame-number sizes slice headers are
// read with, and the VUI frame timing.
//
// A set is taken when it reads through its geometry (the H.264 frame cropping,
// the HEVC bit depths) inside the ranges the syntax allows and with a
// displayed size of 1 to kMaxPictureDimension; what follows (the VUI) is read
// as far as it goes and says so in its own fields. Reads only inside the bytes
// given; pure, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace platform {

// A parameter set is one NAL unit without start code or length prefix,
// starting with its NAL header.
using ParameterSet = std::span<const std::uint8_t>;

// Limits of the sequence-header fields we accept; larger values are data
// errors, not sizes to allocate or loop over.
inline constexpr std::size_t kMaxParameterSetBytes = 65535;  // a 16-bit size field
inline constexpr int kMaxPictureDimension = 16384;
// The largest seq_parameter_set_id of each codec.
inline constexpr std::uint32_t kH264MaxSpsId = 31;
inline constexpr std::uint32_t kHevcMaxSpsId = 15;

struct SequenceHeaderInfo {
    int profile = 0;
    int constraintFlags = 0;  // H.264: the byte after profile_idc
    int level = 0;
    int spsId = 0;
    int vpsId = 0;         // HEVC
    int chromaFormat = 1;  // 0 mono, 1 4:2:0, 2 4:2:2, 3 4:4:4
    bool separateColourPlanes = false;
    int bitDepthLuma = 8;
    int bitDepthChroma = 8;
    int codedWidth = 0;  // luma samples before cropping (H.264: frame macroblocks times 16)
    int codedHeight = 0;
    int cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;  // luma samples off each edge
    int width = 0;                                                 // displayed (cropped) size
    int height = 0;
    bool frameMbsOnly = true;           // H.264; HEVC pictures are always frames
    int log2MaxFrameNum = 4;            // H.264
    int pocType = 0;                    // H.264 pic_order_cnt_type
    int log2MaxPocLsb = 4;              // H.264 with pocType 0; HEVC (0 when the field was out of range)
    std::uint32_t maxNumRefFrames = 0;  // H.264

    // HEVC only: the 12 bytes of the general profile/tier/level and the
    // sub-layer count, as the configuration record copies them.
    std::uint8_t generalProfileTierLevel[12] = {};
    int maxSubLayers = 1;
    bool temporalIdNesting = false;
    // HEVC, read past the bit depths when the syntax allows.
    std::uint32_t maxDecPicBufferingMinus1 = 0;  // the largest over the sub-layers
    std::uint32_t maxNumReorderPics = 0;         // the largest over the sub-layers
    int ctbSize = 0;                             // luma samples, 0 when not read

    // The VUI. timingPresent: both timing fields read and non-zero.
    bool vuiPresent = false;
    bool timingPresent = false;
    std::uint32_t numUnitsInTick = 0;
    std::uint32_t timeScale = 0;
    // vuiRead: the VUI was read without error through the fields below.
    bool vuiRead = false;
    bool fixedFrameRate = false;           // H.264 fixed_frame_rate_flag
    bool hrdPresent = false;               // H.264 NAL or VCL HRD; HEVC vui_hrd_parameters_present_flag
    bool picStructPresent = false;         // H.264, read only without HRD parameters
    bool fieldSeq = false;                 // HEVC field_seq_flag
    bool frameFieldInfo = false;           // HEVC frame_field_info_present_flag
    bool pocProportionalToTiming = false;  // HEVC
    std::uint32_t numTicksPocDiffOneMinus1 = 0;

    // HEVC general profile flags: progressive source, not interlaced,
    // frames only. H.264: frame_mbs_only_flag.
    bool progressiveFramesOnly(bool hevc) const;
};

std::optional<SequenceHeaderInfo> parseH264SequenceParameterSet(ParameterSet sps);
std::optional<SequenceHeaderInfo> parseHevcSequenceParameterSet(ParameterSet sps);

}  // namespace platform

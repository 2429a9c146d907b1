// The syntax checks that decide whether the presentation order and timing of
// a carved H.264 or HEVC stream can be inferred from its bytes alone (the
// inferred-order MP4 recovery, repair/Mp4InferredRecovery.hpp). Only streams
// whose syntax makes that safe pass: picture order counts of type 0 coded in
// every slice, whole progressive frames, a constant frame rate declared by
// the stream, no timing messages that could contradict the inferred timing,
// and one picture per access unit.
//
// checkInferredStream runs once on the first carved frame and builds the
// slice-parsing context; readInferredPicture runs on every frame and yields
// its picture order count and whether it is an IDR picture. The sequence
// parameter sets are read by platform/SequenceParameterSet.hpp, every other
// syntax element through platform::BitReader (ITU-T H.264 7.3 and Annex E,
// ITU-T H.265 7.3 and Annex E).
//
// Pure functions of the bytes given; any thread. Bounded: parameter sets of
// at most 2,048 bytes, headers read only as far as their fields go, SEI units
// of at most 65,536 bytes; a later frame's parameter sets are compared byte
// for byte, never parsed again.
#pragma once

#include "repair/SyntheticMoov.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qxtrial {

// The slice-parsing context the stream check builds from the first frame.
struct Mp4InferredStreamInfo {
    bool hevc = false;
    std::int32_t nalLengthSize = 4;
    std::int32_t log2MaxFrameNum = 0;  // H.264 frame_num width in bits
    std::int32_t log2MaxPocLsb = 0;    // pic_order_cnt_lsb width in bits
    std::int32_t spsId = 0;
    std::int32_t ppsId = 0;
    std::uint32_t timeScale = 0;      // the declared rate is timeScale / frameDuration
    std::uint32_t frameDuration = 0;
    std::uint32_t pictureUnits = 0;   // macroblocks (H.264) or coding tree blocks (HEVC) per picture
    std::int32_t sliceAddressBits = 0;  // HEVC slice_segment_address width in bits
    bool outputFlagPresent = false;     // HEVC output_flag_present_flag
    std::int32_t extraSliceHeaderBits = 0;  // HEVC num_extra_slice_header_bits
    // The parameter-set units (headers included) as the first frame holds them.
    std::vector<std::uint8_t> sps;
    std::vector<std::uint8_t> pps;
    std::vector<std::uint8_t> vps;  // HEVC only
};

// What the picture check reads of one frame.
struct Mp4InferredPicture {
    std::int32_t pocLsb = 0;  // pic_order_cnt_lsb; 0 for an HEVC IDR picture
    bool idr = false;
};

// Parameter-set units longer than this fail the stream check.
inline constexpr std::size_t kInferredMaxParameterSet = 2048;
// The largest H.264 picture in macroblocks (4,096 × 2,304).
inline constexpr std::uint32_t kInferredMaxMacroblocks = 0x9000;
// The largest HEVC picture in luma samples.
inline constexpr std::uint64_t kInferredMaxLumaSamples = 0x900000;
// The declared frame rate must lie within 1 to this many frames per second.
inline constexpr std::uint32_t kInferredMaxFps = 240;

// The stream check: the codec and NAL length size from the track (its
// codecName and configBox), then the first frame's SPS, PPS and (HEVC) VPS.
// True when the stream's syntax and declared frame rate allow order
// inference; info is then filled. info is reset first; on false it may be
// partly filled.
bool checkInferredStream(const qxresil::CarvedVideoTrack& track, const std::uint8_t* frame, std::size_t length,
                         Mp4InferredStreamInfo& info);

// The picture check of one frame: true when it holds exactly one picture
// with the first frame's parameter sets and no timing SEI. On false picture
// may hold the first slice's values; callers ignore them.
bool readInferredPicture(const std::uint8_t* frame, std::size_t length, const Mp4InferredStreamInfo& info,
                         Mp4InferredPicture& picture);

}  // namespace qxtrial

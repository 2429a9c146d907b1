// What kind of picture one length-prefixed H.264 or HEVC access unit (an MP4
// sample) holds, read from its NAL unit headers, SEI messages and first slice
// headers. Used to check that a sample flagged as a sync sample really starts
// a picture the decoder can begin with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace qx {

enum SamplePictureKind : int {
    kPictureUndecided = 0,   // nothing conclusive (no slice header could be read)
    kPictureIdr = 1,         // IDR (H.264) or IRAP (HEVC)
    kPictureRecoverable = 2, // recovery-point SEI, or only intra slices
    kPictureInter = 3,       // a P or B picture
};

// HEVC picture parameter sets as far as slice headers need them:
// num_extra_slice_header_bits per pps id.
using HevcPpsBits = std::map<unsigned, unsigned>;

// Collects the picture parameter sets of an HEVC configuration record.
HevcPpsBits hevcConfigParameterSets(const std::uint8_t* extradata, std::size_t size);

// lengthSize 1..4. At most kMaxNalUnitsScanned NAL units are looked at.
int samplePictureTypes(const std::uint8_t* data, std::size_t size, int lengthSize, bool hevc,
                       const HevcPpsBits* hevcPps);

inline constexpr int kMaxNalUnitsScanned = 256;

}  // namespace qx

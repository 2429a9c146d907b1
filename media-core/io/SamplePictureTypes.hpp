// What kind of picture one length-prefixed H.264 or HEVC access unit (an MP4
// sample) holds, read from its NAL unit headers, SEI messages and first slice
// headers. Used to check that a sample flagged as a sync sample really starts
// a picture the decoder can begin with.
#pragma once

#include "io/HevcSliceHeader.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qx {

enum SamplePictureKind : int {
    kPictureUndecided = 0,   // nothing conclusive (no slice header could be read)
    kPictureIdr = 1,         // IDR (H.264) or IRAP (HEVC)
    kPictureRecoverable = 2, // recovery-point SEI (H.264), or only intra slices
    kPictureInter = 3,       // a P or B picture
};

// The picture parameter sets of an HEVC configuration record as slice
// headers need them, in record order (a later entry of an id wins).
using HevcPpsBits = std::vector<HevcPpsSliceBits>;

// Collects the picture parameter sets of an HEVC configuration record. The
// walk stops at the first array or entry that does not fit or an entry
// shorter than 3 bytes (a damaged record: what follows is not trusted).
HevcPpsBits hevcConfigParameterSets(const std::uint8_t* extradata, std::size_t size);

// lengthSize 1..4. A NAL unit shorter than 2 bytes or running past the sample
// makes the sample undecided. HEVC slices other than IRAP units are judged
// only with hevcPps (may be null). At most kMaxNalUnitsScanned NAL units are
// looked at.
int samplePictureTypes(const std::uint8_t* data, std::size_t size, int lengthSize, bool hevc,
                       const HevcPpsBits* hevcPps);

inline constexpr int kMaxNalUnitsScanned = 256;

}  // namespace qx

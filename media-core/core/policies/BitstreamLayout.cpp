/*
 * Derives packet framing from the codec id first and the extradata second. MPEG video, AV1 and
 * unlisted codecs return at once; H.264 and HEVC go on to have their extradata inspected.
 */
#include "core/policies/BitstreamLayout.hpp"

namespace qx {
namespace {
constexpr int kH264 = 27, kHevc = 173, kAv1 = 225, kMpeg1 = 1, kMpeg2 = 2, kMpeg4 = 12;
// The HEVC decoder configuration record holds lengthSizeMinusOne in byte 21.
constexpr std::size_t kHevcRecordMinBytes = 23;
}  // namespace

BitstreamLayout bitstreamLayoutFor(int codecId, const std::uint8_t* extradata, std::size_t size) {
    BitstreamLayout layout;
    if (!extradata) size = 0;
    switch (codecId) {
        case kH264: layout.sc = 3; break;
        case kHevc: layout.sc = 4; layout.hevc = true; break;
        case kMpeg1:
        case kMpeg2: layout.sc = 1; layout.kind = 2; return layout;
        case kMpeg4: layout.sc = 2; layout.kind = 2; return layout;
        case kAv1: layout.kind = 3; return layout;
        default: return layout;
    }
    // Without extradata, start codes are assumed. Extradata matching neither form leaves kind at
    // 0, though sc and hevc are already set.
    if (size == 0) {
        layout.kind = 2;
    } else if (size > 6 && extradata[0] == 1) {
        layout.kind = 1;
        // The low two bits store the length minus one: 0xFF gives 3 + 1 = 4 bytes.
        if (codecId == kH264) layout.nalLengthSize = (extradata[4] & 3) + 1;
        else layout.nalLengthSize = size < kHevcRecordMinBytes ? 4 : (extradata[21] & 3) + 1;
    } else if ((size >= 3 && extradata[0] == 0 && extradata[1] == 0 && extradata[2] == 1) ||
               (size >= 4 && extradata[0] == 0 && extradata[1] == 0 && extradata[2] == 0 && extradata[3] == 1)) {
        layout.kind = 2;
    }
    return layout;
}

}  // namespace qx

// Length-prefixed NAL chain checks. In MP4 and Matroska an H.264 or HEVC
// sample is a chain of NAL units, each behind a big-endian length field of 1
// to 4 bytes (the size the codec configuration record gives). A wrong sample
// size or offset in a container table makes a sample start or end inside a
// unit, and the chain no longer adds up. These functions tell how a stream
// frames its units, whether one sample is an intact chain, and, when it is
// not, the one offset inside the sample from which a chain does close at its
// end (where a correct sample starts).
//
// Every function is pure, allocates at most one byte per examined offset of
// the anchor search's window, and answers malformed input with a verdict
// (damaged, 0, false), never with a failure. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx {

struct NalFraming {
    // 0 unknown (nothing is checked), 1 length-prefixed, 2 Annex B start
    // codes, 3 AV1 OBUs.
    std::int32_t kind = 0;
    std::int32_t lengthSize = 4;  // bytes of each length field, 1..4
    bool isHevc = false;
    std::uint8_t codecTag = 0;  // 3 H.264, 4 HEVC, 0 otherwise
};

enum NalChainVerdict : std::uint8_t {
    kNalChainNotChecked = 0,  // length size outside 1..4
    kNalChainClean = 1,
    kNalChainDamaged = 3,
};

struct NalChainCheck {
    std::uint8_t verdict = kNalChainNotChecked;
    // Bytes covered by whole units from the start: the offset of the unit that
    // broke the chain, the whole length of a clean chain, 0 when nothing can be said.
    std::int64_t walked = 0;
    std::int32_t units = 0;
    bool forbiddenBit = false;  // a unit header had forbidden_zero_bit set
    bool broken = false;        // the chain broke before the end of the sample
    bool hasVcl = false;        // a coded slice was walked
    std::int64_t resyncOffset = 0;  // the anchor after the break, 0 none
    bool resyncStartsPicture = false;
    // Filled by the demuxer's other syntax checks that share this record.
    std::int64_t detailOffset = -1;
    std::int32_t detailCode = 0;
};

// The longest stretch the anchor search examines after its start offset.
inline constexpr std::int64_t kNalAnchorWindow = 262144;

NalFraming nalFramingForCodec(bool isH264, bool isHevc, bool isAv1, const std::uint8_t* extradata,
                              std::size_t extradataSize);

NalChainCheck checkNalLengthChain(const std::uint8_t* buffer, std::size_t size, int lengthSize, bool isHevc);

// The one offset in [start, start + kNalAnchorWindow) from which a chain of
// units ends exactly at `length`; 0 when there is none or more than one
// (offsets that are units of the same chain agree). *startsPicture tells
// whether the anchor's first coded slice begins a picture. Linear in the
// window: each offset's reachability of the end is worked out once.
// *unitsExamined (may be null) receives how many unit headers were read.
std::int64_t scanNalChainAnchors(const std::uint8_t* buffer, std::size_t length, std::int64_t start, int lengthSize,
                                 bool isHevc, bool allowPictureStart, bool* startsPicture,
                                 std::int64_t* unitsExamined = nullptr);

// unit: the NAL unit with its header, without the length field.
bool isFirstSliceOfPicture(const std::uint8_t* unit, std::size_t unitLength, bool isHevc);

// Whether the whole buffer is one sample of legal length-prefixed units: each
// unit non-empty, inside the buffer, forbidden bit clear, an H.264 type of 1
// to 23 or an HEVC first byte of at most 81; the last unit ends at the
// buffer's end. *sawPicture (may be null) tells whether a coded slice (H.264
// types 1 to 5, HEVC types below 32) was among them.
bool nalChainCoversBuffer(const std::uint8_t* data, std::size_t length, int lengthSize, bool isHevc,
                          bool* sawPicture);

}  // namespace qx

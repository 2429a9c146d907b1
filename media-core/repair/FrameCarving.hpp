// Frame carving without a movie box: an MP4 or MOV file whose moov was never
// written, was cut off or was overwritten still holds its coded video in the
// mdat, but nothing says where one frame ends and the next begins. The
// open-failure step planMoovLostCarve finds the frames by the structure of the
// codec's own bit stream, describes them as one video track and lays a
// synthetic movie box (repair/SyntheticMoov.hpp) over the file as a byte
// patch, so the file opens as a plain video-only movie. Four carvers are tried
// in this order: ProRes frames at the start of the mdat, H.264 or HEVC access
// units as chains of length-prefixed NAL units, ProRes frames found by
// searching, and Motion JPEG images. The sound track is never rebuilt.
//
// Kind labels "mp4-carve-prores", "mp4-carve-h264", "mp4-carve-hevc",
// "mp4-carve-mjpeg".
//
// Pure functions of the reader on the thread that opens the file; the abort
// test is the only shared input. Bounded work: reads go through windows of at
// most 4 MiB (32 MiB while one JPEG image is measured), NAL headers are read
// as at most 64 bytes, the NAL carver makes at most eight passes of at most
// 4,000,000 units each, searches span at most 8 MiB, the Motion JPEG scan
// covers the first 1 GiB of the payload, and a track holds at most 200,000
// frames.
#pragma once

#include "io/Mp4BoxParser.hpp"
#include "io/PositionalReader.hpp"
#include "io/RecoveryPlan.hpp"
#include "repair/SyntheticMoov.hpp"

#include <cstdint>
#include <vector>

namespace qxresil {

inline constexpr std::uint32_t kCarveMaxFrames = 200000;

// The open-failure step: a plan whose patches correct a cut mdat's length and
// lay the synthetic movie box, or an empty plan.
RecoveryPlan planMoovLostCarve(const qx::PositionalReader& reader, std::int64_t fileSize, const AbortTest& abort);

// ProRes frames from start, each found at the end of the one before, with
// resynchronisation over damaged stretches. True with at least 2 frames.
bool carveProResFrames(const qx::PositionalReader& reader, std::int64_t start, std::int64_t end,
                       CarvedVideoTrack& track, const AbortTest& abort);

// Length-prefixed H.264 or HEVC access units: the one reading of the range
// (codec and NAL length size) that explains it whole, or false. With
// tailMayBeCut (the range ends where the file was cut off) a reading whose
// last NAL unit runs past the end also explains it: the access unit cut
// there is left out.
bool carveNalVideoFrames(const qx::PositionalReader& reader, std::int64_t start, std::int64_t end,
                         CarvedVideoTrack& track, const AbortTest& abort, bool allowBFrames,
                         std::uint32_t maxFrames, bool* frameLimitHit = nullptr, bool tailMayBeCut = false);

// Motion JPEG images, each from its start of image to its end of image
// marker. True with at least 2 frames; *aborted is set when the abort test
// fired before a search (the step then has no plan).
bool carveMotionJpegFrames(const qx::PositionalReader& reader, std::int64_t start, std::int64_t end,
                           CarvedVideoTrack& track, const AbortTest& abort, bool* aborted = nullptr);

// One reading of the range by the NAL carver.
struct NalChainHypothesis {
    bool isHevc = false;
    std::int32_t nalLengthSize = 4;  // 1 to 4
    std::vector<CarvedFrame> frames;  // the access units
    std::vector<std::uint32_t> syncFrames;
    std::vector<std::uint8_t> firstSps;  // header included, at most 4,096 bytes
    bool hasBFrames = false;
};

// A read window over the carved range [start, end): at most 4 MiB at a time.
class CarveWindow {
public:
    CarveWindow(const qx::PositionalReader& reader, std::int64_t start, std::int64_t end);
    // n bytes at x (n clipped to the range end), or null when x lies outside
    // the range or the bytes cannot be read.
    const std::uint8_t* get(std::int64_t x, std::int64_t n);

private:
    const qx::PositionalReader& reader_;
    std::int64_t start_;
    std::int64_t end_;
    std::vector<std::uint8_t> bytes_;
    std::int64_t bytesAt_ = -1;
};

// The readings of [start, end) that explain the whole range as chains of NAL
// units (H.264 with length sizes 4, 3, 2, 1, then HEVC likewise); stops at
// the second one found. False when the abort test fired. *frameLimitHit is
// set when a reading failed for having more than maxFrames access units.
bool findNalChainHypotheses(const qx::PositionalReader& reader, std::int64_t start, std::int64_t end,
                            const AbortTest& abort, std::uint32_t maxFrames, std::vector<NalChainHypothesis>& found,
                            bool* frameLimitHit, bool tailMayBeCut = false);

// The track a single reading describes: the decoder configuration record from
// the first access unit, the picture size and the frame rate from the first
// SPS. False when the first access unit does not analyse to the reading's own
// framing or the SPS gives no size.
bool describeNalTrack(const qx::PositionalReader& reader, const NalChainHypothesis& reading, CarvedVideoTrack& track);

}  // namespace qxresil

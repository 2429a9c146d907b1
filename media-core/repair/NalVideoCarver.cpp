// H.264 and HEVC access units of an mdat without a movie box. The mdat holds
// NAL units, each behind a big-endian length of 1 to 4 bytes, but neither the
// codec nor the length size is known: the carver reads the range under every
// combination and keeps the reading that alone explains the whole range. A
// NAL unit that breaks the chain anywhere fails only that reading; two
// readings that both explain the range are refused rather than guessed.
#include "repair/FrameCarving.hpp"

#include "io/HevcSliceHeader.hpp"
#include "platform/BitReader.hpp"

#include <algorithm>

namespace qxresil {

namespace {

// A single get() can serve at most this much, because one refill reads no more; every size
// requested here (4096 bytes at most) must stay below it.
constexpr std::int64_t kWindowBytes = 4 << 20;
constexpr std::int64_t kMinRange = 64;
constexpr std::int64_t kHeaderBytes = 64;
constexpr std::int64_t kMaxSpsBytes = 4096;
constexpr std::uint64_t kMaxNalUnits = 4000000;
// Checked after each NAL unit, this bound also keeps the 32-bit frame size in closeUnit from
// overflowing.
constexpr std::int64_t kMaxAccessUnit = 64LL << 20;
constexpr std::uint64_t kAbortEvery = 65536;

enum class Walk { Success, Failed, Aborted };

// What the first bytes of a NAL unit cut off by the end of the range (as
// many of them as there are, up to three) say.
enum class CutUnit { Refused, StartsAccessUnit, Unknown };

// Applies the header tests of the full walk to as few as one byte, so a check needing a second or
// third byte is skipped when the range ends before it. Unknown makes the walk drop the access unit
// in progress.
CutUnit readCutUnit(CarveWindow& window, std::int64_t at, std::int64_t end, bool hevc) {
    if (at >= end) return CutUnit::Unknown;  // the cut fell inside the length field
    const std::int64_t n = std::min<std::int64_t>(3, end - at);
    const std::uint8_t* b = window.get(at, n);
    if (!b) return CutUnit::Refused;
    if (!hevc) {
        const int t = b[0] & 0x1F;
        if ((b[0] & 0x80) || t < 1 || t > 23) return CutUnit::Refused;
        if (t == 9 || t == 6 || t == 7 || t == 8 || t == 14 || t == 15) return CutUnit::StartsAccessUnit;
        // first_mb_in_slice is an Exp-Golomb code in which a leading 1 bit means 0: the byte 0x88
        // starts a slice at macroblock 0, hence a new picture.
        if (t <= 5 && n >= 2 && (b[1] & 0x80)) return CutUnit::StartsAccessUnit;
        return CutUnit::Unknown;
    }
    // The type sits in bits 1-6, so 0x51 >> 1 = 40 is the highest type accepted; a set forbidden
    // bit (0x80 and up) fails the same comparison. The low three bits of the second byte hold the
    // temporal id plus one, which may not be 0.
    if (b[0] > 0x51 || (n >= 2 && (b[1] & 0x07) == 0)) return CutUnit::Refused;
    const int t = b[0] >> 1;
    if (t == 35 || t == 32 || t == 33 || t == 34 || t == 39) return CutUnit::StartsAccessUnit;
    if (t <= 31 && n >= 3 && (b[2] & 0x80)) return CutUnit::StartsAccessUnit;
    return CutUnit::Unknown;
}

// Hops from length field to length field and groups the NAL units into access units. With 4-byte
// lengths, a unit of 100 bytes at x = 0 puts the next length field at 104. One implausible header
// or length ends the reading, and h may then be partly filled, so use it only on Success.
Walk walkHypothesis(CarveWindow& window, std::int64_t start, std::int64_t end, bool hevc, int lengthSize,
                    bool tailMayBeCut, const AbortTest& abort, std::uint32_t maxFrames, NalChainHypothesis& h,
                    bool* frameLimitHit) {
    h = NalChainHypothesis{};
    h.isHevc = hevc;
    h.nalLengthSize = lengthSize;
    std::vector<qx::HevcPpsSliceBits> ppsList;
    bool seenSps = false, seenPps = false, seenVps = false;
    bool firstSliceSeen = false, paramsBeforeFirstSlice = false;
    std::int64_t unitStart = -1;  // the current access unit
    bool unitHasSlice = false, unitSync = false;
    // The sync index is taken before the push, so it is the index of the frame being added. A
    // frame starts at the length field of its first NAL unit, so its bytes include the length
    // prefixes.
    const auto closeUnit = [&](std::int64_t at) {
        if (unitSync) h.syncFrames.push_back(static_cast<std::uint32_t>(h.frames.size()));
        h.frames.push_back({unitStart, static_cast<std::uint32_t>(at - unitStart)});
    };

    std::int64_t x = start;
    bool cut = false;  // the range ends inside the access unit at unitStart
    for (std::uint64_t count = 0; x < end; ++count) {
        if (count % kAbortEvery == 0 && abort && abort()) return Walk::Aborted;
        if (x + lengthSize > end) {
            if (!tailMayBeCut) return Walk::Failed;
            cut = true;  // inside a length field: the unit before may go on
            break;
        }
        const std::uint8_t* prefix = window.get(x, lengthSize);
        if (!prefix) return Walk::Failed;
        std::int64_t n = 0;
        // Big-endian: 00 00 01 2C gives 300. The value is taken out before the next get(), which
        // may refill the buffer under prefix.
        for (int i = 0; i < lengthSize; ++i) n = (n << 8) | prefix[i];
        // These minimums make the later reads of header[1] (H.264) and header[2] (HEVC) valid; a
        // zero length fails here too.
        if (n < (hevc ? 3 : 2)) return Walk::Failed;
        if (n > end - x - lengthSize) {
            // A recording cut off in the middle of its last frame: the whole
            // access units before it are the track.
            if (!tailMayBeCut) return Walk::Failed;
            const CutUnit cutUnit = readCutUnit(window, x + lengthSize, end, hevc);
            if (cutUnit == CutUnit::Refused) return Walk::Failed;
            // The access unit before the cut one is whole when the cut unit
            // begins a new one; otherwise the cut may run through it.
            if (cutUnit == CutUnit::StartsAccessUnit && unitHasSlice) closeUnit(x);
            cut = true;
            break;
        }
        const std::int64_t at = x + lengthSize;
        const std::int64_t headerLength = std::min(n, kHeaderBytes);
        const std::uint8_t* header = window.get(at, headerLength);
        if (!header) return Walk::Failed;

        bool slice = false, sync = false, delimiter = false, beginsUnit = false, firstOfPicture = false;
        bool isSps = false;
        if (!hevc) {
            if (header[0] & 0x80) return Walk::Failed;
            const int t = header[0] & 0x1F;
            if (t < 1 || t > 23) return Walk::Failed;
            if (t <= 5) {
                slice = true;
                sync = t == 5;
                auto r = platform::BitReader::rbsp(header + 1, static_cast<std::size_t>(headerLength - 1));
                r.ue();  // first_mb_in_slice
                const std::uint32_t sliceType = r.ue();
                // Slice types 5 to 9 repeat 0 to 4 for pictures whose slices all share one type,
                // so 1 and 6 both mean B.
                if (sliceType == 1 || sliceType == 6) h.hasBFrames = true;
                firstOfPicture = (header[1] & 0x80) != 0;
            } else if (t == 9) {
                delimiter = true;
            } else {
                beginsUnit = t == 6 || t == 7 || t == 8 || t == 14 || t == 15;
                if (t == 7) isSps = seenSps = true;
                if (t == 8) seenPps = true;
            }
        } else {
            if (header[0] > 0x51 || (header[1] & 0x07) == 0) return Walk::Failed;
            const int t = header[0] >> 1;
            if (t <= 31) {
                slice = true;
                // Types 16 to 21 are the BLA, IDR and CRA pictures, where decoding can start.
                sync = t >= 16 && t <= 21;
                firstOfPicture = (header[2] & 0x80) != 0;
                // The slice type lies behind extra header bits whose number the PPS sets, so the
                // parameter sets collected so far are passed along. Type 0 is B in HEVC.
                if (firstOfPicture &&
                    qx::hevcSliceType(header, static_cast<std::size_t>(headerLength), ppsList) == 0)
                    h.hasBFrames = true;
            } else if (t == 35) {
                delimiter = true;
            } else {
                beginsUnit = t == 32 || t == 33 || t == 34 || t == 39;
                if (t == 32) seenVps = true;
                if (t == 33) isSps = seenSps = true;
                if (t == 34) {
                    qx::HevcPpsSliceBits bits;
                    bool dependent = false;
                    if (qx::parseHevcPpsHeader(header, static_cast<std::size_t>(headerLength), bits.ppsId, dependent,
                                               bits.extraSliceHeaderBits)) {
                        // An HEVC PPS counts as seen only when its header parses; without one
                        // before the first slice the reading fails.
                        ppsList.push_back(bits);
                        seenPps = true;
                    }
                }
            }
        }
        if (isSps && h.firstSps.empty()) {
            const std::int64_t keep = std::min(n, kMaxSpsBytes);
            // This call may refill the window and leave header dangling, so header must not be
            // read below this point.
            const std::uint8_t* sps = window.get(at, keep);
            if (!sps) return Walk::Failed;
            h.firstSps.assign(sps, sps + keep);
        }

        // A new access unit opens only once the current one has a slice, which keeps leading
        // parameter sets with their picture. H.264 types 9, 7, 8, 5, 1 (the last starting a
        // picture) give two units: 9-7-8-5 and 1.
        if (unitStart < 0) {
            unitStart = x;
        } else if (unitHasSlice && (delimiter || beginsUnit || (slice && firstOfPicture))) {
            closeUnit(x);
            unitStart = x;
            unitHasSlice = false;
            unitSync = false;
        }
        if (slice && !firstSliceSeen) {
            firstSliceSeen = true;
            // Fixed at the first slice: parameter sets that arrive later do not rescue the
            // reading.
            paramsBeforeFirstSlice = seenSps && seenPps && (!hevc || seenVps);
        }
        if (slice) {
            unitHasSlice = true;
            if (sync) unitSync = true;
        }
        if (h.frames.size() > maxFrames) {
            if (frameLimitHit) *frameLimitHit = true;
            return Walk::Failed;
        }
        if (count + 1 > kMaxNalUnits) return Walk::Failed;
        x = at + n;
        if (x - unitStart > kMaxAccessUnit) return Walk::Failed;
    }
    // Trailing NAL units without a slice form no frame. After a cut, the unit in progress was
    // either closed already or may be incomplete, so it is not added here.
    if (unitHasSlice && !cut) closeUnit(x);
    if (h.frames.size() > maxFrames && frameLimitHit) *frameLimitHit = true;
    // The track must open on a sync frame and hold at least two frames.
    const bool ok = (x == end || cut) && h.frames.size() >= 2 && paramsBeforeFirstSlice && !h.syncFrames.empty() &&
                    h.syncFrames.front() == 0 && !h.firstSps.empty();
    return ok ? Walk::Success : Walk::Failed;
}

}  // namespace

CarveWindow::CarveWindow(const qx::PositionalReader& reader, std::int64_t start, std::int64_t end)
    : reader_(reader), start_(start), end_(end) {}

// Requests are clipped at the end of the range: with the end at 100, get(98, 4) yields two valid
// bytes, not null, so callers bound their own reads. The pointer lasts until a later call refills
// the buffer.
const std::uint8_t* CarveWindow::get(std::int64_t x, std::int64_t n) {
    if (x < start_ || x >= end_ || n < 0) return nullptr;
    n = std::min(n, end_ - x);
    const auto held = static_cast<std::int64_t>(bytes_.size());
    if (bytesAt_ >= 0 && x >= bytesAt_ && x + n <= bytesAt_ + held) return bytes_.data() + (x - bytesAt_);
    const std::int64_t want = std::min(end_ - x, kWindowBytes);
    bytes_.resize(static_cast<std::size_t>(want));
    std::int64_t got = 0;
    // The reader may return less than asked, so reading goes on until the window is full or a read
    // yields nothing.
    while (got < want) {
        const std::int64_t r = reader_(x + got, bytes_.data() + got, static_cast<std::uint64_t>(want - got));
        if (r <= 0) break;
        got += r;
    }
    if (got <= 0) {
        bytes_.clear();
        bytesAt_ = -1;
        return nullptr;
    }
    bytes_.resize(static_cast<std::size_t>(got));
    bytesAt_ = x;
    // A short refill stays held even when this request fails, and can still serve a smaller one.
    return got >= n ? bytes_.data() : nullptr;
}

// False means aborted, and found may then already hold a reading. True says only that the search
// finished: found has no reading, one, or two when ambiguous.
bool findNalChainHypotheses(const qx::PositionalReader& reader, std::int64_t start, std::int64_t end,
                            const AbortTest& abort, std::uint32_t maxFrames, std::vector<NalChainHypothesis>& found,
                            bool* frameLimitHit, bool tailMayBeCut) {
    found.clear();
    CarveWindow window(reader, start, end);
    for (const bool hevc : {false, true}) {
        for (const int lengthSize : {4, 3, 2, 1}) {
            if (abort && abort()) return false;
            NalChainHypothesis h;
            const Walk w = walkHypothesis(window, start, end, hevc, lengthSize, tailMayBeCut, abort, maxFrames, h, frameLimitHit);
            if (w == Walk::Aborted) return false;
            if (w != Walk::Success) continue;
            found.push_back(std::move(h));
            if (found.size() > 1) return true;  // ambiguous: no need to read further
        }
    }
    return true;
}

// Writes track only on full success, so a refused range leaves the caller's value as it was. The
// limit flag is shared by all readings: one that runs over sets it even if another then succeeds.
bool carveNalVideoFrames(const qx::PositionalReader& reader, std::int64_t start, std::int64_t end,
                         CarvedVideoTrack& track, const AbortTest& abort, bool allowBFrames,
                         std::uint32_t maxFrames, bool* frameLimitHit, bool tailMayBeCut) {
    if (frameLimitHit) *frameLimitHit = false;
    if (end - start < kMinRange) return false;
    std::vector<NalChainHypothesis> found;
    if (!findNalChainHypotheses(reader, start, end, abort, maxFrames, found, frameLimitHit, tailMayBeCut)) return false;
    if (found.size() != 1) return false;
    NalChainHypothesis& h = found.front();
    // The walk can succeed with one frame too many, since the last unit is closed after the loop's
    // own limit check.
    if (h.frames.size() > maxFrames) {
        if (frameLimitHit) *frameLimitHit = true;
        return false;
    }
    if (h.hasBFrames && !allowBFrames) return false;
    CarvedVideoTrack described;
    // Must come before the frames are moved out, because it reads the first frame through h.
    if (!describeNalTrack(reader, h, described)) return false;
    described.frames = std::move(h.frames);
    described.syncFrames = std::move(h.syncFrames);
    described.hasBFrames = h.hasBFrames;
    track = std::move(described);
    return true;
}

}  // namespace qxresil

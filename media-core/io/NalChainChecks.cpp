/*
 * Decides how a stream frames its NAL units and whether one sample is an intact chain of
 * length-prefixed units. The framing choice yields the length-field size that the chain walks take
 * as an argument. checkNalLengthChain steps from length field to length field; when a step does
 * not fit, it hands the rest of the sample to scanNalChainAnchors, which looks for a single offset
 * whose chain closes at the end. isFirstSliceOfPicture confirms picture starts for that search.
 * nalChainCoversBuffer is a separate yes-or-no walk that stops at the first illegal unit. Nothing
 * is kept between calls.
 */
#include "io/NalChainChecks.hpp"

#include "platform/BitReader.hpp"
#include "platform/ByteOrder.hpp"
#include "platform/NalUnitHeader.hpp"

#include <algorithm>
#include <vector>

namespace qx {

namespace {

int nalType(std::uint8_t header, bool isHevc) {
    return isHevc ? platform::hevcNalType(header) : platform::h264NalType(header);
}

// Every HEVC type below 32 counts, reserved ones included, while H.264 type 0 does not.
bool isCodedSlice(int type, bool isHevc) { return isHevc ? type < 32 : type >= 1 && type <= 5; }

// The unit begins with the first slice of a picture by its first header bit:
// first_mb_in_slice 0 (ue '1') for H.264, first_slice_segment_in_pic_flag for HEVC.
bool firstSliceBitSet(const std::uint8_t* unit, bool isHevc) { return (unit[isHevc ? 2 : 1] & 0x80) != 0; }

// Memo of the anchor search: one byte per offset from the search start.
enum : std::uint8_t {
    kKnown = 0x01,
    kReachesEnd = 0x02,
    kUnitsMask = 0x0C,  // units to the end: 0, 1 or 2 (two or more)
    kUnitsShift = 2,
    kHasSlice = 0x10,
    // Describes the first slice met along the chain, which may lie in a later unit than the one at
    // this offset.
    kFirstSliceStartsPicture = 0x20,
};

struct UnitStep {
    std::int64_t offset = 0;
    std::int64_t next = 0;
    bool slice = false;
    bool picture = false;
};

// One unit of an anchor candidate's chain at `offset`: false when it cannot be
// a unit there.
bool anchorUnitAt(const std::uint8_t* buffer, std::int64_t length, std::int64_t offset, int lengthSize, bool isHevc,
                  bool allowPictureStart, UnitStep& step) {
    const std::int64_t remaining = length - offset;
    if (remaining < lengthSize + 2) return false;
    const std::int64_t unitLength = platform::readBe(buffer + offset, lengthSize);
    // The minimum of 3 or 2 bytes covers the header plus the one byte firstSliceBitSet reads, so
    // the reads below stay inside the unit.
    if (unitLength < (isHevc ? 3 : 2) || unitLength > remaining - lengthSize) return false;
    const std::uint8_t* unit = buffer + offset + lengthSize;
    if (unit[0] & 0x80) return false;
    const int type = nalType(unit[0], isHevc);
    if (isHevc) {
        // 0x51 >> 1 is 40, so types above 40 are refused; the low three bits of the second byte
        // are the temporal id plus one, which is never 0 in a legal header.
        if (unit[0] > 0x51 || (unit[1] & 0x07) == 0) return false;
    } else if (type < 1 || type > 23) {
        return false;
    }
    step.offset = offset;
    step.next = offset + lengthSize + unitLength;
    step.slice = isCodedSlice(type, isHevc);
    step.picture = false;
    // A set first bit must be confirmed by parsing the slice header. When picture starts are not
    // allowed, one such slice disqualifies every chain that runs through it.
    if (step.slice && firstSliceBitSet(unit, isHevc)) {
        if (!allowPictureStart || !isFirstSliceOfPicture(unit, static_cast<std::size_t>(unitLength), isHevc))
            return false;
        step.picture = true;
    }
    return true;
}

}  // namespace

NalFraming nalFramingForCodec(bool isH264, bool isHevc, bool isAv1, const std::uint8_t* extradata,
                              std::size_t extradataSize) {
    NalFraming f;
    if (isAv1) {
        f.kind = 3;
        return f;
    }
    if (!isH264 && !isHevc) return f;
    f.isHevc = isHevc;
    f.codecTag = isHevc ? 4 : 3;
    if (!extradata || extradataSize == 0) {
        f.kind = 2;
        return f;
    }
    // A leading 1 is the version byte of a configuration record. The length size sits in the low
    // two bits as size minus one, so 0xFF gives 4. An HEVC record too short to be read whole falls
    // back to 4.
    if (extradataSize >= 7 && extradata[0] == 1) {
        f.kind = 1;
        if (!isHevc)
            f.lengthSize = (extradata[4] & 3) + 1;
        else
            f.lengthSize = extradataSize >= 23 ? (extradata[21] & 3) + 1 : 4;
        return f;
    }
    if (extradata[0] == 0) {
        const std::size_t last = std::min<std::size_t>(extradataSize - 1, 3);
        std::size_t i = 1;
        while (i <= last && extradata[i] == 0) ++i;
        // Accepts 00 00 01 and 00 00 00 01. The bound on i matters for extradata that is all
        // zeros, where i stops at the size; such data stays kind 0.
        if (i >= 2 && i < extradataSize && extradata[i] == 1) f.kind = 2;
    }
    return f;
}

NalChainCheck checkNalLengthChain(const std::uint8_t* buffer, std::size_t size, int lengthSize, bool isHevc) {
    NalChainCheck c;
    if (lengthSize < 1 || lengthSize > 4) return c;
    c.verdict = kNalChainDamaged;
    if (!buffer || size == 0) return c;
    const auto total = static_cast<std::int64_t>(size);
    std::int64_t off = 0;
    // At least one header byte must follow the length field, so a tail of lengthSize bytes or
    // fewer ends the walk and counts as a break.
    while (total - off > lengthSize) {
        const std::int64_t unitLength = platform::readBe(buffer + off, lengthSize);
        if (unitLength == 0 || unitLength > total - off - lengthSize) break;
        const std::uint8_t header = buffer[off + lengthSize];
        if (header & 0x80)
            c.forbiddenBit = true;
        else if (isCodedSlice(nalType(header, isHevc), isHevc))
            c.hasVcl = true;
        off += lengthSize + unitLength;
        ++c.units;
    }
    c.walked = off;
    // A forbidden bit alone makes the sample damaged but not broken: the lengths still add up, so
    // no anchor is searched.
    if (off == total) {
        c.verdict = c.forbiddenBit ? kNalChainDamaged : kNalChainClean;
        return c;
    }
    c.broken = true;
    if (off + lengthSize + 1 < total) {
        const std::uint8_t header = buffer[off + lengthSize];
        const int type = nalType(header, isHevc);
        // Picture starts are allowed after the break only if the broken unit is of a non-slice
        // type such as a parameter set or SEI, which can precede a picture's first slice. After a
        // broken slice, they would disqualify the chain.
        const bool allow =
            !(header & 0x80) && (isHevc ? type >= 32 && type <= 40 : type >= 6 && type <= 15);
        bool startsPicture = false;
        // The search begins one byte past the broken unit's header. With 4-byte lengths and a
        // break at 9, it starts at 14.
        c.resyncOffset = scanNalChainAnchors(buffer, size, off + lengthSize + 1, lengthSize, isHevc, allow,
                                             &startsPicture);
        c.resyncStartsPicture = allow && c.resyncOffset > 0 && startsPicture;
    }
    return c;
}

std::int64_t scanNalChainAnchors(const std::uint8_t* buffer, std::size_t length, std::int64_t start, int lengthSize,
                                 bool isHevc, bool allowPictureStart, bool* startsPicture,
                                 std::int64_t* unitsExamined) {
    if (startsPicture) *startsPicture = false;
    std::int64_t uncounted = 0;
    std::int64_t& examined = unitsExamined ? *unitsExamined : uncounted;
    examined = 0;
    const auto total = static_cast<std::int64_t>(length);
    if (!buffer || start < 0 || lengthSize < 1 || lengthSize > 4 || start >= total) return 0;
    const std::int64_t windowEnd = std::min(start + kNalAnchorWindow, total);
    if (start + lengthSize + 2 > windowEnd) return 0;

    // memo[o - start]: whether a chain from o closes exactly at the end, with
    // how many units, whether it walks a slice and whether its first slice
    // starts a picture. Every offset is judged once, so the search is linear.
    std::vector<std::uint8_t> memo(static_cast<std::size_t>(total - start + 1), 0);
    // The slot for the end offset is known from the start, with zero units. Since each step moves
    // forward and cannot pass the end, every walk stops here at the latest.
    memo.back() = kKnown | kReachesEnd;
    std::vector<UnitStep> path;
    // Walks forward until it meets a judged offset or an impossible unit, then carries that result
    // back over the path. An SEI followed by a final slice that starts a picture gives 0x37 for
    // the slice (one unit) and 0x3B for the SEI (two units).
    auto resolve = [&](std::int64_t from) -> std::uint8_t {
        path.clear();
        std::int64_t o = from;
        std::uint8_t state = 0;
        for (;;) {
            state = memo[static_cast<std::size_t>(o - start)];
            if (state & kKnown) break;
            UnitStep step;
            ++examined;
            if (!anchorUnitAt(buffer, total, o, lengthSize, isHevc, allowPictureStart, step)) {
                state = kKnown;
                memo[static_cast<std::size_t>(o - start)] = state;
                break;
            }
            path.push_back(step);
            o = step.next;
        }
        for (auto it = path.rbegin(); it != path.rend(); ++it) {
            std::uint8_t s = kKnown;
            if (state & kReachesEnd) {
                const int units = std::min(((state & kUnitsMask) >> kUnitsShift) + 1, 2);
                s |= kReachesEnd | static_cast<std::uint8_t>(units << kUnitsShift);
                if (it->slice || (state & kHasSlice)) s |= kHasSlice;
                // The slice nearest the chain's start decides; a non-slice unit inherits the
                // answer from what follows it.
                if (it->slice ? it->picture : (state & kFirstSliceStartsPicture) != 0) s |= kFirstSliceStartsPicture;
            }
            memo[static_cast<std::size_t>(it->offset - start)] = s;
            state = s;
        }
        return state;
    };
    // A lone unit is weak evidence, as a short length field matches the remaining size by chance
    // more easily. It therefore counts only with 4-byte lengths and where a picture may start.
    auto accepted = [&](std::uint8_t s) {
        if (!(s & kReachesEnd) || !(s & kHasSlice)) return false;
        const int units = (s & kUnitsMask) >> kUnitsShift;
        return units >= 2 || (units == 1 && allowPictureStart && lengthSize == 4);
    };

    std::int64_t answer = 0;
    bool answerPicture = false;
    std::vector<std::int64_t> answerUnits;  // ascending
    for (std::int64_t c = start; c + lengthSize + 3 <= windowEnd; ++c) {
        const std::uint8_t s = resolve(c);
        if (!accepted(s)) continue;
        // The empty list, not answer alone, shows that no candidate was accepted yet, because
        // offset 0 can itself be a candidate.
        if (answer == 0 && answerUnits.empty()) {
            answer = c;
            answerPicture = (s & kFirstSliceStartsPicture) != 0;
            UnitStep step;
            // The memo does not store where each unit ends, so the accepted chain is walked again
            // to collect its offsets.
            for (std::int64_t o = c; o < total;) {
                answerUnits.push_back(o);
                ++examined;
                if (!anchorUnitAt(buffer, total, o, lengthSize, isHevc, allowPictureStart, step)) break;
                o = step.next;
            }
            continue;
        }
        // Later units of the accepted chain also close at the end and are no conflict. With units
        // at 20, 50 and 90, candidate 50 is passed over, but 33 makes the result 0 even if its
        // chain joins at 50.
        if (std::binary_search(answerUnits.begin(), answerUnits.end(), c)) continue;
        return 0;  // two chains close at the end: no single answer
    }
    if (startsPicture) *startsPicture = answer > 0 && answerPicture;
    return answer;
}

bool isFirstSliceOfPicture(const std::uint8_t* unit, std::size_t unitLength, bool isHevc) {
    if (!unit) return false;
    if (isHevc) {
        if (unitLength < 3) return false;
        const int type = nalType(unit[0], true);
        auto r = platform::BitReader::rbsp(unit + 2, unitLength - 2);
        if (r.bit() != 1) return false;
        // Types 16 to 23 carry one extra flag between the first-slice bit and the parameter set
        // id; leaving it unread would shift the id.
        if (type >= 16 && type <= 23) r.bit();
        const std::uint32_t pps = r.ue();
        return !r.error() && pps < 64;
    }
    if (unitLength < 2) return false;
    auto r = platform::BitReader::rbsp(unit + 1, unitLength - 1);
    const std::uint32_t firstMb = r.ue();
    const std::uint32_t sliceType = r.ue();
    const std::uint32_t pps = r.ue();
    // The bits 1 0001000 1 read as 0, 7 and 0 and pass. The range limits reject random bytes that
    // merely begin with a set bit.
    return !r.error() && firstMb == 0 && sliceType < 10 && pps < 256;
}

bool nalChainCoversBuffer(const std::uint8_t* data, std::size_t length, int lengthSize, bool isHevc,
                          bool* sawPicture) {
    if (sawPicture) *sawPicture = false;
    if (!data || length == 0 || lengthSize <= 0 || lengthSize > 4) return false;
    bool picture = false;
    std::size_t pos = 0;
    while (pos < length) {
        if (length - pos < static_cast<std::size_t>(lengthSize)) return false;
        std::size_t unit = 0;
        for (int i = 0; i < lengthSize; ++i) unit = (unit << 8) | data[pos + i];
        pos += static_cast<std::size_t>(lengthSize);
        // Comparing with the bytes left, rather than adding unit to pos, cannot overflow.
        if (unit == 0 || unit > length - pos) return false;
        const std::uint8_t head = data[pos];
        if (head & 0x80) return false;
        if (isHevc) {
            // 81 is the largest first byte of type 40, and values below 64 are types below 32.
            if (head > 81) return false;
            if (head < 64) picture = true;
        } else {
            const int type = head & 0x1F;
            if (type < 1 || type > 23) return false;
            if (type <= 5) picture = true;
        }
        pos += unit;
    }
    // Reached only when the last unit ends exactly at length; on every failure sawPicture stays
    // false, even if slices were already walked.
    if (sawPicture) *sawPicture = picture;
    return true;
}

}  // namespace qx

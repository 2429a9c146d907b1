/*
 * Judges one packet by its bit layout, without decoding it, and reports the result in an
 * AccessUnitVerdict. checkAccessUnitSyntax unpacks the kind, length size and codec from its
 * integer arguments, settles the empty and all-zero cases, and hands the bytes to the checker for
 * that kind. Annex B data is accepted on its leading start code alone; only when that is missing
 * are later start codes listed and held against the codec's rules to find a resync point. AV1 OBUs
 * and length-prefixed NAL units are walked as chains instead. Nothing is kept between calls.
 */
#include "io/AccessUnitSyntax.hpp"

#include "io/Av1Obu.hpp"
#include "io/NalChainChecks.hpp"
#include "platform/NalUnitHeader.hpp"

#include <algorithm>
#include <vector>

namespace qx {

namespace {

// Bounds the search for the first start code; one that begins at or beyond this offset is not
// found and gives no resync offset.
constexpr std::size_t kFirstCodeSearch = 4096;
constexpr std::size_t kMaxListedCodes = 4096;

// offset is that of the first zero, so next sits at offset + 3 and the unit's further bytes start
// at offset + 4. Listing guarantees only that next lies inside the buffer; reading beyond it needs
// a bounds check.
struct StartCode {
    std::size_t offset;
    std::uint8_t next;  // the byte after 00 00 01
};

bool allZero(const std::uint8_t* data, std::size_t size) {
    return std::all_of(data, data + size, [](std::uint8_t b) { return b == 0; });
}

bool h264TypeAllowed(int type) {
    return (type >= 1 && type <= 12) || type == 14 || type == 15 || type == 19 || type == 20;
}

// Separates real start codes from 00 00 01 patterns that occur by chance: the codes must be
// plausible for the codec and include a coded picture.
bool codecRulesHold(const std::uint8_t* data, std::size_t size, std::int32_t codec,
                    const std::vector<StartCode>& codes) {
    if (codes.empty()) return false;
    switch (codec) {
    case kAnnexBMpeg12: {
        const std::uint8_t first = codes.front().next;
        if (first != 0xB3 && first != 0xB5 && first != 0xB8 && first != 0x00) return false;
        int lastType = -1;
        bool slice = false;
        for (const StartCode& c : codes) {
            if (c.next == 0x00) {
                lastType = c.offset + 5 < size ? (data[c.offset + 5] >> 3) & 7 : 0;
            } else if (c.next >= 0x01 && c.next <= 0xAF && lastType > 0) {
                slice = true;
            }
        }
        return slice && lastType > 0;
    }
    case kAnnexBMpeg4: {
        const std::uint8_t first = codes.front().next;
        if (!(first < 0x30 || first == 0xB0 || first == 0xB3 || first == 0xB5 || first == 0xB6)) return false;
        return std::any_of(codes.begin(), codes.end(), [](const StartCode& c) { return c.next == 0xB6; });
    }
    case kAnnexBH264: {
        bool slice = false;
        for (const StartCode& c : codes) {
            if ((c.next & 0x80) || !h264TypeAllowed(c.next & 0x1F)) return false;
            const int type = c.next & 0x1F;
            // A set top bit is first_mb_in_slice 0 in Exp-Golomb form, so only a slice that starts
            // a picture counts.
            if ((type == 1 || type == 5) && c.offset + 4 < size && (data[c.offset + 4] & 0x80)) slice = true;
        }
        return slice;
    }
    case kAnnexBHevc: {
        bool vcl = false;
        for (const StartCode& c : codes) {
            if (c.next & 0x80) return false;
            // The low three bits hold the temporal id plus one, which the standard forbids to be
            // 0.
            if (c.offset + 4 >= size || (data[c.offset + 4] & 7) == 0) return false;
            const int type = platform::hevcNalType(c.next);
            if (type > 40) return false;
            if (type <= 21 && c.offset + 5 < size && (data[c.offset + 5] & 0x80)) vcl = true;
        }
        return vcl;
    }
    default: return false;
    }
}

// An MPEG-1/2 sequence header whose start-code prefix lost one byte.
void checkDamagedSequencePrefix(const std::uint8_t* data, std::size_t size, AccessUnitVerdict& v) {
    if (size < 12 || data[3] != 0xB3) return;
    static constexpr std::uint8_t kPrefix[3] = {0x00, 0x00, 0x01};
    int differing = 0, at = -1;
    for (int i = 0; i < 3; ++i)
        if (data[i] != kPrefix[i]) {
            ++differing;
            at = i;
        }
    // An intact prefix has already made checkAnnexBUnits return, and two or more wrong bytes are
    // too weak a match to name one as damaged.
    if (differing != 1) return;
    // Width and height are 12 bits each and share data[5]: bytes 2D 01 E0 give 0x2D0 = 720 and
    // 0x1E0 = 480.
    const int width = (data[4] << 4) | (data[5] >> 4);
    const int height = ((data[5] & 0x0F) << 8) | data[6];
    const std::uint8_t aspectRate = data[7];
    const int rateCode = aspectRate & 0x0F;
    if (width == 0 || height == 0 || aspectRate < 0x10 || aspectRate > 0x4F || rateCode < 1 || rateCode > 8) return;
    // This is the marker bit after the 18-bit bit rate, which is 1 in a real sequence header.
    if (!(data[10] & 0x20)) return;
    v.fixable = true;
    v.badByte = at;
    v.expectedByte = kPrefix[at];
}

}  // namespace

AccessUnitVerdict checkAnnexBUnits(const std::uint8_t* data, std::size_t size, std::int32_t codec) {
    AccessUnitVerdict v;
    v.verdict = AccessUnitVerdict::kInvalid;
    if (!data || size == 0) return v;
    std::size_t zeros = 0;
    while (zeros < 4 && zeros < size && data[zeros] == 0) ++zeros;
    // Two to four zeros and a 1 are enough for kValid. The codec is not consulted and the rest is
    // not scanned, so units and sawPicture are nominal here.
    if (zeros >= 2 && zeros < size && data[zeros] == 1) {
        v.verdict = AccessUnitVerdict::kValid;
        v.validBytes = static_cast<std::int64_t>(size);
        v.units = 1;
        v.sawPicture = true;
        return v;
    }
    if (size <= 7 || codec == 0) return v;
    std::size_t first = 0;
    bool found = false;
    // The search starts at 1 because offset 0 was tested above; this also keeps a found offset
    // distinct from resyncOffset 0, which means none.
    for (std::size_t i = 1; i + 2 < size && i < kFirstCodeSearch; ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            first = i;
            found = true;
            break;
        }
    if (!found) return v;
    std::vector<StartCode> codes;
    for (std::size_t i = first; i + 4 <= size && codes.size() < kMaxListedCodes; ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            codes.push_back({i, data[i + 3]});
            // Together with the loop's own step this moves past the three prefix bytes, so the
            // next search begins at the code byte.
            i += 2;
        }
    // The verdict stays kInvalid even when the rules hold: the start of the buffer is damaged, and
    // only the resync offset is offered.
    if (codecRulesHold(data, size, codec, codes)) {
        v.resyncOffset = static_cast<std::int64_t>(first);
        v.sawPicture = true;
        v.units = static_cast<std::int32_t>(codes.size());
    }
    // Offset 12 is where the next start code falls after a sequence header without quantiser
    // matrices: 4 bytes of code and 8 of fields.
    if (codec == kAnnexBMpeg12 && first == 12) checkDamagedSequencePrefix(data, size, v);
    return v;
}

AccessUnitVerdict checkAv1ObuChain(const std::uint8_t* data, std::size_t size) {
    AccessUnitVerdict v;
    v.verdict = AccessUnitVerdict::kInvalid;
    if (!data) return v;
    std::size_t at = 0;
    while (at < size) {
        const std::uint8_t h = data[at];
        if (av1ObuForbiddenBit(h)) break;
        const int type = av1ObuType(h);
        const bool hasSize = av1ObuHasSizeField(h), reserved = h & 0x01;
        // end is at least one byte past at, even for an empty OBU, so the walk moves forward.
        std::size_t p = at + 1 + (av1ObuHasExtension(h) ? 1 : 0);
        if (p > size) break;
        std::size_t end;
        if (hasSize) {
            std::uint32_t length = 0;
            const int lengthBytes = readAnnexBLeb128(data + p, size - p, length);
            if (lengthBytes <= 0) break;
            p += static_cast<std::size_t>(lengthBytes);
            if (length > size - p) break;
            end = p + static_cast<std::size_t>(length);
        } else {
            // Without a size field the OBU takes the rest of the buffer, which would let noise
            // pass as one unit; reserved types and a set reserved bit are therefore refused here.
            if (type == 0 || (type > kObuTileList && type < kObuPadding) || reserved) break;
            end = size;
        }
        if (reserved) v.sawReserved = true;
        if (type == kObuFrameHeader || type == kObuTileGroup || type == kObuFrame) v.sawPicture = true;
        ++v.units;
        at = end;
        v.validBytes = static_cast<std::int64_t>(at);
    }
    if (v.units > 0 && at == size) {
        // A chain that closes but met a reserved bit is invalid without being broken, and
        // validBytes still covers the whole buffer.
        v.verdict = v.sawReserved ? AccessUnitVerdict::kInvalid : AccessUnitVerdict::kValid;
        v.validBytes = static_cast<std::int64_t>(size);
    } else {
        v.broken = v.units > 0 || size > 0;
    }
    return v;
}

// The shared NAL chain check walks the units, so a damaged first length whose
// rest still closes a chain gives the offset where it does.
AccessUnitVerdict checkLengthPrefixedUnits(const std::uint8_t* data, std::size_t size, int lengthSize, bool hevc) {
    AccessUnitVerdict v;
    const NalChainCheck c = checkNalLengthChain(data, size, lengthSize, hevc);
    // The default kNone is returned, so a chain that was not checked is not mistaken for an
    // invalid one.
    if (c.verdict == kNalChainNotChecked) return v;
    v.verdict = c.verdict == kNalChainClean ? AccessUnitVerdict::kValid : AccessUnitVerdict::kInvalid;
    v.validBytes = c.walked;
    v.units = c.units;
    v.sawReserved = c.forbiddenBit;
    v.broken = c.broken;
    v.sawPicture = c.hasVcl;
    v.resyncOffset = c.resyncOffset;
    return v;
}

AccessUnitVerdict checkAccessUnitSyntax(const std::uint8_t* data, std::size_t size, std::uint64_t kindAndLength,
                                        std::uint64_t options, std::int32_t mode) {
    AccessUnitVerdict v;
    // accessUnitKind(1, 4) is 0x400000001: the low byte selects the checker and the shift by 32
    // below yields length size 4.
    const std::uint64_t kind = kindAndLength & 0xFF;
    if (!data || size == 0) return v;
    if (mode == 1) {
        v.verdict = kind != 0 ? AccessUnitVerdict::kAllZero : AccessUnitVerdict::kNone;
        return v;
    }
    if (mode < 0 && allZero(data, size)) {
        v.verdict = kind != 0 ? AccessUnitVerdict::kAllZero : AccessUnitVerdict::kNone;
        return v;
    }
    switch (kind) {
    case kAccessUnitLengthPrefixed:
        return checkLengthPrefixedUnits(data, size, static_cast<int>(kindAndLength >> 32), options & kAccessUnitHevc);
    case kAccessUnitAnnexB: return checkAnnexBUnits(data, size, static_cast<std::int32_t>((options >> 8) & 0xFF));
    case kAccessUnitAv1: return checkAv1ObuChain(data, size);
    default: return v;
    }
}

}  // namespace qx

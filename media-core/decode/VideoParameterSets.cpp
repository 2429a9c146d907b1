/*
 * Finds NAL units in Annex B and length-prefixed buffers and derives parameter-set lists,
 * fingerprints and a scan verdict from them. The two unit walkers hand out views into the caller's
 * bytes, so a callback copies what it wants to keep. extractParameterSets picks a reader for the
 * input's form, and each reader rewrites what it accepts as one Annex B list with a validity flag.
 * spsFingerprint and hevcSpsScanVerdict take such a list, so extraction comes before them.
 */
#include "decode/VideoParameterSets.hpp"

#include "io/AvcConfigRecord.hpp"
#include "io/HevcConfigRecord.hpp"
#include "platform/BitReader.hpp"
#include "platform/NalUnitHeader.hpp"
#include "platform/ParameterSetSyntax.hpp"

namespace qx::vps {

void appendAnnexB(std::vector<std::uint8_t>& out, Bytes unit) {
    static constexpr std::uint8_t kCode[4] = {0, 0, 0, 1};
    out.insert(out.end(), kCode, kCode + 4);
    out.insert(out.end(), unit.begin(), unit.end());
}

namespace {

ParameterSetList fromAnnexB(Bytes data, bool hevc) {
    ParameterSetList r;
    // Without a start code the walk would visit nothing and the result would pass as valid and
    // empty, so such input is turned away here.
    if (data.size() < 4 || findStartCode(data, 0) == npos) return r;
    bool ok = true;
    const std::size_t header = nalHeaderBytes(hevc);
    forEachAnnexBUnit(data, [&](Bytes unit) {
        if (unit.size() < header) {  // also a start code at the very end
            ok = false;
            return false;
        }
        const int type = nalType(hevc, unit);
        // The first picture unit ends the search without making the list invalid; units after it
        // are neither collected nor checked.
        if (isPictureUnit(hevc, type)) return false;
        if (isParameterSet(hevc, type)) appendAnnexB(r.bytes, trimTrailingZeros(unit));
        return true;
    });
    r.valid = ok;
    if (!ok) r.bytes.clear();
    return r;
}

ParameterSetList fromLengthPrefixed(Bytes data, bool hevc, int lengthSize) {
    ParameterSetList r;
    if (lengthSize < 1 || lengthSize > 4) return r;
    const std::size_t header = nalHeaderBytes(hevc);
    bool ok = true;
    // The walk also reports true when the callback stops it, so ok is what tells a unit too short
    // for its header from a normal stop at a picture.
    const bool walked = forEachLengthPrefixedUnit(data, lengthSize, [&](Bytes unit) {
        if (unit.size() < header) {
            ok = false;
            return false;
        }
        const int type = nalType(hevc, unit);
        if (isPictureUnit(hevc, type)) return false;
        if (isParameterSet(hevc, type)) appendAnnexB(r.bytes, unit);
        return true;
    });
    r.valid = ok && walked;
    if (!r.valid) r.bytes.clear();
    return r;
}

ParameterSetList fromAvcC(Bytes d) {
    ParameterSetList r;
    if (d.empty() || d[0] != 1) return r;
    const bool whole = walkAvcConfigSets(d, [&](int, Bytes unit) {
        appendAnnexB(r.bytes, unit);
        return true;
    });
    if (!whole) return {};
    r.valid = true;  // bytes after the sets (high-profile extensions) are allowed
    return r;
}

ParameterSetList fromHvcC(Bytes d) {
    ParameterSetList r;
    if (d.empty() || d[0] != 1) return r;
    std::size_t end = 0;
    const bool whole = walkHevcConfigArrays(
        d,
        [&](int type, Bytes unit) {
            if (type == 32 || type == 33 || type == 34) appendAnnexB(r.bytes, unit);
            return true;
        },
        &end);
    if (!whole || end != d.size()) return {};  // bytes left over after the last array
    r.valid = true;
    return r;
}

}  // namespace

// The product wraps modulo 2^64. Feeding two pieces in turn equals feeding them joined, so unit
// boundaries leave no trace in the value.
std::uint64_t fingerprintFeed(std::uint64_t value, Bytes bytes) {
    for (std::uint8_t b : bytes) {
        value ^= b;
        value *= kFingerprintPrime;
    }
    return value;
}

std::uint64_t fingerprint(Bytes bytes) {
    if (bytes.empty()) return 0;
    return fingerprintFeed(kFingerprintSeed, bytes);
}

bool isParameterSet(bool hevc, int type) {
    return hevc ? (type == 32 || type == 33 || type == 34) : (type == 7 || type == 8);
}
bool isPictureUnit(bool hevc, int type) { return hevc ? (type >= 0 && type < 32) : (type >= 1 && type <= 5); }
bool isSequenceParameterSet(bool hevc, int type) { return hevc ? type == 33 : type == 7; }

int nalType(bool hevc, Bytes unit) {
    if (unit.empty()) return -1;
    return hevc ? platform::hevcNalType(unit[0]) : platform::h264NalType(unit[0]);
}

std::size_t findStartCode(Bytes d, std::size_t from) {
    const std::size_t n = d.size();
    if (n < 3) return npos;
    for (std::size_t i = from; i + 2 < n; ++i) {
        if (d[i + 2] > 1) {  // no code can end here or cover this byte as a zero
            i += 2;
            continue;
        }
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            // For 00 00 00 01 the match is found at its second byte, and stepping back one gives
            // the leading zero. The i > from test keeps the result from falling before the point
            // where the search began.
            if (i > from && d[i - 1] == 0) return i - 1;
            return i;
        }
    }
    return npos;
}

// Meaningful just at a position findStartCode returned: a third byte of 0 means the four-byte
// form, 1 the three-byte form.
std::size_t startCodeLength(Bytes d, std::size_t pos) { return pos + 2 < d.size() && d[pos + 2] == 0 ? 4 : 3; }

bool beginsWithStartCode(Bytes d) {
    return (d.size() >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1) ||
           (d.size() >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1);
}

void forEachAnnexBUnit(Bytes d, const std::function<bool(Bytes)>& fn) {
    std::size_t code = findStartCode(d, 0);
    while (code != npos) {
        // Traced on 00 00 01 67 00 00 00 01 68: the first code is at 0, the unit begins at 3 and
        // the next code is at 4, so the unit is the one byte 67; the second unit begins at 8 and
        // runs to the end.
        const std::size_t begin = code + startCodeLength(d, code);
        std::size_t next = begin <= d.size() ? findStartCode(d, begin) : npos;
        const std::size_t end = next == npos ? d.size() : next;
        const Bytes unit = begin <= end ? d.subspan(begin, end - begin) : Bytes{};
        if (!fn(unit)) return;
        code = next;
    }
}

Bytes trimTrailingZeros(Bytes unit) {
    std::size_t n = unit.size();
    while (n > 0 && unit[n - 1] == 0) --n;
    return unit.first(n);
}

bool forEachLengthPrefixedUnit(Bytes d, int lengthSize, const std::function<bool(Bytes)>& fn) {
    if (lengthSize < 1 || lengthSize > 4) return false;
    const std::size_t ls = static_cast<std::size_t>(lengthSize);
    std::size_t pos = 0;
    while (pos < d.size()) {
        // Both checks compare with the bytes left, which avoids a sum that could overflow. Units
        // before the fault have already gone to fn: with two-byte lengths, 00 02 AA BB 00 delivers
        // AA BB and then returns false.
        if (d.size() - pos < ls) return false;
        std::size_t len = 0;
        for (std::size_t i = 0; i < ls; ++i) len = (len << 8) | d[pos + i];
        pos += ls;
        if (len == 0 || len > d.size() - pos) return false;
        if (!fn(d.subspan(pos, len))) return true;
        pos += len;
    }
    return true;
}

std::uint64_t annexBParameterSetFingerprint(Bytes data, bool hevc) {
    // Zero doubles as the mark that nothing has been fed yet, which is why the seed is put in at
    // the first matching unit and a buffer without one returns 0.
    std::uint64_t fp = 0;
    forEachAnnexBUnit(data, [&](Bytes unit) {
        if (isParameterSet(hevc, nalType(hevc, unit)))
            fp = fingerprintFeed(fp == 0 ? kFingerprintSeed : fp, trimTrailingZeros(unit));
        return true;
    });
    return fp;
}

std::uint64_t lengthPrefixedParameterSetFingerprint(Bytes data, bool hevc, int lengthSize) {
    std::uint64_t fp = 0;
    forEachLengthPrefixedUnit(data, lengthSize, [&](Bytes unit) {
        if (isParameterSet(hevc, nalType(hevc, unit)))
            fp = fingerprintFeed(fp == 0 ? kFingerprintSeed : fp, trimTrailingZeros(unit));
        return true;
    });
    return fp;
}

ParameterSetList extractParameterSets(Bytes data, bool hevc, ExtractMode mode, int lengthSize) {
    if (data.empty()) return {{}, true};
    if (data.size() < 4) return {};
    switch (mode) {
        case ExtractMode::AnnexB: return fromAnnexB(data, hevc);
        case ExtractMode::LengthPrefixed: return fromLengthPrefixed(data, hevc, lengthSize);
        case ExtractMode::Record:
            // A start code opens with 0 and a record with its version 1, so the two forms cannot
            // be confused.
            if (beginsWithStartCode(data)) return fromAnnexB(data, hevc);
            return hevc ? fromHvcC(data) : fromAvcC(data);
    }
    return {};
}

std::uint64_t spsFingerprint(Bytes list, bool hevc) {
    std::uint64_t fp = 0;
    forEachAnnexBUnit(list, [&](Bytes unit) {
        if (isSequenceParameterSet(hevc, nalType(hevc, unit)))
            fp = fingerprintFeed(fp == 0 ? kFingerprintSeed : fp, trimTrailingZeros(unit));
        return true;
    });
    return fp;
}

int recordLengthSize(Bytes r, bool hevc) {
    if (hevc) return r.size() > 21 && r[0] == 1 ? (r[21] & 3) + 1 : 0;
    return r.size() > 4 && r[0] == 1 ? (r[4] & 3) + 1 : 0;
}

}  // namespace qx::vps

namespace qx::vps {

int hevcSpsScanVerdict(Bytes list) {
    // Only the SPS's leading fields are read: the general profile flags
    // judge a set whose later fields do not read.
    int proven = 0, unproven = 0;
    bool interlaced = false;
    forEachAnnexBUnit(list, [&](Bytes unit) {
        if (nalType(true, unit) != 33 || unit.size() < 3) return true;
        platform::BitReader r = platform::BitReader::rbsp(unit.subspan(2));
        r.skip(8);  // sps_video_parameter_set_id, sps_max_sub_layers_minus1, sps_temporal_id_nesting_flag
        std::uint8_t general[12] = {};
        // The general part comes first whatever the sub-layer count.
        platform::readHevcProfileTierLevel(r, 0, general);
        // An SPS that cannot be read counts as unproven, yet the walk goes on, since a later one
        // may still say interlaced.
        if (r.error()) {
            ++unproven;
            return true;
        }
        const platform::HevcSourceFlags flags = platform::hevcSourceFlags(general);
        if (flags.interlaced) {
            interlaced = true;
            return false;
        }
        if (flags.progressive && flags.frameOnly)
            ++proven;
        else
            ++unproven;
        return true;
    });
    if (interlaced) return 2;
    // One unproven SPS outweighs any number of proven ones, and a list without an SPS gives 0.
    return proven > 0 && unproven == 0 ? 1 : 0;
}

}  // namespace qx::vps

#include "decode/VideoParameterSets.hpp"
#include "platform/BitReader.hpp"
#include "platform/ByteOrder.hpp"

namespace qx::vps {

void appendAnnexB(std::vector<std::uint8_t>& out, Bytes unit) {
    static constexpr std::uint8_t kCode[4] = {0, 0, 0, 1};
    out.insert(out.end(), kCode, kCode + 4);
    out.insert(out.end(), unit.begin(), unit.end());
}

namespace {

// avcC: 5 fixed bytes, then the SPS count byte at offset 5.
constexpr std::size_t kAvcCSetsOffset = 6;
// hvcC: 22 fixed bytes, then the array count at offset 22.
constexpr std::size_t kHvcCArrayCountOffset = 22;
constexpr std::size_t kHvcCArraysOffset = 23;

ParameterSetList fromAnnexB(Bytes data, bool hevc) {
    ParameterSetList r;
    if (data.size() < 4 || findStartCode(data, 0) == npos) return r;
    bool ok = true;
    const std::size_t header = nalHeaderBytes(hevc);
    forEachAnnexBUnit(data, [&](Bytes unit) {
        if (unit.size() < header) {  // also a start code at the very end
            ok = false;
            return false;
        }
        const int type = nalType(hevc, unit);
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
    if (d.size() <= kAvcCSetsOffset || d[0] != 1) return r;
    std::size_t pos = kAvcCSetsOffset;
    auto readSets = [&](unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            if (pos + 2 > d.size()) return false;
            const std::size_t size = platform::readBe16(&d[pos]);
            pos += 2;
            if (size == 0 || size > d.size() - pos) return false;
            appendAnnexB(r.bytes, d.subspan(pos, size));
            pos += size;
        }
        return true;
    };
    if (!readSets(d[5] & 0x1F)) return {};
    if (pos >= d.size()) return {};  // the PPS count byte is missing
    const unsigned ppsCount = d[pos++];
    if (!readSets(ppsCount)) return {};
    r.valid = true;  // bytes after the sets (high-profile extensions) are allowed
    return r;
}

ParameterSetList fromHvcC(Bytes d) {
    ParameterSetList r;
    if (d.size() <= kHvcCArrayCountOffset || d[0] != 1) return r;
    const unsigned arrays = d[kHvcCArrayCountOffset];
    std::size_t pos = kHvcCArraysOffset;
    for (unsigned a = 0; a < arrays; ++a) {
        if (pos + 3 > d.size()) return {};
        const int type = d[pos] & 0x3F;
        const unsigned count = platform::readBe16(&d[pos + 1]);
        pos += 3;
        for (unsigned i = 0; i < count; ++i) {
            if (pos + 2 > d.size()) return {};
            const std::size_t size = platform::readBe16(&d[pos]);
            pos += 2;
            if (size == 0 || size > d.size() - pos) return {};
            if (type == 32 || type == 33 || type == 34) appendAnnexB(r.bytes, d.subspan(pos, size));
            pos += size;
        }
    }
    if (pos != d.size()) return {};  // bytes left over after the last array
    r.valid = true;
    return r;
}

}  // namespace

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
    return hevc ? hevcType(unit[0]) : h264Type(unit[0]);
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
            if (i > from && d[i - 1] == 0) return i - 1;
            return i;
        }
    }
    return npos;
}

std::size_t startCodeLength(Bytes d, std::size_t pos) { return pos + 2 < d.size() && d[pos + 2] == 0 ? 4 : 3; }

bool beginsWithStartCode(Bytes d) {
    return (d.size() >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1) ||
           (d.size() >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1);
}

void forEachAnnexBUnit(Bytes d, const std::function<bool(Bytes)>& fn) {
    std::size_t code = findStartCode(d, 0);
    while (code != npos) {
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
    // The general profile flags sit 6 bytes into the SPS payload (after the
    // 2-byte header): progressive source (bit 48), interlaced source (49),
    // frame-only constraint (51), counting from the first byte's top bit.
    constexpr std::size_t kMinSpsPayload = 13;
    int proven = 0, unproven = 0;
    bool interlaced = false;
    forEachAnnexBUnit(list, [&](Bytes unit) {
        if (nalType(true, unit) != 33 || unit.size() < 3) return true;
        const std::vector<std::uint8_t> rbsp = platform::unescapeRbsp(unit.subspan(2), kMinSpsPayload);
        if (rbsp.size() < kMinSpsPayload) {
            ++unproven;
            return true;
        }
        const bool progressiveSource = rbsp[6] & 0x80;
        const bool interlacedSource = rbsp[6] & 0x40;
        const bool frameOnly = rbsp[6] & 0x10;
        if (interlacedSource) {
            interlaced = true;
            return false;
        }
        if (progressiveSource && frameOnly)
            ++proven;
        else
            ++unproven;
        return true;
    });
    if (interlaced) return 2;
    return proven > 0 && unproven == 0 ? 1 : 0;
}

}  // namespace qx::vps

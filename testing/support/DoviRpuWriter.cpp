/*
 * Turns an Rpu description into the bytes tests feed to a reader, and wraps them for different
 * carriers. The level helpers and profile presets fill the description; body serialises it bit by
 * bit and closes it with a checksum and a stop byte. Its result then goes to one of the wrappers:
 * nalPayload, hevcNal and avcNal add a prefix byte and escaping, while t35 puts it into the
 * container built by emdf, ready to serve as an av1Obu payload. Apart from extension block
 * lengths, values are not checked, so a test can also write odd ones.
 */
#include "brimlo/testing/DoviRpuWriter.hpp"

#include "brimlo/testing/NalWriter.hpp"
#include "brimlo/testing/TsForge.hpp"

#include <stdexcept>

namespace brimlo::testing::dovi {
namespace {

constexpr std::uint8_t kPrefix = 0x19;
constexpr std::uint8_t kStopByte = 0x80;
constexpr std::uint8_t kT35Prefix[7] = {0xB5, 0x00, 0x3B, 0x00, 0x00, 0x08, 0x00};

// A fixed-point coefficient: the integer part (Exp-Golomb) and the fraction bits.
void coefficient(NalWriter& w, std::int64_t value, int denom, bool isSigned) {
    // The fraction is never negative, so the integer has to round down. With denom 4, -24 stands
    // for -1.5 and splits into -2 and 8/16; rounding towards zero would give -1 and a wrong sum.
    const std::int64_t integer = value >> denom;  // floor, also for negative values
    const std::uint64_t fraction = static_cast<std::uint64_t>(value) & ((std::uint64_t{1} << denom) - 1);
    if (isSigned) {
        w.se(static_cast<std::int32_t>(integer));
    } else {
        w.ue(static_cast<std::uint32_t>(integer));
    }
    w.bits(fraction, denom);
}

void extensionBlocks(NalWriter& w, const std::vector<ExtBlock>& blocks) {
    w.ue(static_cast<std::uint32_t>(blocks.size()));
    // Alignment happens once, after the count. The blocks follow without further alignment, and
    // since their length codes vary in size, later payloads need not start on a byte boundary.
    w.align();
    for (const ExtBlock& block : blocks) {
        int bits = 0;
        for (const auto& field : block.fields) bits += field.second;
        // A length of zero or more is taken as given; a negative one asks for the smallest number
        // of whole bytes. Level 1 has 36 bits and so gets 5 bytes, with 4 zero bits of padding.
        // The length does not count the level byte.
        const int length = block.length >= 0 ? block.length : (bits + 7) / 8;
        if (length * 8 < bits) throw std::invalid_argument("extension block shorter than its fields");
        w.ue(static_cast<std::uint32_t>(length));
        w.bits(static_cast<std::uint64_t>(block.level), 8);
        for (const auto& [value, n] : block.fields) w.bits(value, n);
        for (int i = bits; i < length * 8; ++i) w.bits(0, 1);
    }
}

// One piece spans the whole code range, 0 to 1023 at 10 bits.
Curve identityCurve(int blBitDepth, int denom) {
    return Curve{{0, (1 << blBitDepth) - 1}, {identityPiece(denom)}};
}

}  // namespace

Piece identityPiece(int coefLog2Denom) {
    Piece p;
    // Constant term 0 and slope 1.0, since one is 1 << coefLog2Denom in fixed point. The
    // denominator must match the one body writes.
    p.poly = {0, std::int64_t{1} << coefLog2Denom};
    return p;
}

ExtBlock level1(int minPq, int maxPq, int avgPq) {
    return {1, {{minPq, 12}, {maxPq, 12}, {avgPq, 12}}};
}

ExtBlock level2(int targetMaxPq, std::array<int, 5> trims, int msWeight) {
    ExtBlock b{2, {{targetMaxPq, 12}}};
    for (const int t : trims) b.fields.emplace_back(t, 12);
    // The weight may be negative; the mask keeps its 13-bit two's complement, so -1 becomes
    // 0x1FFF.
    b.fields.emplace_back(static_cast<std::uint64_t>(msWeight) & 0x1FFF, 13);
    return b;
}

ExtBlock level3(int minOffset, int maxOffset, int avgOffset) {
    return {3, {{minOffset, 12}, {maxOffset, 12}, {avgOffset, 12}}};
}

ExtBlock level5(int left, int right, int top, int bottom) {
    return {5, {{left, 13}, {right, 13}, {top, 13}, {bottom, 13}}};
}

// The length decides which optional fields are present, each step including those before it: 13
// brings the mid contrast and the clip trim but neither vector. It is also stored in the block, so
// extensionBlocks throws when it is too short for the fields added here.
ExtBlock level8(const Level8& l8) {
    ExtBlock b{8, {{l8.targetDisplayIndex, 8}}};
    for (const int t : l8.trims) b.fields.emplace_back(t, 12);
    b.fields.emplace_back(l8.msWeight, 12);
    if (l8.length >= 12) b.fields.emplace_back(l8.targetMidContrast, 12);
    if (l8.length >= 13) b.fields.emplace_back(l8.clipTrim, 12);
    if (l8.length >= 19) {
        for (const int v : l8.saturationVector) b.fields.emplace_back(v, 8);
    }
    if (l8.length >= 25) {
        for (const int v : l8.hueVector) b.fields.emplace_back(v, 8);
    }
    b.length = l8.length;
    return b;
}

ExtBlock level10(int targetDisplayIndex, int targetMaxPq, int targetMinPq, int primaryIndex,
                 const std::vector<int>& primaries) {
    ExtBlock b{10, {{targetDisplayIndex, 8}, {targetMaxPq, 12}, {targetMinPq, 12}, {primaryIndex, 8}}};
    // Without primaries the block has 8 + 12 + 12 + 8 = 40 bits, or 5 bytes. Each primary adds two
    // bytes, negative ones in two's complement.
    for (const int v : primaries) b.fields.emplace_back(static_cast<std::uint64_t>(v) & 0xFFFF, 16);
    return b;
}

ExtBlock level254(int dmMode, int dmVersionIndex) {
    return {254, {{dmMode, 8}, {dmVersionIndex, 8}}};
}

Rpu profile81() {
    Rpu rpu;
    rpu.dmV1 = {level1(0, 2081, 1000), level5(0, 0, 0, 0)};
    rpu.dmV2 = {level254(0, 2)};
    return rpu;
}

Rpu profile5() {
    // Keeps both extension lists of profile81 and replaces only the profile, the range flag and
    // the colour description.
    Rpu rpu = profile81();
    rpu.vdrRpuProfile = 0;
    rpu.blFullRange = true;
    rpu.color.yccToRgb = {8192, 799, 1681, 8192, -933, 1091, 8192, 267, -5545};
    rpu.color.yccOffset = {0, 1u << 27, 1u << 27};
    rpu.color.rgbToLms = {17081, -349, -349, -349, 17081, -349, -349, -349, 17081};
    rpu.color.signalColorSpace = 1;
    rpu.color.signalFullRange = 1;
    return rpu;
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
    return ts::crc32Mpeg2(data, size);
}

Bytes body(const Rpu& rpu, bool breakCrc) {
    NalWriter w;
    w.bits(rpu.rpuType, 6).bits(rpu.rpuFormat, 11).bits(rpu.vdrRpuProfile, 4).bits(rpu.vdrRpuLevel, 4);
    w.flag(rpu.seqInfoPresent);
    if (rpu.seqInfoPresent) {
        w.flag(rpu.chromaResamplingExplicitFilter).bits(0, 2);  // fixed-point coefficients
        w.ue(static_cast<std::uint32_t>(rpu.coefLog2Denom));
        w.bits(rpu.normalizedIdc, 2).flag(rpu.blFullRange);
        // These depths and flags are written only when bits 8 to 10 of the format are clear.
        if ((rpu.rpuFormat & 0x700) == 0) {
            w.ue(static_cast<std::uint32_t>(rpu.blBitDepth - 8));
            // Two values share one code, the depth in the low 8 bits: an idc of 1 with a 10-bit
            // layer gives 256 + 2 = 258.
            w.ue(static_cast<std::uint32_t>((rpu.extMappingIdc << 8) | (rpu.elBitDepth - 8)));
            w.ue(static_cast<std::uint32_t>(rpu.vdrBitDepth - 8));
            w.flag(rpu.spatialResampling).bits(rpu.dmCompression, 3).flag(rpu.elSpatialResampling);
            w.flag(rpu.disableResidual);
        }
    }
    w.flag(rpu.dmPresent).flag(rpu.usePrevVdrRpu);
    // Decides both the NLQ pivots before the partitions and the NLQ coefficients after the curves;
    // the two must agree or the reader loses its place.
    const bool useNlq = !rpu.disableResidual;
    if (rpu.usePrevVdrRpu) {
        w.ue(static_cast<std::uint32_t>(rpu.vdrRpuId));
    } else {
        // Works on a copy so that curves without pivots can become identities while the caller's
        // description stays as it is.
        std::array<Curve, 3> curves = rpu.curves;
        for (Curve& c : curves) {
            if (c.pivots.empty()) c = identityCurve(rpu.blBitDepth, rpu.coefLog2Denom);
        }
        w.ue(static_cast<std::uint32_t>(rpu.vdrRpuId));
        w.ue(static_cast<std::uint32_t>(rpu.mappingColorSpace));
        w.ue(static_cast<std::uint32_t>(rpu.mappingChromaFormatIdc));
        for (const Curve& c : curves) {
            // The count is stored less two, so a curve needs at least two pivots. Each pivot is
            // written as the difference from the one before: 0, 512, 1023 become 0, 512, 511. They
            // must therefore ascend.
            w.ue(static_cast<std::uint32_t>(c.pivots.size() - 2));
            int previous = 0;
            for (const int pivot : c.pivots) {
                w.bits(static_cast<std::uint64_t>(pivot - previous), rpu.blBitDepth);
                previous = pivot;
            }
        }
        if (useNlq) {
            w.bits(rpu.nlqMethod, 3);
            w.bits(rpu.nlqPivots[0], rpu.blBitDepth);
            w.bits(static_cast<std::uint64_t>(rpu.nlqPivots[1] - rpu.nlqPivots[0]), rpu.blBitDepth);
        }
        w.ue(static_cast<std::uint32_t>(rpu.numXPartitions - 1));
        w.ue(static_cast<std::uint32_t>(rpu.numYPartitions - 1));
        for (const Curve& c : curves) {
            // No piece count is written. It follows from the pivots, so a curve must hold one
            // piece fewer than it has pivots.
            for (const Piece& p : c.pieces) {
                w.ue(static_cast<std::uint32_t>(p.method));
                if (p.method == 0) {
                    w.ue(static_cast<std::uint32_t>(p.order - 1));
                    if (p.order == 1) w.flag(p.linearInterpolation);
                    for (int k = 0; k <= p.order; ++k) {
                        // Coefficients the caller left out are written as zero, since the order
                        // alone fixes how many follow: order 2 always takes three.
                        const std::int64_t v = k < static_cast<int>(p.poly.size()) ? p.poly[k] : 0;
                        coefficient(w, v, rpu.coefLog2Denom, true);
                    }
                } else {
                    // Two bits hold the order less one, which limits it to 1 to 4. Seven
                    // coefficients follow for each order.
                    w.bits(static_cast<std::uint64_t>(p.order - 1), 2);
                    coefficient(w, p.mmrConstant, rpu.coefLog2Denom, true);
                    for (int j = 0; j < p.order; ++j) {
                        for (int k = 0; k < 7; ++k) {
                            const std::int64_t v = j < static_cast<int>(p.mmr.size()) ? p.mmr[j][k] : 0;
                            coefficient(w, v, rpu.coefLog2Denom, true);
                        }
                    }
                }
            }
        }
        if (useNlq) {
            for (const Nlq& n : rpu.nlq) {
                w.bits(static_cast<std::uint64_t>(n.offset), rpu.elBitDepth);
                coefficient(w, static_cast<std::int64_t>(n.vdrInMax), rpu.coefLog2Denom, false);
                if (rpu.nlqMethod == 0) {
                    coefficient(w, static_cast<std::int64_t>(n.slope), rpu.coefLog2Denom, false);
                    coefficient(w, static_cast<std::int64_t>(n.threshold), rpu.coefLog2Denom, false);
                }
            }
        }
    }
    if (rpu.dmPresent) {
        const Color& c = rpu.color;
        w.ue(static_cast<std::uint32_t>(c.affectedDmId)).ue(static_cast<std::uint32_t>(c.currentDmId));
        w.ue(static_cast<std::uint32_t>(c.sceneRefresh));
        if (rpu.dmCompression == 0) {
            // Narrowing to 16 bits first keeps the sign extension out of the wider argument: -933
            // is passed as 64603.
            for (const std::int16_t v : c.yccToRgb) w.bits(static_cast<std::uint16_t>(v), 16);
            for (const std::uint32_t v : c.yccOffset) w.bits(v, 32);
            for (const std::int16_t v : c.rgbToLms) w.bits(static_cast<std::uint16_t>(v), 16);
            w.bits(c.signalEotf, 16).bits(c.signalEotfParam0, 16).bits(c.signalEotfParam1, 16);
            w.bits(c.signalEotfParam2, 32);
            w.bits(c.signalBitDepth, 5).bits(c.signalColorSpace, 2).bits(c.signalChromaFormat, 2);
            w.bits(c.signalFullRange, 2);
            w.bits(c.sourceMinPq, 12).bits(c.sourceMaxPq, 12).bits(c.sourceDiagonal, 10);
        }
        extensionBlocks(w, rpu.dmV1);
        // An empty second list is left out entirely instead of being written with a count of zero.
        if (!rpu.dmV2.empty()) extensionBlocks(w, rpu.dmV2);
    }
    // The checksum runs over whole bytes, so the padding has to be in place before it is computed.
    w.align();
    Bytes out = w.bytes();
    std::uint32_t crc = crc32(out.data(), out.size());
    // Flipping one bit of the checksum makes it wrong for certain while the data stays intact.
    if (breakCrc) crc ^= 1;
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(crc >> shift));
    out.push_back(kStopByte);
    return out;
}

Bytes prefixed(const Bytes& rpuBody) {
    // The prefix is added after the checksum was computed and is not covered by it.
    Bytes out{kPrefix};
    out.insert(out.end(), rpuBody.begin(), rpuBody.end());
    return out;
}

Bytes nalPayload(const Bytes& rpuBody) {
    return NalWriter::escape(prefixed(rpuBody));
}

Bytes hevcNal(const Bytes& rpuBody, int layerId) {
    // The six-bit layer id straddles the two header bytes, its top bit in the first. Type 62 with
    // layer 1 gives 0x7C 0x09.
    const Bytes header{static_cast<std::uint8_t>((62 << 1) | (layerId >> 5)),
                       static_cast<std::uint8_t>(((layerId & 0x1F) << 3) | 1)};
    return NalWriter::escape(prefixed(rpuBody), header);
}

Bytes avcNal(const Bytes& rpuBody) {
    return NalWriter::escape(prefixed(rpuBody), Bytes{28});
}

Bytes lengthPrefixed(const std::vector<Bytes>& units) {
    Bytes out;
    for (const Bytes& u : units) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(u.size() >> shift));
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

Bytes emdf(const Bytes& rpuBody) {
    NalWriter w;
    w.bits(0x1BE6841, 27);  // version 0, key 6, payload id 31 + 225, flags
    const std::size_t size = rpuBody.size();
    std::size_t bits = 27 + 9;
    // A size of 300 is written as 0 and 44, because (0 + 1) * 256 + 44 = 300. This form reaches
    // 65791, beyond which the first part no longer fits its 8 bits.
    if (size > 0xFF) {
        // Variable bits: ((first + 1) << 8) + second.
        w.bits((size >> 8) - 1, 8).bits(1, 1).bits(size & 0xFF, 8).bits(0, 1);
        bits += 9;
    } else {
        w.bits(size, 8).bits(0, 1);
    }
    for (const std::uint8_t b : rpuBody) w.bits(b, 8);
    w.bits(0x400, 17);  // the end payload id and emdf_protection
    bits += size * 8 + 17;
    // A short body gives 36 + 17 = 53 bits besides its whole bytes, which leaves 3 bits to fill;
    // the long size form leaves 2.
    const int pad = static_cast<int>((8 - bits % 8) % 8);
    w.bits((1u << pad) - 1, pad);  // one bits up to the byte boundary
    return w.bytes();
}

Bytes t35(const Bytes& rpuBody) {
    Bytes out(std::begin(kT35Prefix), std::end(kT35Prefix));
    const Bytes container = emdf(rpuBody);
    out.insert(out.end(), container.begin(), container.end());
    return out;
}

Bytes av1Obu(int type, const Bytes& payload, int temporalId, int spatialId) {
    // A negative temporalId leaves out the extension byte and its flag, and spatialId is then
    // ignored.
    Bytes out{static_cast<std::uint8_t>((type << 3) | 0x02 | (temporalId >= 0 ? 0x04 : 0))};
    if (temporalId >= 0) out.push_back(static_cast<std::uint8_t>((temporalId << 5) | (spatialId << 3)));
    std::size_t n = payload.size();
    // Seven bits go out at a time, lowest first, with the top bit set while more follow: 300
    // becomes 0xAC 0x02. Testing at the end lets an empty payload still write its single zero
    // byte.
    do {
        out.push_back(static_cast<std::uint8_t>((n & 0x7F) | (n > 0x7F ? 0x80 : 0)));
        n >>= 7;
    } while (n > 0);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

}  // namespace brimlo::testing::dovi

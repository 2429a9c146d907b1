/*
 * Works out which stored byte and bit carry entropy_coding_mode_flag, then looks for a key
 * packet's parameter set that departs from its avcC copy in that bit alone.
 * findPpsEntropyCandidate first collects the stored sets through readAvcc, whose NAL length size
 * it needs to split the packet. Each in-band set then goes through id parsing, flag location and a
 * byte comparison with the stored sets of its id. Nothing is patched here; the result is an offset
 * and both byte values.
 */
#include "repair/PpsEntropyCandidate.hpp"

#include "io/AvcConfigRecord.hpp"
#include "platform/PictureParameterSet.hpp"

#include <vector>

namespace qx {

namespace {

// Bit 23 is the last bit of unit byte 3 (23 / 8 + 1), so the flag is accepted in bytes 1 to 3
// only.
constexpr std::uint64_t kMaxFlagBit = 23;

}  // namespace

std::optional<PpsEntropyBit> locateH264PpsEntropyBit(const std::uint8_t* unit, std::size_t length) {
    if (!unit || length < 3 || (unit[0] & 0x1F) != 8) return std::nullopt;
    // An inserted 03 shifts the payload by one stored byte from there on, and the parsed bit
    // position would then name the wrong byte.
    for (std::size_t end = 3; end <= 6 && end < length; ++end)
        if (unit[end - 2] == 0 && unit[end - 1] == 0 && unit[end] == 3) return std::nullopt;
    const auto pps = platform::parseH264PictureParameterSetHeader({unit, length});
    if (!pps) return std::nullopt;
    const std::uint64_t p = pps->entropyCodingModeBit;
    if (p > kMaxFlagBit) return std::nullopt;
    PpsEntropyBit bit;
    // Adds 1 for the NAL header byte, which the bit position does not count: p = 10 gives byte 2
    // and mask 0x20.
    bit.byteIndex = static_cast<std::size_t>(p / 8 + 1);
    bit.mask = static_cast<std::uint8_t>(0x80u >> (p % 8));
    if (bit.byteIndex >= length) return std::nullopt;
    return bit;
}

}  // namespace qx

namespace qxresil {

namespace {

// A picture parameter set of the avcC record: its id and whole NAL unit.
struct KeptPps {
    std::uint32_t ppsId = 0;
    // Points into the caller's avcC bytes, so an entry must not outlive them.
    const std::uint8_t* unit = nullptr;
    std::size_t length = 0;
};

std::optional<std::uint32_t> ppsIdOf(const std::uint8_t* unit, std::size_t length) {
    const auto pps = platform::parseH264PictureParameterSetHeader({unit, length});
    if (!pps) return std::nullopt;
    return pps->ppsId;
}

// The record's NAL length size and picture parameter sets; false when the
// record is malformed or holds no usable PPS.
bool readAvcc(const std::uint8_t* avcc, std::size_t size, int& lengthSize, std::vector<KeptPps>& kept) {
    if (!avcc || size < 7 || avcc[0] != 1) return false;
    const std::span<const std::uint8_t> record(avcc, size);
    lengthSize = qx::avcRecordLengthSize(record);
    const bool whole = qx::walkAvcConfigSets(record, [&](int list, std::span<const std::uint8_t> unit) {
        if (list != qx::kAvcRecordPpsList) return true;
        if (unit.size() < 2) return false;
        if (const auto id = ppsIdOf(unit.data(), unit.size())) kept.push_back({*id, unit.data(), unit.size()});
        return true;
    });
    return whole && !kept.empty();
}

// The pair matches when every byte is equal but the flag's, which differs
// by exactly the flag's mask.
bool differsInFlagOnly(const std::uint8_t* inBand, const KeptPps& stored, std::size_t length,
                       const qx::PpsEntropyBit& bit) {
    if (stored.length != length) return false;
    for (std::size_t k = 0; k < length; ++k) {
        if (k == bit.byteIndex) {
            // Equal bytes give 0 here and fail too, so an in-band set identical to its stored copy
            // is no match.
            if ((inBand[k] ^ stored.unit[k]) != bit.mask) return false;
        } else if (inBand[k] != stored.unit[k]) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<PpsEntropyCandidate> findPpsEntropyCandidate(const std::uint8_t* avcc, std::size_t avccSize,
                                                           const std::uint8_t* packet, std::size_t packetSize,
                                                           std::int64_t packetPos) {
    int lengthSize = 4;
    std::vector<KeptPps> kept;
    if (!packet || packetPos < 0 || !readAvcc(avcc, avccSize, lengthSize, kept)) return std::nullopt;
    const std::size_t prefix = static_cast<std::size_t>(lengthSize);
    int matches = 0;
    PpsEntropyCandidate candidate;
    for (std::size_t i = 0; i + prefix <= packetSize;) {
        std::size_t len = 0;
        for (std::size_t k = 0; k < prefix; ++k) len = (len << 8) | packet[i + k];
        i += prefix;
        // i is at most packetSize here, so the subtraction cannot wrap. One bad length gives up
        // the whole packet, even after a match.
        if (len < 2 || len > packetSize - i) return std::nullopt;
        const std::uint8_t* unit = packet + i;
        const auto id = (unit[0] & 0x1F) == 8 ? ppsIdOf(unit, len) : std::nullopt;
        const auto located = id ? qx::locateH264PpsEntropyBit(unit, len) : std::nullopt;
        if (located) {
            const qx::PpsEntropyBit bit = *located;
            for (const KeptPps& stored : kept) {
                if (stored.ppsId != *id || !differsInFlagOnly(unit, stored, len, bit)) continue;
                // Pairs are counted, not sets: two identical stored entries make one in-band set
                // match twice, which is refused below.
                ++matches;
                // With packetPos 1000, the unit at 4 and the flag in byte 1, the offset is 1005.
                candidate.offset = packetPos + static_cast<std::int64_t>(i + bit.byteIndex);
                candidate.avccByte = stored.unit[bit.byteIndex];
                candidate.inBandByte = unit[bit.byteIndex];
                candidate.ppsId = stored.ppsId;
            }
        }
        i += len;
    }
    if (matches != 1) return std::nullopt;
    return candidate;
}

}  // namespace qxresil

/*
 * Stores HEVC parameter sets by id and checks that they link up. A unit enters through addNal,
 * which reads its ids and tests the byte total before it touches a slot. Parent ids are followed
 * only in resolve, on which validate and chainForPps rest, so a PPS may be stored before its SPS
 * or VPS. parseHevcConfigRecord fills a local bank and hands it over only when the whole record
 * has passed.
 */
#include "io/DoviParameterBank.hpp"

#include "io/HevcConfigRecord.hpp"
#include "io/NalBitReader.hpp"
#include "platform/ParameterSetSyntax.hpp"

#include <algorithm>
#include <span>
#include <utility>

namespace qx {

namespace {

constexpr int kVpsType = 32;
constexpr int kSpsType = 33;
constexpr int kPpsType = 34;
// A unit shorter than its header and one payload byte holds no id.
constexpr std::size_t kMinUnitBytes = 3;
// sps_max_sub_layers_minus1 may be 0 to 6.
constexpr std::uint32_t kMaxSubLayersMinus1 = 6;

// The two NAL header bytes: forbidden_zero_bit clear, nuh_temporal_id_plus1 not 0.
bool headerSound(const std::uint8_t* nal) { return (nal[0] & 0x80) == 0 && (nal[1] & 0x07) != 0; }

struct SetIds {
    std::uint32_t id = 0;
    std::uint32_t parent = 0;
};

// The id and parent id of a VPS, SPS or PPS; false for other types and for
// units that do not read.
bool readSetIds(const std::uint8_t* nal, std::size_t length, int type, SetIds& ids) {
    NalBitReader r(nal, length);
    switch (type) {
    case kVpsType:
        ids.id = r.readBits(4);
        ids.parent = 0;
        break;
    case kSpsType: {
        ids.parent = r.readBits(4);
        const std::uint32_t maxSubLayersMinus1 = r.readBits(3);
        if (maxSubLayersMinus1 > kMaxSubLayersMinus1) return false;
        r.skipBits(1);  // sps_temporal_id_nesting_flag
        // The SPS id lies behind the profile, tier and level data, whose length depends on the
        // sub-layer count, so that data has to be read through to reach the id.
        platform::readHevcProfileTierLevel(r.syntax(), static_cast<int>(maxSubLayersMinus1), nullptr);
        ids.id = r.readUe();
        break;
    }
    case kPpsType:
        ids.id = r.readUe();
        ids.parent = r.readUe();
        break;
    default: return false;
    }
    // These bounds let addNal and resolve index the slot arrays without further checks. VPS and
    // SPS share one limit because both tables have 16 slots.
    const std::size_t slots = type == kPpsType ? DoviParameterBank::kPpsSlots : DoviParameterBank::kVpsSlots;
    return r.ok() && ids.id < slots && ids.parent < DoviParameterBank::kSpsSlots;
}

}  // namespace

bool DoviParameterBank::addNal(const std::uint8_t* nal, std::size_t length, bool replace) {
    if (!nal || length < kMinUnitBytes || length > kMaxBytes || !headerSound(nal)) return false;
    // The top bit is known to be clear, so the shift leaves just the type: 0x40 gives 32, 0x42
    // gives 33 and 0x44 gives 34.
    const int type = nal[0] >> 1;
    SetIds ids;
    if (!readSetIds(nal, length, type, ids)) return false;
    Set& slot = type == kVpsType ? vps_[ids.id] : type == kSpsType ? sps_[ids.id] : pps_[ids.id];
    if (!replace && !slot.bytes.empty()) return std::equal(slot.bytes.begin(), slot.bytes.end(), nal, nal + length);
    // The replaced unit's bytes come off first: with 60000 stored, a 6000-byte unit replacing a
    // 500-byte one gives 65500, which still fits.
    const std::uint64_t total = bytes_ - slot.bytes.size() + length;
    if (total > kMaxBytes) return false;
    slot.bytes.assign(nal, nal + length);
    slot.parent = ids.parent;
    bytes_ = total;
    return true;
}

std::array<const DoviParameterBank::Set*, 3> DoviParameterBank::resolve(unsigned ppsId) const {
    if (ppsId >= kPpsSlots || pps_[ppsId].bytes.empty()) return {};
    const Set& pps = pps_[ppsId];
    const Set& sps = sps_[pps.parent];
    if (sps.bytes.empty()) return {};
    const Set& vps = vps_[sps.parent];
    if (vps.bytes.empty()) return {};
    return {&vps, &sps, &pps};
}

bool DoviParameterBank::chainForPps(unsigned ppsId, Chain& chain) const {
    const auto sets = resolve(ppsId);
    if (!sets[0]) return false;
    chain = {sets[0]->bytes, sets[1]->bytes, sets[2]->bytes};
    return true;
}

bool DoviParameterBank::validate() const {
    bool anyPps = false;
    for (unsigned id = 0; id < kPpsSlots; ++id) {
        if (pps_[id].bytes.empty()) continue;
        // A single PPS with a missing SPS or VPS fails the whole bank, even when other chains are
        // complete.
        if (!resolve(id)[0]) return false;
        anyPps = true;
    }
    return bytes_ > 0 && anyPps;
}

bool parseHevcConfigRecord(const std::uint8_t* bytes, std::size_t length, DoviParameterBank& out) {
    constexpr std::size_t kMinWithArrays = kHevcRecordHeaderBytes + 3;
    if (!bytes || length < kHevcRecordHeaderBytes || length > DoviParameterBank::kMaxBytes || bytes[0] != 1)
        return false;
    const int arrays = bytes[22];
    // A record with no arrays must end at its header. It passes here but fails validate later,
    // since it stores no PPS.
    if (arrays == 0 ? length != kHevcRecordHeaderBytes : length < kMinWithArrays) return false;
    DoviParameterBank bank;
    std::size_t end = 0;
    const bool whole = walkHevcConfigArrays(
        {bytes, length},
        [&](int type, std::span<const std::uint8_t> unit) {
            if (!headerSound(unit.data()) || hevcNalType(unit[0]) != type) return false;
            if (type < kVpsType || type > kPpsType) return true;  // SEI and the like: not kept
            // An exact repeat of a stored unit is accepted, while a different unit with the same
            // id ends the parse.
            return bank.addNal(unit.data(), unit.size(), false);
        },
        &end);
    if (!whole || end != length || !bank.validate()) return false;
    out = std::move(bank);
    return true;
}

}  // namespace qx

// qx::DoviParameterBank: the VPS, SPS and PPS units a Dolby Vision
// enhancement layer is decoded with, kept as whole NAL units (header and
// emulation-prevention bytes included) in slots indexed by their ids, each
// with the id of the set it refers to. They come from the enhancement
// layer's HEVC decoder configuration record (parseHevcConfigRecord) or from
// parameter-set units inside its packets (addNal).
//
// The bank is a fixed table of 96 slots with one byte total, never above
// kMaxBytes: a stream cannot make it grow without bound. Failed calls leave
// it as it was.
//
// Threads: a value of one thread at a time; copying copies every slot.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qx {

class DoviParameterBank {
public:
    // Slots by id: vps_video_parameter_set_id and sps_seq_parameter_set_id
    // are 4 bits, pps_pic_parameter_set_id at most 63.
    static constexpr std::size_t kVpsSlots = 16;
    static constexpr std::size_t kSpsSlots = 16;
    static constexpr std::size_t kPpsSlots = 64;
    // The most bytes all stored units may take together, and the longest unit.
    static constexpr std::size_t kMaxBytes = 65536;

    struct Set {
        std::vector<std::uint8_t> bytes;  // the whole NAL unit; empty: slot free
        std::uint32_t parent = 0;         // SPS: its VPS id; PPS: its SPS id; VPS: 0
    };
    // The units a picture of one PPS needs, in the order VPS, SPS, PPS.
    using Chain = std::array<std::vector<std::uint8_t>, 3>;

    // Stores one VPS (type 32), SPS (33) or PPS (34) unit. Without replace an
    // occupied slot stays as it is and the call succeeds only when it holds
    // the same bytes; with replace (or into a free slot) the unit is taken
    // when the total stays within kMaxBytes.
    bool addNal(const std::uint8_t* nal, std::size_t length, bool replace);

    // Every stored PPS resolves to a stored SPS and VPS, and one PPS at least is stored.
    bool validate() const;

    // Copies of the VPS, SPS and PPS a PPS refers to; false (chain untouched)
    // when the id is out of range or any of the three is missing.
    bool chainForPps(unsigned ppsId, Chain& chain) const;

    // The sum of the sizes of all stored units.
    std::uint64_t storedBytes() const { return bytes_; }
    const Set& vps(std::size_t id) const { return vps_.at(id); }
    const Set& sps(std::size_t id) const { return sps_.at(id); }
    const Set& pps(std::size_t id) const { return pps_.at(id); }

private:
    // The VPS, SPS and PPS of a PPS id; all null unless all three are stored.
    std::array<const Set*, 3> resolve(unsigned ppsId) const;

    std::array<Set, kVpsSlots> vps_;
    std::array<Set, kSpsSlots> sps_;
    std::array<Set, kPpsSlots> pps_;
    std::uint64_t bytes_ = 0;
};

// Parses an HEVC decoder configuration record (an 'hvcC' payload, 23 to
// 65,536 bytes, configurationVersion 1) into a fresh bank: every array read
// whole and ending exactly at the record's end, every unit's header sound and
// of its array's type, every VPS, SPS and PPS accepted by addNal without
// replacing (SEI and other units are skipped), and the bank valid. Only then
// is `out` replaced.
bool parseHevcConfigRecord(const std::uint8_t* bytes, std::size_t length, DoviParameterBank& out);

}  // namespace qx

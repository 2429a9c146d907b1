// The candidate of the H.264 picture parameter set entropy repair, found
// without I/O: an in-band picture parameter set of a key packet that equals
// its copy in the avcC record but for entropy_coding_mode_flag, and the file
// offset of the one byte that differs.
//
// Pure functions over the bytes given; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace qx {

// Where entropy_coding_mode_flag lies in a picture parameter set NAL unit:
// byte index into the unit (its header byte is index 0) and bit mask.
struct PpsEntropyBit {
    std::size_t byteIndex = 0;
    std::uint8_t mask = 0;
};

// Locates the flag of a PPS NAL unit (type 8, at least 3 bytes). Refused
// when an emulation-prevention sequence ends at byte 3 to 6 (stored byte
// positions would no longer be payload bit positions), when pps_id exceeds
// 255 or seq_parameter_set_id 31, or when the two ids take more than 24 bits.
std::optional<PpsEntropyBit> locateH264PpsEntropyBit(const std::uint8_t* unit, std::size_t length);

}  // namespace qx

namespace qxresil {

// The single byte that differs: its file offset, the two values and the id
// of the picture parameter set that holds it.
struct PpsEntropyCandidate {
    std::int64_t offset = -1;
    std::uint8_t avccByte = 0;
    std::uint8_t inBandByte = 0;
    std::uint32_t ppsId = 0;
};

// Steps of the check that need no I/O: the picture parameter sets of the avcC
// record, the NAL units of one key packet (at file position packetPos), and
// exactly one in-band PPS that equals an avcC entry of its id and length but
// for its entropy flag. Nothing when the record or the packet is malformed,
// nothing matches, or more than one pair matches.
std::optional<PpsEntropyCandidate> findPpsEntropyCandidate(const std::uint8_t* avcc, std::size_t avccSize,
                                                           const std::uint8_t* packet, std::size_t packetSize,
                                                           std::int64_t packetPos);

}  // namespace qxresil

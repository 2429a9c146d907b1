// The in-band picture parameter sets of an MP4 fixture with H.264 video: where
// the copies of the avcC record's PPS lie in band, and where their
// entropy_coding_mode_flag sits, so a test can flip it in a copy or in the
// record alone.
#pragma once

#include <cstdint>
#include <vector>

namespace qxtest {

struct PpsFlag {
    std::int64_t offset = -1;  // file offset of the byte holding the flag
    std::uint8_t mask = 0;
};

struct PpsCopies {
    PpsFlag record;                // the flag in the avcC record
    std::vector<PpsFlag> inBand;   // the flag in each in-band copy, in file order
};

// Finds the avcC record's first PPS and its length-prefixed copies in the
// file (4-byte NAL lengths); empty when there is none.
PpsCopies findPpsCopies(const std::vector<std::uint8_t>& file);

}  // namespace qxtest

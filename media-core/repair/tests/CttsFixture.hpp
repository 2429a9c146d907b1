// The B-frame fixture the composition-offset tests damage: where its video
// ctts entries lie, the copy with one damaged entry, and the planner run over
// bytes in memory.
#pragma once

#include "repair/CompositionOffsetRepair.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qxtest {

// The file offset of the first "ctts" box (0 when there is none).
std::size_t cttsBox(const std::vector<std::uint8_t>& file);
// The file offset of ctts entry `entry`'s sample_offset field.
std::size_t cttsOffsetField(const std::vector<std::uint8_t>& file, std::size_t entry);
// h264_aac.mp4 (coded I P B B: runs of 1024, 2048 and 512) with bit 20 of
// entry 1, the first P picture's 2048, flipped.
std::vector<std::uint8_t> cttsDamagedCopy(const std::vector<std::uint8_t>& intact);
// planMp4CttsRepair over the bytes, without an abort test.
qxresil::Mp4CttsPlan planCttsOver(const std::vector<std::uint8_t>& file);

}  // namespace qxtest

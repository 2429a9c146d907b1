// Helpers of the seek tests: damaged copies of fixtures and the first video
// packet a reader gets after a seek.
#pragma once

#include "demux/Demuxer.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qxtest {

// Which index a copy loses.
enum class Damage { none, noSyncSamples, noCues, concatenated };

// A copy of the fixture in dir with the damage applied (the fixture itself
// for none). noSyncSamples renames the MP4 'stss' box to 'free'; noCues
// overwrites the Matroska Cues element's ID; concatenated repeats a transport
// stream `copies` times.
std::filesystem::path damagedCopy(const std::filesystem::path& dir, const std::string& fixture, Damage damage,
                                  int copies = 1);

struct Landing {
    int result = -1;         // readPacket's result for the first video packet
    std::int64_t ptsUs = 0;  // on the timeline
    bool key = false;
    int pictureKind = -1;    // of length-prefixed H.264/HEVC samples; -1 not judged
};

// The first video packet readPacket delivers (within 2,000 packets).
Landing firstVideoPacket(qx::Demuxer& demuxer);

// Offset of the last occurrence of pattern in bytes; -1 when absent.
std::int64_t findLast(const std::vector<std::uint8_t>& bytes, const std::vector<std::uint8_t>& pattern);

}  // namespace qxtest

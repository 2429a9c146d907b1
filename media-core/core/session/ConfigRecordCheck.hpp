// The open's check of an H.264 or HEVC stream's configuration record against
// the first video packet of the prelude: a suspect record (see
// io/ConfigRecordSuspicion.hpp) is rebuilt from the packet's own parameter
// sets into both working copies of the stream's parameters, and the packet
// checks take the framing the packet shows, before any decoder is made from
// them. A dry run only reports; other codecs and Annex B data are left alone.
//
// Open queue, during the preparation (the record is the open queue's then).
#pragma once

#include <cstdint>

namespace qx {

struct PreparedOpen;

// What the check did with the record.
enum class ConfigRecordOutcome : std::uint8_t { sound, rebuilt, notRebuildable, dryRun };

ConfigRecordOutcome checkConfigRecordAtOpen(PreparedOpen& p, bool dryRun, std::uint32_t logId);

}  // namespace qx

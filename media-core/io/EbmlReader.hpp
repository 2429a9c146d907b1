// The EBML element readers that the packet reader's content map uses of the
// Matroska repair: one element header at an offset, and the track entries of a
// Tracks element. The repair's own planners (Matroska, ASF, AVI, FLV,
// RealMedia) build on the same readers.
//
// Pure functions over a positional reader or a byte range; any thread.
#pragma once

#include "io/PositionalReader.hpp"
#include "io/RecoveryPlan.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qxresil {

struct EbmlHeader {
    std::uint32_t id = 0;            // with its length marker, as written (0x1A45DFA3)
    std::int64_t payloadOffset = 0;  // offset + ID length + size-field length
    std::int64_t payloadSize = 0;    // meaningless when unknownSize
    bool unknownSize = false;        // every value bit of the size field set
};

// One EBML variable-length integer: its length (1 to 8), or 0 when available
// is 0, the first byte has no marker bit, or the integer does not fit. value
// has the marker bit removed; unknownSize is set when every value bit is 1.
int readEbmlVint(const std::uint8_t* data, std::size_t available, std::uint64_t& value, bool& unknownSize);

// Reads 16 bytes at offset; false when fewer than minimumBytes arrive or no ID
// (1 to 4 bytes) or size field (1 to 8 bytes) is found.
bool readEbmlHeaderAt(const qx::PositionalReader& reader, std::int64_t offset, std::int64_t minimumBytes,
                      EbmlHeader& header);

// One TrackEntry of a Matroska Tracks element.
struct MkvTrackRecord {
    std::uint64_t number = 0;  // TrackNumber (D7)
    std::uint64_t type = 0;    // TrackType (83): 1 video, 2 audio, 17 subtitle
    std::string codecId;       // CodecID (86)
    std::uint64_t pixelWidth = 0, pixelHeight = 0;  // Video (E0): B0, BA
    double samplingFrequency = 0;                   // Audio (E1): B5
    std::uint64_t channels = 0;                     // Audio: 9F
    std::uint64_t defaultDuration = 0;              // DefaultDuration (23E383), nanoseconds
    std::size_t entryOffset = 0;  // the entry's byte range within the payload
    std::size_t entryEnd = 0;
};

// Appends one record per TrackEntry (AE) of a Tracks payload; a top-level
// element that cannot be parsed ends the list, a malformed child of an entry
// ends that entry (the fields read before it stay).
void parseEbmlChildren(std::vector<MkvTrackRecord>& tracks, const std::uint8_t* payload, std::size_t length);

}  // namespace qxresil

// Which inputs are raw ADTS AAC or raw AC-3/E-AC-3 elementary files, and the
// raw audio frame repairs' state for one open file, kept by the demuxer and
// reset at every open.
#pragma once

#include <cstdint>
#include <string_view>

namespace qxresil {

// The demultiplexer reads a raw ADTS, AC-3 or E-AC-3 elementary file.
inline bool isRawAudioFormat(std::string_view formatName) {
    return formatName == "aac" || formatName == "ac3" || formatName == "eac3";
}
inline bool isRawAdtsFormat(std::string_view formatName) { return formatName == "aac"; }

struct RawAudioRepairState {
    // The frame chain was checked up to here; only grows, except when
    // delivery jumped too far ahead to walk the gap.
    std::int64_t checkedTo = 0;
    // Repairs made, the one at open included.
    int repairCount = 0;
    // The read-time checks are given up: the chain could not be walked.
    bool off = false;
};

}  // namespace qxresil

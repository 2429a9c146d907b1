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
    // Repairs one open file gets at most, the one at open included.
    static constexpr int kMaxRepairs = 8;

    // The frame chain was checked up to here; only grows, except when
    // delivery jumped too far ahead to walk the gap.
    std::int64_t checkedTo = 0;
    // Repairs made, the one at open included.
    int repairCount = 0;
    // The read-time checks are given up: the chain could not be walked.
    bool off = false;

    // The read-time check has nothing to do for a packet at pos: the chain
    // was walked past it, or the checks are over for this file.
    bool settledAt(std::int64_t pos) const { return off || repairCount >= kMaxRepairs || pos < checkedTo; }
};

}  // namespace qxresil

// qxresil::TsLaneSource: how a transport stream lane planner reads the file:
// one window of bytes read ahead (served without a read) and the positional
// reader for anything outside it, through one reused scratch buffer.
//
// A value type over borrowed bytes: the window and the scratch buffer belong
// to whoever made the source and outlive every fetch. One thread.
#pragma once

#include "io/PositionalReader.hpp"

#include <cstdint>
#include <vector>

namespace qxresil {

struct TsLaneSource {
    qx::PositionalReader reader;  // may be empty: the window only
    const std::uint8_t* window = nullptr;
    std::int64_t windowStart = 0;
    std::int64_t windowLength = 0;
    std::vector<std::uint8_t>* scratch = nullptr;  // null: a buffer of the source's own

    // Bytes available at [offset, offset + length): *data points at them
    // (valid until the next fetch). 0 for a negative offset, a zero length,
    // a failed read, or a range outside the window without a reader.
    std::int64_t fetch(std::int64_t offset, std::int64_t length, const std::uint8_t** data);

private:
    std::vector<std::uint8_t> ownScratch_;
};

}  // namespace qxresil

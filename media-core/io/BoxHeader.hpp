// ISO base media box headers read through a positional reader.
#pragma once

#include "io/PositionalReader.hpp"

#include <array>
#include <cstdint>

namespace qxresil {

struct BoxHeader {
    std::int64_t offset = 0;      // start of the box
    std::int64_t size = 0;        // whole box including its header
    std::int32_t headerSize = 8;  // 8 or 16
    std::array<std::uint8_t, 4> type{};
    bool reserved = false;       // always cleared by readBoxHeader
    bool extendsToEnd = false;   // the 32-bit size was 0
    bool zeroLargeSize = false;  // the 64-bit size was 0

    bool is(const char (&fourcc)[5]) const {
        return type[0] == static_cast<std::uint8_t>(fourcc[0]) && type[1] == static_cast<std::uint8_t>(fourcc[1]) &&
               type[2] == static_cast<std::uint8_t>(fourcc[2]) && type[3] == static_cast<std::uint8_t>(fourcc[3]);
    }
};

std::uint64_t readBe64(const std::uint8_t* p);
std::uint32_t readBe32(const std::uint8_t* p);

// A box type byte: ASCII digit or letter, space, '-', '_' or 0xA9.
bool boxTypeByteOk(std::uint8_t b);

// Reads the box header at offset (which must leave 8 bytes before end); false
// when it cannot be read or is malformed. A box may claim to reach past end.
bool readBoxHeader(const qx::PositionalReader& reader, std::int64_t offset, std::int64_t end, BoxHeader& header);

// Whether one of the first eight top-level boxes, before any 'mdat', is a 'moof'.
bool probeFragmentedMp4(const qx::PositionalReader& reader, std::int64_t size);

}  // namespace qxresil

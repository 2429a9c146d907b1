// qx::NalBitReader: the strict reader of one HEVC parameter-set NAL unit for
// the Dolby Vision parameter bank and the enhancement-layer decoder. It keeps
// a copy of the payload (the two header bytes dropped, emulation prevention
// removed) and reads it MSB first through platform::BitReader, the one bit
// reader of the engine, with three rules stricter than that reader's:
//
// - an emulation-prevention 0x03 that ends the unit, or that is followed by a
//   byte above 3, cannot be what an encoder wrote: the unit is malformed;
// - a read that does not fit (more than 32 bits, or past the end) consumes
//   nothing, so position() still names the field that failed;
// - ue(v) codes take at most 15 leading zeros (largest value 65,534): every
//   field read here is an identifier far below that.
//
// ok() turns false on the first failure and stays false, for the caller to
// test once after a series of reads.
//
// Threads: a value of one thread at a time. Owns its copy of the payload.
#pragma once

#include "platform/BitReader.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace qx {

class NalBitReader {
public:
    static constexpr std::size_t kNoByteLimit = std::numeric_limits<std::size_t>::max();
    // The longest Exp-Golomb prefix readUe accepts.
    static constexpr int kMaxUeLeadingZeros = 15;

    // nal: a whole NAL unit with its two-byte header (fewer than 3 bytes make
    // the reader not ok). At most byteLimit payload bytes are kept.
    NalBitReader(const std::uint8_t* nal, std::size_t length, std::size_t byteLimit = kNoByteLimit);
    // The inner reader points into bytes_: neither copied nor moved.
    NalBitReader(const NalBitReader&) = delete;
    NalBitReader& operator=(const NalBitReader&) = delete;

    bool ok() const { return ok_ && !reader_.error(); }
    // Bits read so far from the start of the payload.
    std::uint64_t position() const { return reader_.position(); }
    // The payload as read: header dropped, emulation prevention removed.
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

    // n bits (0 to 32) as an unsigned number; 0, nothing consumed and ok()
    // false when n is out of range or fewer than n bits remain.
    std::uint32_t readBits(int n);
    // Skips n bits, 32 at a time.
    void skipBits(std::uint64_t n);
    // ue(v) with at most kMaxUeLeadingZeros leading zeros; 0 on failure.
    std::uint32_t readUe();

    // The same position for the shared syntax walks of platform/ParameterSetSyntax.hpp
    // (profile_tier_level and the like); their failures clear ok() as well.
    platform::BitReader& syntax() { return reader_; }

private:
    bool ok_ = true;
    std::vector<std::uint8_t> bytes_;
    platform::BitReader reader_;
};

}  // namespace qx

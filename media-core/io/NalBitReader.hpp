// qx::NalBitReader: the strict reader of one HEVC parameter-set NAL unit for
// the Dolby Vision parameter bank and the enhancement-layer decoder. It is a
// view over the unit's payload (the two header bytes skipped) read MSB first
// through platform::BitReader's RBSP view, the one bit reader of the engine,
// which steps over emulation prevention; it copies nothing. Three rules are
// stricter than that reader's:
//
// - an emulation-prevention 0x03 that ends the unit, or that is followed by a
//   byte above 3, cannot be what an encoder wrote
//   (platform::firstStrayEmulationPrevention): the unit is malformed and the
//   payload ends before it;
// - a read that does not fit (more than 32 bits, or past the end) consumes
//   nothing, so position() still names the field that failed;
// - ue(v) codes take at most 15 leading zeros (largest value 65,534): every
//   field read here is an identifier far below that.
//
// ok() turns false on the first failure and stays false, for the caller to
// test once after a series of reads.
//
// Threads: a value of one thread at a time, over memory it does not own.
#pragma once

#include "platform/BitReader.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>

namespace qx {

class NalBitReader {
public:
    static constexpr std::size_t kNoByteLimit = std::numeric_limits<std::size_t>::max();
    // The longest Exp-Golomb prefix readUe accepts.
    static constexpr int kMaxUeLeadingZeros = 15;

    // nal: a whole NAL unit with its two-byte header (fewer than 3 bytes make
    // the reader not ok). At most byteLimit payload bytes (after emulation
    // prevention) are read.
    NalBitReader(const std::uint8_t* nal, std::size_t length, std::size_t byteLimit = kNoByteLimit);

    bool ok() const { return ok_ && !reader_.error(); }
    // Bits read so far from the start of the payload (emulation prevention
    // not counted).
    std::uint64_t position() const { return reader_.position(); }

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
    platform::BitReader reader_;
    std::uint64_t bitLimit_;
};

}  // namespace qx

// Writes one H.264 or HEVC NAL unit bit by bit for tests of the bitstream
// readers: fields most significant bit first, Exp-Golomb codes, then the unit
// with its header, the RBSP stop bit and emulation prevention.
#pragma once

#include <cstdint>
#include <vector>

namespace brimlo::testing {

class NalWriter {
public:
    using Bytes = std::vector<std::uint8_t>;

    // The low n bits of v, 0 <= n <= 64.
    NalWriter& bits(std::uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) {
            if (bit_ == 0) rbsp_.push_back(0);
            if ((v >> i) & 1) rbsp_.back() |= static_cast<std::uint8_t>(0x80 >> bit_);
            bit_ = (bit_ + 1) & 7;
        }
        return *this;
    }
    NalWriter& flag(bool b) { return bits(b ? 1 : 0, 1); }
    NalWriter& ue(std::uint32_t v) {
        const std::uint64_t x = std::uint64_t{v} + 1;
        int len = 0;
        while ((x >> len) > 1) ++len;
        bits(0, len);
        return bits(x, len + 1);
    }
    NalWriter& se(std::int32_t v) {
        return ue(v > 0 ? static_cast<std::uint32_t>(2 * v - 1) : static_cast<std::uint32_t>(-2 * std::int64_t{v}));
    }

    // Zero bits up to the next byte boundary.
    NalWriter& align() {
        while (bit_ != 0) bits(0, 1);
        return *this;
    }
    // The bytes written so far; a partial last byte is padded with zero bits.
    const Bytes& bytes() const { return rbsp_; }

    // An emulation prevention byte before each 00..03 that follows two zero
    // bytes, as an encoder inserts them.
    static Bytes escape(const Bytes& rbsp, Bytes out = {}) {
        int zeros = 0;
        for (const std::uint8_t b : rbsp) {
            if (zeros >= 2 && b <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
        return out;
    }

    // The header bytes, then the RBSP with its stop bit, escaped.
    Bytes unit(const Bytes& header) const {
        NalWriter closed = *this;
        closed.bits(1, 1).align();
        return escape(closed.rbsp_, header);
    }

private:
    Bytes rbsp_;
    int bit_ = 0;
};

}  // namespace brimlo::testing

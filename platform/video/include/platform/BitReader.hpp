// platform::BitReader: reads a bit string most significant bit first, as the
// video bitstreams write it (H.264/HEVC parameter sets and slice headers, AV1
// sequence and frame headers), and never past its end.
//
// Errors are sticky: reading past the end, or an Exp-Golomb code longer than
// the reader accepts, sets the error flag, and from then on every read yields
// 0. A caller reads what it needs and looks at error() once before it trusts
// the values.
//
// Exp-Golomb reads are bounded: ue() and se() accept at most 31 leading zero
// bits (values up to 2^32 - 2); a longer prefix is a data error. AV1's uvlc()
// stops at 32 leading zeros and gives 2^32 - 1, as that format defines.
//
// A value type over memory it does not own; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace platform {

class BitReader {
public:
    BitReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(data ? size * 8 : 0) {}
    explicit BitReader(std::span<const std::uint8_t> data) : BitReader(data.data(), data.size()) {}

    bool error() const { return error_; }
    // Bits read (or skipped) so far, and bits left before the end.
    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return pos_ < size_ ? size_ - pos_ : 0; }

    std::uint32_t bit() {
        if (error_ || pos_ >= size_) {
            error_ = true;
            return 0;
        }
        const std::uint32_t b = (data_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1u;
        ++pos_;
        return b;
    }

    // n bits as an unsigned number, 0 <= n <= 32.
    std::uint32_t bits(int n) {
        if (n < 0 || n > 32) {
            error_ = true;
            return 0;
        }
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 1) | bit();
        return error_ ? 0 : v;
    }

    void skip(std::size_t n) {
        if (error_ || n > remaining()) {
            error_ = true;
            pos_ = size_;
            return;
        }
        pos_ += n;
    }

    // Unsigned Exp-Golomb code ue(v).
    std::uint32_t ue() {
        int zeros = 0;
        while (bit() == 0) {
            if (error_ || ++zeros > kMaxGolombZeros) {
                error_ = true;
                return 0;
            }
        }
        if (zeros == 0) return 0;
        const std::uint64_t v = (std::uint64_t{1} << zeros) - 1 + bits(zeros);
        return error_ ? 0 : static_cast<std::uint32_t>(v);
    }

    // Signed Exp-Golomb code se(v): 1, -1, 2, -2, ... for codes 1, 2, 3, 4, ...
    std::int32_t se() {
        const std::uint32_t k = ue();
        return (k & 1) ? static_cast<std::int32_t>((k + 1) / 2) : -static_cast<std::int32_t>(k / 2);
    }

    // AV1's uvlc(): leading zeros, then that many bits; 32 or more leading
    // zeros give 2^32 - 1 without reading further.
    std::uint32_t uvlc() {
        int zeros = 0;
        while (bit() == 0) {
            if (error_) return 0;
            if (++zeros >= 32) return UINT32_MAX;
        }
        const std::uint64_t v = (std::uint64_t{1} << zeros) - 1 + bits(zeros);
        return error_ ? 0 : static_cast<std::uint32_t>(v);
    }

private:
    static constexpr int kMaxGolombZeros = 31;

    const std::uint8_t* data_;
    std::size_t size_;  // in bits
    std::size_t pos_ = 0;
    bool error_ = false;
};

}  // namespace platform

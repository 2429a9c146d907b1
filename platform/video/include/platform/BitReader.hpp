// platform::BitReader: reads a bit string most significant bit first, as the
// video bitstreams write it (H.264/HEVC parameter sets and slice headers, AV1
// sequence and frame headers), and never past its end.
//
// Over a NAL unit's payload the reader is made with rbsp(): it then reads the
// raw byte sequence payload, stepping over each emulation-prevention byte
// (a 0x03 after two zero bytes) as it comes to it, without copying the unit.
// A caller that needs only a header's first fields touches only those bytes.
//
// Errors are sticky: reading past the end, or an Exp-Golomb code longer than
// the syntax allows, sets the error flag, and from then on every read yields
// 0. A caller reads what it needs and looks at error() once before it trusts
// the values.
//
// Exp-Golomb reads are bounded as H.264 9.1 and H.265 9.2 bound them: ue()
// and se() accept at most 31 leading zero bits (values up to 2^32 - 2); a
// longer prefix is a data error. AV1's uvlc() stops at 32 leading zeros and
// gives 2^32 - 1, as that format defines.
//
// A value type over memory it does not own; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace platform {

class BitReader {
public:
    BitReader(const std::uint8_t* data, std::size_t size) : data_(data), bytes_(data ? size : 0) {}
    explicit BitReader(std::span<const std::uint8_t> data) : BitReader(data.data(), data.size()) {}

    // A reader of the RBSP inside `payload` (a NAL unit after its header).
    static BitReader rbsp(std::span<const std::uint8_t> payload) {
        BitReader r(payload);
        r.rbsp_ = true;
        return r;
    }
    static BitReader rbsp(const std::uint8_t* payload, std::size_t size) { return rbsp({payload, payload ? size : 0}); }

    bool error() const { return error_; }
    // Bits read (or skipped) so far; in an RBSP view, bits of the RBSP.
    std::size_t position() const { return pos_; }
    // Bits left before the end. In an RBSP view the emulation-prevention
    // bytes ahead still count, so this is an upper bound there.
    std::size_t remaining() const { return (bytes_ - byte_) * 8 - static_cast<std::size_t>(bit_); }

    std::uint32_t bit() {
        if (error_) return 0;
        if (bit_ == 0) {
            if (rbsp_ && zeros_ >= 2 && byte_ < bytes_ && data_[byte_] == kEmulationPrevention) {
                ++byte_;
                zeros_ = 0;
            }
            if (byte_ >= bytes_) {
                error_ = true;
                return 0;
            }
        }
        const std::uint8_t byte = data_[byte_];
        const std::uint32_t b = (byte >> (7 - bit_)) & 1u;
        ++pos_;
        if (++bit_ == 8) {
            bit_ = 0;
            zeros_ = byte == 0 ? zeros_ + 1 : 0;
            ++byte_;
        }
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
            fail();
            return;
        }
        if (!rbsp_) {
            pos_ += n;
            const std::size_t at = byte_ * 8 + static_cast<std::size_t>(bit_) + n;
            byte_ = at / 8;
            bit_ = static_cast<int>(at % 8);
            return;
        }
        for (std::size_t i = 0; i < n && !error_; ++i) bit();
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

    // Marks the data as unusable (a value out of its syntax range, say), so
    // the caller's single error() check covers it.
    void fail() {
        error_ = true;
        byte_ = bytes_;
        bit_ = 0;
    }

private:
    static constexpr int kMaxGolombZeros = 31;
    static constexpr std::uint8_t kEmulationPrevention = 0x03;

    const std::uint8_t* data_;
    std::size_t bytes_;
    std::size_t byte_ = 0;  // the byte the next bit comes from
    int bit_ = 0;           // bits of that byte already read
    int zeros_ = 0;         // zero bytes read since the last non-zero or dropped byte
    std::size_t pos_ = 0;
    bool rbsp_ = false;
    bool error_ = false;
};

// Where the first emulation-prevention byte no encoder writes sits in a NAL
// unit's payload: a 0x03 after two zero bytes (an escape) that ends the
// payload or comes before a byte above 3. payload.size() when there is none.
// An rbsp() reader steps over such a byte as over any escape; a strict reader
// refuses the unit from there.
inline std::size_t firstStrayEmulationPrevention(std::span<const std::uint8_t> payload) {
    int zeros = 0;
    for (std::size_t i = 0; i < payload.size(); ++i) {
        const std::uint8_t b = payload[i];
        if (zeros >= 2 && b == 0x03) {
            if (i + 1 == payload.size() || payload[i + 1] > 0x03) return i;
            zeros = 0;
            continue;
        }
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return payload.size();
}

// The RBSP of a NAL unit's payload as bytes, at most maxBytes of them: the
// same bytes an rbsp() reader reads, for callers that walk bytes (SEI
// messages, byte-aligned payloads) rather than bits.
inline std::vector<std::uint8_t> unescapeRbsp(std::span<const std::uint8_t> payload,
                                              std::size_t maxBytes = std::numeric_limits<std::size_t>::max()) {
    std::vector<std::uint8_t> out;
    out.reserve(payload.size() < maxBytes ? payload.size() : maxBytes);
    BitReader r = BitReader::rbsp(payload);
    while (out.size() < maxBytes && r.remaining() >= 8) {
        const auto byte = static_cast<std::uint8_t>(r.bits(8));
        if (r.error()) break;
        out.push_back(byte);
    }
    return out;
}

}  // namespace platform

/*
 * Weaves two sample rows into one, using SSE2 for whole 16-byte blocks where available and a plain
 * loop for the rest. Both paths give the same bytes.
 */
#include "Interleave.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform::gpu::detail {

void interleave8(const std::uint8_t* first, const std::uint8_t* second, std::size_t width, std::uint8_t* out) {
    std::size_t i = 0;
#if defined(__SSE2__)
    // For width 20, one round covers samples 0 to 15 and the loop below does 16 to 19.
    for (; i + 16 <= width; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(second + i));
        // The low halves give the first 16 output bytes, the high halves the next 16.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi8(a, b));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16), _mm_unpackhi_epi8(a, b));
    }
#endif
    for (; i < width; ++i) {
        out[2 * i] = first[i];
        out[2 * i + 1] = second[i];
    }
}

void interleave16(const std::uint8_t* first, const std::uint8_t* second, std::size_t width, std::uint8_t* out) {
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i + 8 <= width; i += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + 2 * i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(second + 2 * i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i), _mm_unpacklo_epi16(a, b));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i + 16), _mm_unpackhi_epi16(a, b));
    }
#endif
    for (; i < width; ++i) {
        // memcpy, because the pointers may be odd and a 16-bit access would need alignment.
        std::memcpy(out + 4 * i, first + 2 * i, 2);
        std::memcpy(out + 4 * i + 2, second + 2 * i, 2);
    }
}

}  // namespace platform::gpu::detail

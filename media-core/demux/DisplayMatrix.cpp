#include "demux/DisplayMatrix.hpp"

#include <cstdlib>

namespace qx {

bool classifyDisplayMatrix(const std::int32_t* matrix, std::uint8_t result[2]) {
    result[0] = result[1] = 0;
    if (!matrix) return false;
    // 64-bit so that the magnitude of INT32_MIN and the factor 50 cannot overflow.
    const std::int64_t a = matrix[0], b = matrix[1], c = matrix[3], d = matrix[4];
    const std::int64_t A = std::llabs(a), B = std::llabs(b), C = std::llabs(c), D = std::llabs(d);
    // An off-axis term must stay below 1/50 of the main term: axis-aligned only.
    constexpr std::int64_t kAxisRatio = 50;
    if (A + D < B + C) {
        if (b == 0 || c == 0 || !(kAxisRatio * A < B) || !(kAxisRatio * D < C)) return false;
        if (b < 0 && c > 0) result[0] = 1;
        else if (b > 0 && c < 0) result[0] = 3;
        else if (b < 0 && c < 0) result[0] = 1, result[1] = 1;
        else result[0] = 3, result[1] = 1;
    } else {
        if (a == 0 || d == 0 || !(kAxisRatio * B < A) || !(kAxisRatio * C < D)) return false;
        if (a > 0 && d > 0) result[0] = 0;
        else if (a < 0 && d < 0) result[0] = 2;
        else if (a > 0 && d < 0) result[0] = 2, result[1] = 1;
        else result[1] = 1;
    }
    return true;
}

}  // namespace qx

// Shared helpers of the GPU tests: the device (every GL test needs one; CI
// has no GPU, so this is llvmpipe through the surfaceless platform), half
// floats, and the scalar reference maths of the check shaders.
#pragma once

#include "platform/GpuCommandBuffer.hpp"
#include "platform/GpuDevice.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <memory>

namespace gputest {

inline std::shared_ptr<platform::gpu::Device> device() {
    // Program binaries of the tests stay out of the user's cache folder
    // (set before the device exists; a value from outside wins).
    static const bool cacheDirSet = [] {
        const auto dir = std::filesystem::temp_directory_path() / "brimlo-gpu-tests-program-cache";
        return setenv("QX_GPU_CACHE_DIR", dir.c_str(), 0) == 0;
    }();
    (void)cacheDirSet;
    platform::Error error;
    auto d = platform::gpu::Device::shared(&error);
    EXPECT_TRUE(d) << error.localizedDescription;
    return d;
}

// IEEE half to float (exact for every half).
inline float halfToFloat(std::uint16_t h) {
    const std::uint32_t sign = (h >> 15) & 1, exponent = (h >> 10) & 31, mantissa = h & 1023;
    float value;
    if (exponent == 0) value = std::ldexp(static_cast<float>(mantissa), -24);
    else if (exponent == 31) value = mantissa ? NAN : INFINITY;
    else value = std::ldexp(static_cast<float>(mantissa | 1024), static_cast<int>(exponent) - 25);
    return sign ? -value : value;
}

// Float to half, round to nearest even; only for finite values in half range.
inline std::uint16_t floatToHalf(float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    const std::uint32_t sign = (bits >> 16) & 0x8000;
    const float a = std::fabs(f);
    if (a < 6.103515625e-05f) {  // subnormal half
        return static_cast<std::uint16_t>(sign | static_cast<std::uint32_t>(std::nearbyint(a * 16777216.0f)));
    }
    int e;
    const float m = std::frexp(a, &e);  // a = m * 2^e, m in [0.5, 1)
    std::uint32_t mant = static_cast<std::uint32_t>(std::nearbyint((m * 2.0f - 1.0f) * 1024.0f));
    std::uint32_t exponent = static_cast<std::uint32_t>(e - 1 + 15);
    if (mant == 1024) {
        mant = 0;
        ++exponent;
    }
    return static_cast<std::uint16_t>(sign | (exponent << 10) | mant);
}

// The tint of the check shaders: c * scale + bias, per channel.
struct Tint {
    float scale[4];
    float bias[4];
};

inline float unorm8(std::uint8_t v) { return static_cast<float>(v) / 255.0f; }
inline std::uint8_t toUnorm8(float v) {
    return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
}

// Commits and waits; fails the test when the buffer ended in an error.
inline void commitAndWait(const std::shared_ptr<platform::gpu::CommandBuffer>& cb) {
    cb->commit();
    cb->waitUntilCompleted();
    EXPECT_EQ(cb->status(), platform::gpu::CommandBufferStatus::Completed) << cb->error().localizedDescription;
}

}  // namespace gputest

/*
 * Builds a random version 4 UUID as uppercase hex from two 64-bit draws on one shared,
 * mutex-guarded generator.
 */
#include "platform/Uuid.hpp"
#include "platform/ThreadSafety.hpp"

#include <cstdint>
#include <cstdio>
#include <random>

namespace platform {

std::string randomUuidString() {
    static platform::Mutex lock;
    static std::mt19937_64 generator GUARDED_BY(lock){std::random_device{}()};
    std::uint64_t hi, lo;
    {
        // Held only for the draws; the rest works on locals.
        platform::MutexLock guard(lock);
        hi = generator();
        lo = generator();
    }
    hi = (hi & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull;  // version 4
    // The top two bits become 10, so the fourth group starts with 8, 9, A or B.
    lo = (lo & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;  // variant 1
    // 32 hex digits, 4 hyphens and the terminating null.
    char text[37];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(hi >> 32),
                  static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                  static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFull));
    return text;
}

}  // namespace platform

#include "platform/OwnerCheck.hpp"

#include "platform/Log.hpp"

#include <atomic>
#include <cstdlib>

namespace platform {

namespace {

// A violation on a per-packet path would repeat thousands of times; the
// first few lines name the entries, the count keeps the rest.
constexpr std::uint64_t kLoggedOwnerViolations = 16;

std::atomic<std::uint64_t> violations{0};

}  // namespace

bool ownerViolationsAbort() {
#if !defined(NDEBUG) || defined(BRIMLO_OWNER_CHECKS_ABORT)
    return true;
#else
    return false;
#endif
}

void reportOwnerViolation(const char* owner, const char* where) {
    const std::uint64_t n = violations.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n <= kLoggedOwnerViolations || ownerViolationsAbort())
        log::printf("[Owner] %s called off its owner thread (%s), violation %llu", where ? where : "?",
                    owner ? owner : "?", static_cast<unsigned long long>(n));
    if (ownerViolationsAbort()) std::abort();
}

std::uint64_t ownerViolationCount() { return violations.load(std::memory_order_relaxed); }

}  // namespace platform

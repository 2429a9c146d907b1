#include "decode/Av1FrameBudget.hpp"

#include "platform/SystemMemory.hpp"
#include "platform/ThreadSafety.hpp"

#include <algorithm>
#include <atomic>

namespace qx {
namespace {

constexpr std::int64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGiB = 1024ULL * 1024 * 1024;
// Extra frame contexts one decoder may hold (frame delay 2 to 4).
constexpr std::int64_t kMaxExtraContexts = 3;

std::atomic<std::int64_t> gClaimed{0};

// Lives as long as the process so decoders destroyed at exit can still return claims.
// It guards no data of its own: gClaimed is atomic (read without it for the
// statistics); the mutex makes each claim's read-check-add one step.
platform::Mutex& claimMutex() {
    static auto* m = new platform::Mutex;
    return *m;
}

}  // namespace

std::int64_t av1MemoryWallForPhysicalBytes(std::uint64_t physicalBytes) {
    if (physicalBytes < 4 * kGiB) return 128 * kMiB;
    if (physicalBytes <= 12 * kGiB) return static_cast<std::int64_t>(physicalBytes / 32);
    return 384 * kMiB;
}

std::int64_t av1MemoryWallBytes() {
    static const std::int64_t wall = [] {
        // The control group's limit counts: a container sees the host's memory.
        return av1MemoryWallForPhysicalBytes(platform::physicalMemoryBytes());
    }();
    return wall;
}

std::int64_t av1FrameContextBytes(int width, int height, bool highBitDepth) {
    if (width < 1 || height < 1) return 0;
    const std::int64_t bytes = std::int64_t{width} * height * 11;
    return highBitDepth ? bytes << 1 : bytes;
}

std::int64_t av1ClaimedBytes() { return gClaimed.load(std::memory_order_relaxed); }

int av1ClaimExtraFrameContexts(std::int64_t* claimBytes, std::int64_t contextBytes, std::int64_t wallBytes) {
    platform::MutexLock lock(claimMutex());
    gClaimed.fetch_sub(*claimBytes);
    *claimBytes = 0;
    if (contextBytes <= 0 || wallBytes <= 0) return 0;
    const std::int64_t available = std::max<std::int64_t>(0, wallBytes - gClaimed.load());
    if (available < contextBytes) return 0;
    const std::int64_t ceiling = std::min(available, std::max(contextBytes, wallBytes * 3 / 4));
    const std::int64_t extra = std::clamp<std::int64_t>(ceiling / contextBytes, 1, kMaxExtraContexts);
    *claimBytes = extra * contextBytes;
    gClaimed.fetch_add(*claimBytes);
    return static_cast<int>(extra);
}

void av1ReturnClaim(std::int64_t* claimBytes) {
    platform::MutexLock lock(claimMutex());
    gClaimed.fetch_sub(*claimBytes);
    *claimBytes = 0;
}

}  // namespace qx

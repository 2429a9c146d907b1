#include "io/TsLaneState.hpp"

#include "platform/ThreadSafety.hpp"

#include <atomic>
#include <new>
#include <vector>

namespace qxresil {

namespace {

// Window buffers kept for the next opens (a file's lanes hold one at a time).
constexpr std::size_t kKeptBlocks = 2;
// A kept block serves a request it holds without wasting more than three
// quarters of itself, or any request when it is this small.
constexpr std::int64_t kAnyFitBytes = 512LL << 10;

struct Pool {
    platform::Mutex mutex;
    std::vector<std::pair<std::uint8_t*, std::int64_t>> free GUARDED_BY(mutex);
    std::atomic<std::uint64_t> made{0};
};

Pool& pool() {
    static Pool* p = new Pool;  // never destroyed: blocks may be given back at exit
    return *p;
}

}  // namespace

void TsWindowBlockReturn::operator()(std::uint8_t* block) const {
    if (!block) return;
    Pool& p = pool();
    {
        platform::MutexLock lock(p.mutex);
        if (p.free.size() < kKeptBlocks) {
            p.free.emplace_back(block, capacity);
            return;
        }
    }
    delete[] block;
}

TsWindowBlock takeTsWindowBlock(std::int64_t size) {
    if (size <= 0) return TsWindowBlock(nullptr, TsWindowBlockReturn{});
    Pool& p = pool();
    {
        platform::MutexLock lock(p.mutex);
        for (auto it = p.free.begin(); it != p.free.end(); ++it) {
            if (it->second >= size && (it->second <= kAnyFitBytes || it->second / 4 <= size)) {
                const auto [block, capacity] = *it;
                p.free.erase(it);
                return TsWindowBlock(block, TsWindowBlockReturn{capacity});
            }
        }
    }
    auto* block = new (std::nothrow) std::uint8_t[static_cast<std::size_t>(size)];
    if (!block) return TsWindowBlock(nullptr, TsWindowBlockReturn{});
    p.made.fetch_add(1, std::memory_order_relaxed);
    return TsWindowBlock(block, TsWindowBlockReturn{size});
}

std::uint64_t tsWindowBlocksMade() { return pool().made.load(std::memory_order_relaxed); }

}  // namespace qxresil

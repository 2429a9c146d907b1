#include "demux/IoBuffer.hpp"
#include "platform/ThreadSafety.hpp"

extern "C" {
#include <libavutil/mem.h>
}

#include <mutex>
#include <new>
#include <vector>

namespace qx {

namespace {

// Freed buffers are kept for the next open: large fresh allocations come from
// new pages, and touching them costs a page fault per 4 KiB on every open.
constexpr std::size_t kPooledBuffers = 8;

struct Pool {
    platform::Mutex mutex;
    std::vector<std::pair<std::uint8_t*, std::size_t>> free GUARDED_BY(mutex);
};

Pool& pool() {
    static Pool* p = new Pool;  // never destroyed: buffers may be freed at exit
    return *p;
}

}  // namespace

std::uint8_t* qxTakeIoBlock(std::size_t size) {
    {
        Pool& p = pool();
        platform::MutexLock lock(p.mutex);
        for (auto it = p.free.begin(); it != p.free.end(); ++it) {
            if (it->second == size) {
                std::uint8_t* block = it->first;
                p.free.erase(it);
                return block;
            }
        }
    }
    return static_cast<std::uint8_t*>(av_malloc(size));
}

void qxGiveIoBlock(std::uint8_t* block, std::size_t size) {
    if (!block) return;
    Pool& p = pool();
    {
        platform::MutexLock lock(p.mutex);
        if (p.free.size() < kPooledBuffers) {
            p.free.emplace_back(block, size);
            return;
        }
    }
    av_free(block);
}

std::shared_ptr<IoBuffer> IoBuffer::make(std::size_t capacity) {
    if (capacity == 0) capacity = 1;
    std::uint8_t* data = qxTakeIoBlock(capacity);
    if (!data) return nullptr;
    auto* buffer = new (std::nothrow) IoBuffer(data, capacity);
    if (!buffer) {
        av_free(data);
        return nullptr;
    }
    return std::shared_ptr<IoBuffer>(buffer);
}

IoBuffer::~IoBuffer() { qxGiveIoBlock(data_, capacity_); }

}  // namespace qx

// A heap buffer for file reads whose ownership is shared with the read in
// flight: a reader thread keeps its own reference while it writes, so a caller
// that gave up on a read can drop or replace the buffer without the late write
// landing in freed or reused memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qx {

class IoBuffer {
public:
    // Null when the allocation fails.
    static std::shared_ptr<IoBuffer> make(std::size_t capacity);
    ~IoBuffer();
    IoBuffer(const IoBuffer&) = delete;
    IoBuffer& operator=(const IoBuffer&) = delete;

    std::uint8_t* data() const { return data_; }
    std::size_t capacity() const { return capacity_; }

private:
    IoBuffer(std::uint8_t* data, std::size_t capacity) : data_(data), capacity_(capacity) {}
    std::uint8_t* data_;
    std::size_t capacity_;
};

using IoBufferRef = std::shared_ptr<IoBuffer>;

// av_malloc'd blocks recycled between opens (slot buffers, AVIO buffers):
// fresh large allocations come from new pages, and first touching them costs a
// page fault per 4 KiB on every open. A block given back must come from
// av_malloc or av_realloc and hold at least `size` bytes.
std::uint8_t* qxTakeIoBlock(std::size_t size);
void qxGiveIoBlock(std::uint8_t* block, std::size_t size);

}  // namespace qx

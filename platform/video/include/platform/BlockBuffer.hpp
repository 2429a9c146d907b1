// Block buffers: a run of compressed bytes handed to a decoder. The bytes are
// either referenced (the caller keeps them alive while the block buffer
// lives), owned through a custom block source whose free operation runs when
// the block buffer dies (for example dropping an AVBufferRef), or allocated
// here.
//
// Thread-safety: immutable after creation, except replaceDataBytes, which the
// creating thread uses before it shares the buffer.
#pragma once

#include "platform/MediaStatus.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

// Largest block accepted (a compressed picture is far smaller).
inline constexpr std::size_t kMaxBlockBufferLength = std::size_t{1} << 30;

class BlockBuffer;
using BlockBufferRef = std::shared_ptr<BlockBuffer>;

class BlockBuffer {
public:
    // Frees the memory of a custom block source.
    using FreeBlock = std::function<void(void* data, std::size_t length)>;

    // No copy, no free: the caller's memory must outlive the block buffer.
    static OSStatus createReferencing(const void* data, std::size_t length, BlockBufferRef* out);
    // No copy; freeBlock(data, length) runs once when the block buffer dies
    // (also when creation fails after it was given: the block is then freed
    // at once, so the caller never leaks it).
    static OSStatus createWithCustomBlockSource(void* data, std::size_t length, FreeBlock freeBlock,
                                                BlockBufferRef* out);
    // length bytes of our own, zero-filled now (the memory is assured at once).
    static OSStatus createAllocated(std::size_t length, BlockBufferRef* out);

    ~BlockBuffer();
    BlockBuffer(const BlockBuffer&) = delete;
    BlockBuffer& operator=(const BlockBuffer&) = delete;

    const std::uint8_t* data() const { return data_; }
    std::size_t dataLength() const { return length_; }
    // Copies length bytes of src to offset; fails for referenced (read-only)
    // blocks and ranges outside the buffer.
    OSStatus replaceDataBytes(const void* src, std::size_t offset, std::size_t length);

private:
    BlockBuffer() = default;
    std::uint8_t* data_ = nullptr;
    std::size_t length_ = 0;
    bool writable_ = false;
    FreeBlock free_;
};

}  // namespace platform

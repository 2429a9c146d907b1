/*
 * Holds one contiguous run of bytes that is either borrowed from the caller or owned through a
 * free callback. The allocating creator gets zeroed memory and hands it to the custom-source
 * creator, so owned memory has a single path. The destructor calls the callback if there is one.
 * Writing is allowed only for owned blocks.
 */
#include "platform/BlockBuffer.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

namespace platform {

OSStatus BlockBuffer::createReferencing(const void* data, std::size_t length, BlockBufferRef* out) {
    if (!out) return kCMBlockBufferBadPointerParameterErr;
    out->reset();
    if (!data) return kCMBlockBufferBadPointerParameterErr;
    if (length == 0 || length > kMaxBlockBufferLength) return kCMBlockBufferBadLengthParameterErr;
    BlockBufferRef b(new (std::nothrow) BlockBuffer());
    if (!b) return kCMBlockBufferStructureAllocationFailedErr;
    // The const_cast does not open the caller's memory to replaceDataBytes: writable_ is not set
    // here, and that method refuses such a buffer. With no free callback either, the caller must
    // keep the bytes alive as long as the buffer.
    b->data_ = static_cast<std::uint8_t*>(const_cast<void*>(data));
    b->length_ = length;
    *out = std::move(b);
    return noErr;
}

OSStatus BlockBuffer::createWithCustomBlockSource(void* data, std::size_t length, FreeBlock freeBlock,
                                                  BlockBufferRef* out) {
    // When a callback is given, the block is taken over even on failure: each error path returns
    // it through here, so the caller must not free it again.
    auto giveBack = [&] {
        if (freeBlock && data) freeBlock(data, length);
    };
    if (!out) {
        giveBack();
        return kCMBlockBufferBadPointerParameterErr;
    }
    out->reset();
    if (!data) {
        giveBack();
        return kCMBlockBufferBadPointerParameterErr;
    }
    if (!freeBlock) return kCMBlockBufferBadCustomBlockSourceErr;
    if (length == 0 || length > kMaxBlockBufferLength) {
        giveBack();
        return kCMBlockBufferBadLengthParameterErr;
    }
    BlockBufferRef b(new (std::nothrow) BlockBuffer());
    if (!b) {
        giveBack();
        return kCMBlockBufferStructureAllocationFailedErr;
    }
    b->data_ = static_cast<std::uint8_t*>(data);
    b->length_ = length;
    b->writable_ = true;
    b->free_ = std::move(freeBlock);
    *out = std::move(b);
    return noErr;
}

OSStatus BlockBuffer::createAllocated(std::size_t length, BlockBufferRef* out) {
    if (!out) return kCMBlockBufferBadPointerParameterErr;
    out->reset();
    if (length == 0 || length > kMaxBlockBufferLength) return kCMBlockBufferBadLengthParameterErr;
    void* mem = std::calloc(1, length);
    if (!mem) return kCMBlockBufferBlockAllocationFailedErr;
    return createWithCustomBlockSource(mem, length, [](void* p, std::size_t) { std::free(p); }, out);
}

BlockBuffer::~BlockBuffer() {
    if (free_) free_(data_, length_);
}

OSStatus BlockBuffer::replaceDataBytes(const void* src, std::size_t offset, std::size_t length) {
    if (!src) return kCMBlockBufferBadPointerParameterErr;
    if (!writable_) return kCMBlockBufferBadCustomBlockSourceErr;
    // Written as a subtraction because offset + length could wrap around. With 100 bytes, offset
    // 90 and length 20, 20 > 10 is refused.
    if (offset > length_ || length > length_ - offset) return kCMBlockBufferBadOffsetParameterErr;
    std::memcpy(data_ + offset, src, length);
    return noErr;
}

}  // namespace platform

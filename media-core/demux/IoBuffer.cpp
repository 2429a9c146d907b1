#include "demux/IoBuffer.hpp"

extern "C" {
#include <libavutil/mem.h>
}

#include <new>

namespace qx {

std::shared_ptr<IoBuffer> IoBuffer::make(std::size_t capacity) {
    auto* data = static_cast<std::uint8_t*>(av_malloc(capacity ? capacity : 1));
    if (!data) return nullptr;
    auto* buffer = new (std::nothrow) IoBuffer(data, capacity);
    if (!buffer) {
        av_free(data);
        return nullptr;
    }
    return std::shared_ptr<IoBuffer>(buffer);
}

IoBuffer::~IoBuffer() { av_free(data_); }

}  // namespace qx

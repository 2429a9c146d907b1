/*
 * Posts a mapped buffer's unmap and deletion to the device core, capturing the name by value since
 * the Buffer may be gone by then.
 */
#include "platform/GpuBuffer.hpp"

#include "DeviceCore.hpp"
#include "Gl.hpp"

namespace platform::gpu {

Buffer::Buffer(std::shared_ptr<detail::DeviceCore> core, unsigned glName, std::size_t length, void* mapped)
    : core_(std::move(core)), name_(glName), length_(length), mapped_(mapped) {}

Buffer::~Buffer() {
    core_->post([name = name_] {
        glUnmapNamedBuffer(name);
        glDeleteBuffers(1, &name);
    });
}

}  // namespace platform::gpu

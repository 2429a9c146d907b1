// platform::gpu::Buffer: linear memory shared by the CPU and the GPU (it stays
// mapped for its whole life, coherently). The CPU may write contents() from
// any thread before committing work that reads it, and may read it after
// that work completed; concurrent access with running GPU work is the
// caller's race, as with any shared-storage buffer.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace platform::gpu {

namespace detail { class DeviceCore; }

class Buffer {
public:
    Buffer(std::shared_ptr<detail::DeviceCore> core, unsigned glName, std::size_t length, void* mapped);
    ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    std::size_t length() const { return length_; }
    void* contents() const { return mapped_; }

    std::string label;

    // Device thread only.
    unsigned glName() const { return name_; }

private:
    std::shared_ptr<detail::DeviceCore> core_;
    unsigned name_;
    std::size_t length_;
    void* mapped_;
};

}  // namespace platform::gpu

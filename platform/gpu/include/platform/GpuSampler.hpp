// platform::gpu::SamplerState: filtering and addressing applied to a texture
// binding. GL ties a sampler to a texture unit, so a sampler set at index i
// applies to the texture at index i of the same stage. Without a sampler a
// texture samples nearest with clamp-to-edge.
#pragma once

#include <memory>

namespace platform::gpu {

namespace detail { class DeviceCore; }

enum class SamplerFilter { Nearest, Linear };
enum class SamplerAddressMode { ClampToEdge, Repeat, MirrorRepeat, ClampToZero };

struct SamplerDescriptor {
    SamplerFilter minFilter = SamplerFilter::Nearest;
    SamplerFilter magFilter = SamplerFilter::Nearest;
    SamplerAddressMode sAddressMode = SamplerAddressMode::ClampToEdge;
    SamplerAddressMode tAddressMode = SamplerAddressMode::ClampToEdge;
};

class SamplerState {
public:
    SamplerState(std::shared_ptr<detail::DeviceCore> core, unsigned glName);
    ~SamplerState();
    SamplerState(const SamplerState&) = delete;
    SamplerState& operator=(const SamplerState&) = delete;

    unsigned glName() const { return name_; }  // device thread only

private:
    std::shared_ptr<detail::DeviceCore> core_;
    unsigned name_;
};

}  // namespace platform::gpu

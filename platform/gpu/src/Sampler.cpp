/*
 * Wraps a GL sampler name and posts its deletion with the name copied, as the task may outlive the
 * object.
 */
#include "platform/GpuSampler.hpp"

#include "DeviceCore.hpp"
#include "Gl.hpp"

namespace platform::gpu {

SamplerState::SamplerState(std::shared_ptr<detail::DeviceCore> core, unsigned glName)
    : core_(std::move(core)), name_(glName) {}

SamplerState::~SamplerState() {
    core_->post([name = name_] { glDeleteSamplers(1, &name); });
}

}  // namespace platform::gpu

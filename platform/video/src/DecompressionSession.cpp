#include "platform/DecompressionSession.hpp"

#include "LibavDecompressionSession.hpp"

#include <mutex>

namespace platform {
namespace {

std::mutex& factoryMutex() {
    static std::mutex m;
    return m;
}
DecompressionSession::Factory& factory() {
    static DecompressionSession::Factory f;
    return f;
}

}  // namespace

DecompressionSession::~DecompressionSession() = default;

OSStatus DecompressionSession::create(FormatDescriptionRef formatDescription, const DecoderSpecification* settings,
                                      const PixelBufferAttributes* destinationAttributes,
                                      DecompressionOutputCallback callback,
                                      std::shared_ptr<DecompressionSession>* out) {
    Factory f;
    {
        std::lock_guard lock(factoryMutex());
        f = factory();
    }
    if (f) return f(std::move(formatDescription), settings, destinationAttributes, std::move(callback), out);
    return LibavDecompressionSession::create(std::move(formatDescription), settings, destinationAttributes,
                                             std::move(callback), out);
}

void DecompressionSession::setFactoryForTesting(Factory f) {
    std::lock_guard lock(factoryMutex());
    factory() = std::move(f);
}

}  // namespace platform

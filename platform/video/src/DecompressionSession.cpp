/*
 * Chooses which session implementation a create call gets: the factory set for testing if there is
 * one, otherwise the libav session. The factory sits in one process-wide slot behind a mutex and
 * is looked up anew on each create, so changing it does not touch sessions already made.
 */
#include "platform/DecompressionSession.hpp"
#include "platform/ThreadSafety.hpp"

#include "LibavDecompressionSession.hpp"

namespace platform {
namespace {

struct FactorySlot {
    platform::Mutex mutex;
    DecompressionSession::Factory factory GUARDED_BY(mutex);
};
FactorySlot& factorySlot() {
    static FactorySlot slot;
    return slot;
}

}  // namespace

DecompressionSession::~DecompressionSession() = default;

OSStatus DecompressionSession::create(FormatDescriptionRef formatDescription, const DecoderSpecification* settings,
                                      const PixelBufferAttributes* destinationAttributes,
                                      DecompressionOutputCallback callback,
                                      std::shared_ptr<DecompressionSession>* out) {
    // The factory is copied under the lock and called after it is released, so it may itself call
    // setFactoryForTesting without deadlocking.
    Factory f;
    {
        FactorySlot& slot = factorySlot();
        platform::MutexLock lock(slot.mutex);
        f = slot.factory;
    }
    if (f) return f(std::move(formatDescription), settings, destinationAttributes, std::move(callback), out);
    return LibavDecompressionSession::create(std::move(formatDescription), settings, destinationAttributes,
                                             std::move(callback), out);
}

// An empty function brings back the libav session.
void DecompressionSession::setFactoryForTesting(Factory f) {
    FactorySlot& slot = factorySlot();
    platform::MutexLock lock(slot.mutex);
    slot.factory = std::move(f);
}

}  // namespace platform

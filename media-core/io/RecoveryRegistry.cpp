/*
 * Publishes the repair table by swapping a shared pointer under a mutex, leaving tables already
 * handed out untouched.
 */
#include "io/RecoveryRegistry.hpp"

#include "platform/ThreadSafety.hpp"

namespace qx {

namespace {

// The installed table, swapped whole under the mutex.
struct RegistrySlot {
    platform::Mutex mutex;
    std::shared_ptr<const RecoveryRegistry> table GUARDED_BY(mutex) = std::make_shared<const RecoveryRegistry>();
};

RegistrySlot& registrySlot() {
    // Constructed on first use, so even a call during static initialisation finds a ready slot.
    static RegistrySlot slot;
    return slot;
}

}  // namespace

std::shared_ptr<const RecoveryRegistry> recoveryRegistry() {
    RegistrySlot& slot = registrySlot();
    platform::MutexLock lock(slot.mutex);
    // The pointer is copied before the lock is released.
    return slot.table;
}

void installRecoveryRegistry(RecoveryRegistry registry) {
    auto table = std::make_shared<const RecoveryRegistry>(std::move(registry));
    RegistrySlot& slot = registrySlot();
    platform::MutexLock lock(slot.mutex);
    slot.table = std::move(table);
}

}  // namespace qx

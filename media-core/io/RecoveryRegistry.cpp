#include "io/RecoveryRegistry.hpp"

#include <mutex>

namespace qx {

namespace {

std::mutex& registryMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<const RecoveryRegistry>& registrySlot() {
    static std::shared_ptr<const RecoveryRegistry> slot = std::make_shared<const RecoveryRegistry>();
    return slot;
}

}  // namespace

std::shared_ptr<const RecoveryRegistry> recoveryRegistry() {
    std::lock_guard lock(registryMutex());
    return registrySlot();
}

void installRecoveryRegistry(RecoveryRegistry registry) {
    auto table = std::make_shared<const RecoveryRegistry>(std::move(registry));
    std::lock_guard lock(registryMutex());
    registrySlot() = std::move(table);
}

}  // namespace qx

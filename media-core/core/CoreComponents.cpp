/*
 * Holds one process-wide CoreComponents pointer, replaced and copied under a mutex; a caller's
 * copy keeps the old object alive after a later install.
 */
#include "core/CoreComponents.hpp"

#include <mutex>

namespace qx {
namespace {
std::mutex gComponentsMutex;
std::shared_ptr<CoreComponents> gComponents;  // guarded by gComponentsMutex
}  // namespace

void installCoreComponents(std::shared_ptr<CoreComponents> components) {
    std::lock_guard lock(gComponentsMutex);
    gComponents = std::move(components);
}

std::shared_ptr<CoreComponents> installedCoreComponents() {
    std::lock_guard lock(gComponentsMutex);
    return gComponents;
}

}  // namespace qx

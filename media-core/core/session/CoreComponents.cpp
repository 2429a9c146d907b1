#include "core/session/CoreComponents.hpp"

#include "core/session/RealCoreComponents.hpp"

#include <mutex>

namespace qx {
namespace {
std::mutex gComponentsMutex;
std::shared_ptr<CoreComponents> gComponents;  // guarded by gComponentsMutex
bool gInstalled = false;                      // guarded by gComponentsMutex
}  // namespace

void installCoreComponents(std::shared_ptr<CoreComponents> components) {
    std::lock_guard lock(gComponentsMutex);
    gComponents = std::move(components);
    gInstalled = true;
}

std::shared_ptr<CoreComponents> installedCoreComponents() {
    std::lock_guard lock(gComponentsMutex);
    if (!gInstalled) {
        gComponents = makeRealCoreComponents();
        gInstalled = true;
    }
    return gComponents;
}

}  // namespace qx

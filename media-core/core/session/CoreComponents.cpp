#include "core/session/CoreComponents.hpp"

#include "core/session/RealCoreComponents.hpp"

#include "platform/ThreadSafety.hpp"

namespace qx {
namespace {
platform::Mutex gComponentsMutex;
std::shared_ptr<CoreComponents> gComponents GUARDED_BY(gComponentsMutex);
bool gInstalled GUARDED_BY(gComponentsMutex) = false;
}  // namespace

void installCoreComponents(std::shared_ptr<CoreComponents> components) {
    platform::MutexLock lock(gComponentsMutex);
    gComponents = std::move(components);
    gInstalled = true;
}

std::shared_ptr<CoreComponents> installedCoreComponents() {
    platform::MutexLock lock(gComponentsMutex);
    if (!gInstalled) {
        gComponents = makeRealCoreComponents();
        gInstalled = true;
    }
    return gComponents;
}

}  // namespace qx

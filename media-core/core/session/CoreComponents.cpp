/*
 * Creates the real component set on the first call and returns that same shared instance
 * afterwards.
 */
#include "core/threads/CoreComponents.hpp"

#include "core/session/RealCoreComponents.hpp"

namespace qx {

std::shared_ptr<CoreComponents> installedCoreComponents() {
    static const std::shared_ptr<CoreComponents> components = makeRealCoreComponents();
    return components;
}

}  // namespace qx

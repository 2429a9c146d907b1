#include "platform/SpeechAssetInventory.hpp"

#include "platform/SpeechRecognizer.hpp"

#include <algorithm>
#include <mutex>

namespace platform::speech::AssetInventory {

namespace {
std::mutex gLock;
std::vector<std::string> gReserved;  // guarded by gLock
}  // namespace

std::vector<std::string> reservedLocales() {
    std::lock_guard guard(gLock);
    return gReserved;
}

std::variant<bool, Error> reserve(const std::string& localeIdentifier) {
    const auto supported = supportedLocales();
    if (std::find(supported.begin(), supported.end(), localeIdentifier) == supported.end())
        return makeError(ErrorCode::unsupportedLocale, "This language cannot be recognised on this computer.");
    std::lock_guard guard(gLock);
    if (std::find(gReserved.begin(), gReserved.end(), localeIdentifier) != gReserved.end()) return false;
    gReserved.push_back(localeIdentifier);
    return true;
}

bool release(const std::string& localeIdentifier) {
    std::lock_guard guard(gLock);
    auto it = std::find(gReserved.begin(), gReserved.end(), localeIdentifier);
    if (it == gReserved.end()) return false;
    gReserved.erase(it);
    return true;
}

void resetForTesting() {
    std::lock_guard guard(gLock);
    gReserved.clear();
}

}  // namespace platform::speech::AssetInventory

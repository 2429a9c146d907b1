/*
 * Keeps the process-wide list of reserved locales in one vector, which every function here reads
 * or changes under the same lock. reserve() asks the recogniser which locales it serves before
 * adding one, while release() needs only the list.
 */
#include "platform/SpeechAssetInventory.hpp"

#include "platform/SpeechRecognizer.hpp"
#include "platform/ThreadSafety.hpp"

#include <algorithm>

namespace platform::speech::AssetInventory {

namespace {
platform::Mutex gLock;
std::vector<std::string> gReserved GUARDED_BY(gLock);
}  // namespace

std::vector<std::string> reservedLocales() {
    platform::MutexLock guard(gLock);
    return gReserved;
}

std::variant<bool, Error> reserve(const std::string& localeIdentifier) {
    // Asked before the lock is taken, so the model's file checks don't hold up other callers.
    const auto supported = supportedLocales();
    if (std::find(supported.begin(), supported.end(), localeIdentifier) == supported.end())
        return makeError(ErrorCode::unsupportedLocale, "This language cannot be recognised on this computer.");
    platform::MutexLock guard(gLock);
    // Compared as plain strings: "en_US" and "en-US" can both be listed.
    if (std::find(gReserved.begin(), gReserved.end(), localeIdentifier) != gReserved.end()) return false;
    gReserved.push_back(localeIdentifier);
    return true;
}

bool release(const std::string& localeIdentifier) {
    platform::MutexLock guard(gLock);
    auto it = std::find(gReserved.begin(), gReserved.end(), localeIdentifier);
    if (it == gReserved.end()) return false;
    gReserved.erase(it);
    return true;
}

void resetForTesting() {
    platform::MutexLock guard(gLock);
    gReserved.clear();
}

}  // namespace platform::speech::AssetInventory

// The speech asset inventory: the list of locales whose recognition assets are
// reserved for this machine's use. Assets come installed with their Debian
// package, so there is nothing to download; the reserved list lives for the
// process.
//
// Threads: every member may be called from any thread.
#pragma once

#include "platform/Error.hpp"

#include <string>
#include <variant>
#include <vector>

namespace platform::speech::AssetInventory {

// Reserved locale identifiers, oldest first.
std::vector<std::string> reservedLocales();
// Adds the locale to the reserved list: true when it was added, false when it
// was listed already; an unsupported locale fails.
std::variant<bool, Error> reserve(const std::string& localeIdentifier);
// Takes the locale off the list; answers whether it was listed.
bool release(const std::string& localeIdentifier);
// Tests only: empties the list.
void resetForTesting();

}  // namespace platform::speech::AssetInventory

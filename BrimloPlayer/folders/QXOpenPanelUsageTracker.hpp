// The memory of which access locations are known to be readable: the keys of
// the locations where a read worked (an open panel's choice, a folder
// listing), kept in the user defaults under "qx.fileAccess.grantedLocations",
// oldest first, at most 64, each key once. Background work consults it
// before touching a path, so it is never the first to read in a protected
// place; a refused read removes the key.
//
// The list is cached once per process behind one lock, loaded from the
// defaults on first use and written back whole on every change; the stored
// value is never read again afterwards.
//
// Threads: every operation may be called from any thread. The lock is never
// held across anything but the list and its defaults write.
#pragma once

#include "folders/QXAccessLocation.hpp"

#include <optional>
#include <string>
#include <vector>

namespace platform {
class UserDefaults;
}

class QXOpenPanelUsageTracker {
public:
    static constexpr const char* kGrantedLocationsKey = "qx.fileAccess.grantedLocations";
    static constexpr std::size_t kMaxGrantedLocations = 64;

    // True when the path lies in no protected place or its key was granted.
    static bool isGranted(const std::optional<QXAccessLocation>& location);

    // How a read at the location went: no error number means it worked (the
    // key moves to the end of the list), EPERM or EACCES that it was refused
    // (the key leaves the list); any other error leaves the list alone.
    static void recordGrant(std::optional<int> outcomeErrno, const QXAccessLocation& location);

    // The cached list, loading it when needed.
    static std::vector<std::string> grantedKeys();

    // Tests: use this store (null: the standard one) and forget the cached list.
    static void resetForTesting(platform::UserDefaults* defaults);
};

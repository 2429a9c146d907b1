// The identity of the file at a path: device, inode, size, modification time
// and a hash of its first 4096 bytes. A background job that worked on a file
// by path compares the identity from before and after its work to tell
// whether the path still names the same, unchanged file.
//
// Pure values and one reading function; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace qx {

inline constexpr std::size_t kSourceIdentityHeadBytes = 4096;

struct SourceIdentity {
    std::string path;
    std::uint64_t device = 0, inode = 0;
    std::int64_t size = -1;
    std::int64_t modifiedNs = 0;  // seconds × 1e9 + nanoseconds
    std::uint64_t headHash = 0;   // 64-bit FNV-1a of the first 4096 bytes
    bool valid = false;

    // Same file, same size and time, same head.
    bool sameAs(const SourceIdentity& other) const {
        return valid && other.valid && device == other.device && inode == other.inode && size == other.size &&
               modifiedNs == other.modifiedNs && headHash == other.headHash;
    }
};

// Opens path once, without blocking (a FIFO or device never blocks the
// caller), and reads the identity of what it opened: only a regular file has
// one. false (valid stays false) when the path cannot be opened, names
// something else than a regular file, or its head cannot be read.
bool readSourceIdentity(const std::string& path, SourceIdentity& out);

}  // namespace qx

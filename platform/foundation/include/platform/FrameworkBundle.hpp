// A private framework: a shared library in the main bundle's private
// frameworks folder (<root>/lib/BrimloPlayer/Frameworks), loaded at run time,
// never linked, so the program still runs when it is missing or does not
// match. What the platform finds "by class name" is here one exported C entry
// table: a struct that starts with FrameworkEntryHeader, looked up by symbol
// and accepted only at the version the caller was built against.
//
// A framework is only ever opened by an absolute path: never by a bare name,
// the working folder or the loader's search path (LD_LIBRARY_PATH, rpath), so
// no library put beside a media file or in the environment is ever run.
//
// Threads: every member may be called from any thread. A loaded library stays
// loaded for the life of the process (entry tables handed out stay valid).
#pragma once

#include "platform/ThreadSafety.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

// The first fields of every entry table.
struct FrameworkEntryHeader {
    std::uint32_t version;  // the table's layout version
    std::uint32_t size;     // sizeof the table as the framework was built
};

class FrameworkBundle {
public:
    enum class Failure { frameworkMissing, loadFailed, classMissing, versionMismatch };

    // The framework file name ("libX.so", a plain name) in the main bundle's
    // private frameworks folder; nullptr when no regular file is there or the
    // name is not a plain file name.
    static std::shared_ptr<FrameworkBundle> inPrivateFrameworks(std::string_view fileName);
    // The same in an explicit folder (tests; the folder must be absolute).
    static std::shared_ptr<FrameworkBundle> inFolder(const std::filesystem::path& folder, std::string_view fileName);

    const std::filesystem::path& path() const { return path_; }

    // Loads the library once (later calls answer the first result). On
    // failure, error (when given) receives the loader's description.
    bool load(std::string* error = nullptr);
    bool isLoaded() const;

    // The entry table exported under symbol, when the library is loaded, the
    // symbol exists, its version equals version and it is at least minSize
    // bytes; else nullptr with failure set (classMissing or versionMismatch).
    const void* entryTable(const char* symbol, std::uint32_t version, std::size_t minSize,
                           Failure* failure = nullptr) const;
    template <typename Table>
    const Table* entryTable(const char* symbol, std::uint32_t version, Failure* failure = nullptr) const {
        return static_cast<const Table*>(entryTable(symbol, version, sizeof(Table), failure));
    }

    explicit FrameworkBundle(std::filesystem::path path) : path_(std::move(path)) {}
    FrameworkBundle(const FrameworkBundle&) = delete;
    FrameworkBundle& operator=(const FrameworkBundle&) = delete;

private:
    const std::filesystem::path path_;
    mutable Mutex mutex_;
    bool attempted_ GUARDED_BY(mutex_) = false;
    void* handle_ GUARDED_BY(mutex_) = nullptr;  // never closed
    std::string loadError_ GUARDED_BY(mutex_);
};

}  // namespace platform

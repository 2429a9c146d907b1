/*
 * Finds a library file by bare name in a folder, opens it with the dynamic loader and hands out
 * tables it exports. load has to succeed before entryTable can return one, as entryTable does not
 * open the library itself. A mutex guards the handle, the attempt flag and the error text, which
 * these methods share.
 */
#include "platform/FrameworkBundle.hpp"

#include "platform/Bundle.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

namespace platform {

std::shared_ptr<FrameworkBundle> FrameworkBundle::inPrivateFrameworks(std::string_view fileName) {
    return inFolder(Bundle::main().privateFrameworksPath(), fileName);
}

std::shared_ptr<FrameworkBundle> FrameworkBundle::inFolder(const std::filesystem::path& folder,
                                                           std::string_view fileName) {
    // Only a single path component passes, so "../x" is refused for its slash. A NUL inside the
    // name would make the C calls see a shorter path.
    if (!folder.is_absolute() || fileName.empty() || fileName == "." || fileName == ".." ||
        fileName.find('/') != std::string_view::npos || fileName.find('\0') != std::string_view::npos)
        return nullptr;
    std::filesystem::path path = folder / std::string(fileName);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    return std::make_shared<FrameworkBundle>(std::move(path));
}

bool FrameworkBundle::load(std::string* error) {
    MutexLock lock(mutex_);
    // dlopen is tried once; after a failure, later calls return the stored text.
    if (!attempted_) {
        attempted_ = true;
        // The path is absolute, so the loader takes it as it is: no search.
        handle_ = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_) {
            const char* why = ::dlerror();
            loadError_ = why ? why : "the library could not be loaded";
        }
    }
    if (!handle_ && error) *error = loadError_;
    return handle_ != nullptr;
}

bool FrameworkBundle::isLoaded() const {
    MutexLock lock(mutex_);
    return handle_ != nullptr;
}

const void* FrameworkBundle::entryTable(const char* symbol, std::uint32_t version, std::size_t minSize,
                                        Failure* failure) const {
    void* handle = nullptr;
    bool attempted = false;
    {
        // The state is copied so that dlsym runs without the lock.
        MutexLock lock(mutex_);
        handle = handle_;
        attempted = attempted_;
    }
    if (!handle) {
        if (failure) *failure = attempted ? Failure::loadFailed : Failure::frameworkMissing;
        return nullptr;
    }
    const auto* header = static_cast<const FrameworkEntryHeader*>(::dlsym(handle, symbol));
    if (!header) {
        if (failure) *failure = Failure::classMissing;
        return nullptr;
    }
    // The version must match exactly, but size may exceed minSize, so a table can grow at its end.
    if (header->version != version || header->size < minSize) {
        if (failure) *failure = Failure::versionMismatch;
        return nullptr;
    }
    return header;
}

}  // namespace platform

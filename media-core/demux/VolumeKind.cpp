#include "demux/VolumeKind.hpp"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>

namespace qx {

namespace {

constexpr unsigned long kNfs = 0x6969;
constexpr unsigned long kSmb = 0x517B;
constexpr unsigned long kCifs = 0xFF534D42;
constexpr unsigned long kSmb2 = 0xFE534D42;
constexpr unsigned long kCoda = 0x73757245;  // davfs2 mounts through the coda kernel module
constexpr unsigned long kFuse = 0x65735546;

// FUSE hosts both local and network file systems: the mount table names which.
bool fuseMountIsRemote(dev_t dev) {
    std::ifstream in("/proc/self/mountinfo");
    const std::string want = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, devField;
        fields >> id >> parent >> devField;
        if (devField != want) continue;
        const auto dash = line.find(" - ");
        if (dash == std::string::npos) return false;
        std::istringstream tail(line.substr(dash + 3));
        std::string type;
        tail >> type;
        return type == "fuse.sshfs" || type == "davfs" || type == "fuse.davfs";
    }
    return false;
}

// 0 detect, 1 remote, 2 local.
std::atomic<int> gOverride{0};

bool networkType(unsigned long type) {
    return type == kNfs || type == kSmb || type == kCifs || type == kSmb2 || type == kCoda;
}

}  // namespace

bool qxIsRemoteVolume(int fd) {
    if (const int o = gOverride.load()) return o == 1;
    struct statfs fs {};
    if (fstatfs(fd, &fs) != 0) return false;
    const auto type = static_cast<unsigned long>(fs.f_type);
    if (networkType(type)) return true;
    if (type == kFuse) {
        struct stat st {};
        return fstat(fd, &st) == 0 && fuseMountIsRemote(st.st_dev);
    }
    return false;
}

bool qxIsRemoteVolumePath(const std::string& path) {
    if (const int o = gOverride.load()) return o == 1;
    struct statfs fs {};
    if (statfs(path.c_str(), &fs) != 0) return false;
    const auto type = static_cast<unsigned long>(fs.f_type);
    if (networkType(type)) return true;
    if (type == kFuse) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 && fuseMountIsRemote(st.st_dev);
    }
    return false;
}

void setRemoteVolumeOverrideForTesting(std::optional<bool> remote) {
    gOverride.store(remote ? (*remote ? 1 : 2) : 0);
}

}  // namespace qx

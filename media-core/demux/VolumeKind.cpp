/*
 * Answers whether a file is on a remote volume, by descriptor or by path, through the same steps:
 * an override set for tests wins, then the statfs magic decides, and FUSE and coda go on to a
 * lookup of the file's device in /proc/self/mountinfo. Where no step yields a known network type,
 * the file counts as local.
 */
#include "demux/VolumeKind.hpp"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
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
constexpr unsigned long kCoda = 0x73757245;  // davfs2 may mount through the coda kernel module
constexpr unsigned long kFuse = 0x65735546;

// 0 detect, 1 remote, 2 local.
std::atomic<int> gOverride{0};

bool networkMagic(unsigned long type) { return type == kNfs || type == kSmb || type == kCifs || type == kSmb2; }

// FUSE and coda host local and network file systems alike: the mount table names which.
bool mountTableSaysRemote(dev_t device) {
    std::ifstream in("/proc/self/mountinfo");
    // The table is read as a stream until it ends, since files under /proc report a size of 0. If
    // it cannot be opened the text stays empty, no type is found and the volume counts as local.
    std::stringstream text;
    text << in.rdbuf();
    return qxIsNetworkFileSystemType(qxMountTypeForDevice(text.str(), device));
}

bool decide(const struct statfs& fs, const struct stat* st) {
    const auto type = static_cast<unsigned long>(fs.f_type);
    if (networkMagic(type)) return true;
    // Without a stat result there is no device to look up, so a FUSE or coda mount then falls
    // through to local.
    if ((type == kFuse || type == kCoda) && st) return mountTableSaysRemote(st->st_dev);
    return false;
}

}  // namespace

bool qxIsNetworkFileSystemType(std::string_view type) {
    static constexpr std::array<std::string_view, 8> kTypes = {"nfs",  "nfs4",       "cifs",  "smb3",
                                                               "smbfs", "fuse.sshfs", "davfs", "fuse.davfs"};
    return std::find(kTypes.begin(), kTypes.end(), type) != kTypes.end();
}

std::string qxMountTypeForDevice(std::string_view mountinfo, dev_t device) {
    // For example, with device 0:52 the line "36 25 0:52 / /mnt rw shared:1 - fuse.sshfs host rw"
    // matches on its third field and gives "fuse.sshfs".
    const std::string want = std::to_string(major(device)) + ":" + std::to_string(minor(device));
    std::istringstream lines{std::string(mountinfo)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string id, parent, devField;
        fields >> id >> parent >> devField;
        if (devField != want) continue;
        // Optional fields end with a lone "-"; the type follows it.
        const auto dash = line.find(" - ");
        if (dash == std::string::npos) return {};
        std::istringstream tail(line.substr(dash + 3));
        std::string type;
        tail >> type;
        return type;
    }
    return {};
}

bool qxIsRemoteVolume(int fd) {
    // Any nonzero override answers here, before the descriptor is touched: 1 gives true, 2 gives
    // false.
    if (const int o = gOverride.load()) return o == 1;
    struct statfs fs {};
    if (fstatfs(fd, &fs) != 0) return false;
    struct stat st {};
    return decide(fs, fstat(fd, &st) == 0 ? &st : nullptr);
}

bool qxIsRemoteVolumePath(const std::string& path) {
    if (const int o = gOverride.load()) return o == 1;
    struct statfs fs {};
    if (statfs(path.c_str(), &fs) != 0) return false;
    struct stat st {};
    return decide(fs, stat(path.c_str(), &st) == 0 ? &st : nullptr);
}

void setRemoteVolumeOverrideForTesting(std::optional<bool> remote) {
    gOverride.store(remote ? (*remote ? 1 : 2) : 0);
}

}  // namespace qx

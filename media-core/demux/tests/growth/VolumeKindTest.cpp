/*
 * Checks two independent steps of classifying a volume: looking up a device number in mount table
 * text to get its file system type, and deciding from that type whether it is a network one. Both
 * run on a fixed table, so no such mounts are needed. The second test sets a process-wide
 * override, which then answers for a path instead of its real volume.
 */
#include "demux/VolumeKind.hpp"

#include <gtest/gtest.h>

#include <sys/sysmacros.h>

namespace {

// Lines as the kernel writes them: optional fields, then " - ", the type and the source.
constexpr const char* kMountInfo =
    "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
    "40 22 0:45 / /mnt/share rw,relatime shared:20 - nfs4 server:/export rw,vers=4.2\n"
    "41 22 0:46 / /mnt/win rw,relatime - cifs //nas/media rw,vers=3.1.1\n"
    "42 22 0:47 / /mnt/ssh rw,nosuid,nodev,relatime - fuse.sshfs user@host:/ rw\n"
    "43 22 0:48 / /mnt/dav rw,relatime - davfs https://dav.example/ rw\n"
    "44 22 0:49 / /mnt/local rw,relatime - fuse.ntfs-3g /dev/sdb1 rw\n";

TEST(VolumeKind, MountTableNamesTheFileSystemOfADevice) {
    struct Case {
        unsigned major, minor;
        const char* type;
        bool remote;
    };
    for (const Case& c : {Case{8, 2, "ext4", false}, Case{0, 45, "nfs4", true}, Case{0, 46, "cifs", true},
                          Case{0, 47, "fuse.sshfs", true}, Case{0, 48, "davfs", true},
                          Case{0, 49, "fuse.ntfs-3g", false}, Case{9, 9, "", false}}) {
        // Device 9:9 has no line in the table, so the lookup must give an empty type, which counts
        // as local.
        const std::string type = qx::qxMountTypeForDevice(kMountInfo, makedev(c.major, c.minor));
        EXPECT_EQ(type, c.type) << c.major << ":" << c.minor;
        // The fuse prefix alone must not decide: fuse.sshfs is remote, fuse.ntfs-3g is local.
        EXPECT_EQ(qx::qxIsNetworkFileSystemType(type), c.remote) << type;
    }
    for (const char* type : {"nfs", "smb3", "smbfs", "fuse.davfs"}) EXPECT_TRUE(qx::qxIsNetworkFileSystemType(type));
}

TEST(VolumeKind, TestOverrideDecidesForPathsAndDescriptors) {
    qx::setRemoteVolumeOverrideForTesting(true);
    EXPECT_TRUE(qx::qxIsRemoteVolumePath("/"));
    qx::setRemoteVolumeOverrideForTesting(false);
    EXPECT_FALSE(qx::qxIsRemoteVolumePath("/"));
    // Clearing the override brings back real detection; left set, it would also answer for later
    // tests in this process.
    qx::setRemoteVolumeOverrideForTesting(std::nullopt);
    EXPECT_FALSE(qx::qxIsRemoteVolumePath("/proc/self/status"));
}

}  // namespace

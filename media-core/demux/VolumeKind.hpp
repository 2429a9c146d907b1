// Whether an open file lies on a network volume (NFS, SMB/CIFS, WebDAV, SSHFS):
// reads there are enlarged, planners that need cheap random access skip it,
// the keep-alive and read-ahead prefetches apply, and growth following neither
// looks for a writer process nor re-reads fresh data. This is the one place the
// engine decides it: the file system's magic number from statfs, and for the
// file systems that host both kinds (FUSE, coda) the type the mount table
// gives the file's device.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace qx {

bool qxIsRemoteVolume(int fd);
// The same for a path; false when the path cannot be examined.
bool qxIsRemoteVolumePath(const std::string& path);

// Mount-table types of network file systems: nfs, nfs4, cifs, smb3, smbfs,
// fuse.sshfs, davfs, fuse.davfs.
bool qxIsNetworkFileSystemType(std::string_view type);
// The file-system type /proc/self/mountinfo text gives the device "major:minor"
// (empty when no line names it).
std::string qxMountTypeForDevice(std::string_view mountinfo, dev_t device);

// Tests: every file counts as remote (true) or local (false); nullopt
// restores the detection. Set before the attach it should affect.
void setRemoteVolumeOverrideForTesting(std::optional<bool> remote);

}  // namespace qx

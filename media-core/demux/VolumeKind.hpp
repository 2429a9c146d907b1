// Whether an open file lies on a network volume (NFS, SMB/CIFS, WebDAV, SSHFS):
// reads there are enlarged, planners that need cheap random access skip it,
// and the keep-alive and read-ahead prefetches apply.
#pragma once

#include <optional>
#include <string>

namespace qx {

bool qxIsRemoteVolume(int fd);
// The same for a path (the volume's status and, for FUSE, the mount table);
// false when the path cannot be examined.
bool qxIsRemoteVolumePath(const std::string& path);

// Tests: every file counts as remote (true) or local (false); nullopt
// restores the detection. Set before the attach it should affect.
void setRemoteVolumeOverrideForTesting(std::optional<bool> remote);

}  // namespace qx

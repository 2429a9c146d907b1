// Whether an open file lies on a network volume (NFS, SMB/CIFS, WebDAV, SSHFS):
// reads there are enlarged and planners that need cheap random access skip it.
#pragma once

namespace qx {

bool qxIsRemoteVolume(int fd);

}  // namespace qx

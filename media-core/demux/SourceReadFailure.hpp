// Rehearsal of a source whose reads fail (a disk returning I/O errors, a
// network volume dropping requests): every read of the file answers the
// error instead of its bytes until the rehearsal ends.
#pragma once

namespace qx {

// errno value every file read answers from now on (EIO, for instance); 0 ends the rehearsal.
void setSourceReadFailureForTesting(int errnoValue);
// The rehearsed errno (0: reads go to the file).
int rehearsedReadFailureErrno();

}  // namespace qx

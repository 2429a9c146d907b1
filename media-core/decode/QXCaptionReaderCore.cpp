/*
 * Opens a caption input on first need and remembers a failure, so that later calls repeat its
 * error without trying again; an aborted open is not remembered.
 */
#include "decode/QXCaptionReaderCore.hpp"

namespace qx {

bool QXCaptionReaderCore::ensureOpenLocked() {
    if (gate.interrupted()) return false;
    if (stream >= 0) return true;
    if (openFailed_) {
        if (openError_) lastError.set(*openError_);
        return false;
    }
    const int r = openLocked();
    if (r == 0) return true;
    teardown();
    if (gate.aborted()) return false;
    const platform::Error error = captionError(errorDomain_, r);
    lastError.set(error);
    openError_ = error;
    openFailed_ = true;
    return false;
}

}  // namespace qx

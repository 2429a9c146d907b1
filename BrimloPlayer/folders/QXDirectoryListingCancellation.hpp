// The cancellation of one folder listing: set on the main thread when the
// last caller withdraws, read by the listing on its lane between entries.
// Any thread.
#pragma once

#include <mutex>

class QXDirectoryListingCancellation {
public:
    void cancel() {
        std::lock_guard guard(lock_);
        cancelled_ = true;
    }
    bool isCancelled() const {
        std::lock_guard guard(lock_);
        return cancelled_;
    }

private:
    mutable std::mutex lock_;
    bool cancelled_ = false;  // guarded by lock_
};

/*
 * Pairs an FFmpeg error code with its text and keeps the latest such error under a mutex, handing
 * out copies.
 */
#include "caption-readers/QXCaptionError.hpp"

extern "C" {
#include <libavutil/error.h>
}

namespace qx {

platform::Error captionError(const char* domain, int code) {
    char text[64] = {0};
    av_strerror(code, text, sizeof text);  // fills a generic text for unknown codes
    return platform::Error{domain, code, text, {}};
}

void QXCaptionLastError::clear() {
    platform::MutexLock lock(mutex_);
    error_.reset();
}

// Builds the error before locking; the other overload takes the mutex, so locking here too would
// deadlock.
void QXCaptionLastError::set(int code) { set(captionError(domain_, code)); }

void QXCaptionLastError::set(const platform::Error& error) {
    platform::MutexLock lock(mutex_);
    error_ = error;
}

std::optional<platform::Error> QXCaptionLastError::get() const {
    platform::MutexLock lock(mutex_);
    return error_;
}

}  // namespace qx

// The errors of the caption readers: the reader's domain, the negative FFmpeg
// or POSIX code and the text FFmpeg gives for that code.
#pragma once

#include "platform/Error.hpp"
#include "platform/ThreadSafety.hpp"

#include <optional>

namespace qx {

platform::Error captionError(const char* domain, int code);

// The last error of a caption reader. Written by the reading thread during a
// call, read by the caller after its call returned; the mutex keeps a read
// from another thread well defined.
class QXCaptionLastError {
public:
    explicit QXCaptionLastError(const char* domain) : domain_(domain) {}
    void clear();
    void set(int code);
    void set(const platform::Error& error);
    std::optional<platform::Error> get() const;

private:
    const char* const domain_;
    mutable platform::Mutex mutex_;
    std::optional<platform::Error> error_ GUARDED_BY(mutex_);
};

}  // namespace qx

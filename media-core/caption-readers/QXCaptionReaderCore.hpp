// What the two caption readers share: the file they were given, the stream
// asked for, the pause/abort gate, the last error, the private input and the
// open-once rule (a failed open stays failed, and its error is reported again
// by every later call). Each reader's state derives from it and supplies its
// own open and teardown.
//
// The members guarded by `mtx` belong to the thread holding it (the caller's
// background queue); the atomics and the last error may be read from any thread.
#pragma once

#include "caption-readers/QXCaptionError.hpp"
#include "caption-readers/QXCaptionFileInput.hpp"
#include "caption-readers/QXCaptionPauseGate.hpp"

#include "platform/ThreadSafety.hpp"

struct AVFormatContext;

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/rational.h>
}

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace qx {

class QXCaptionReaderCore {
public:
    // The latest window end: its microseconds still fit a 64-bit count.
    static constexpr double kMaxWindowEndSeconds = 9223372036854.0;

    QXCaptionReaderCore(std::string path, std::int32_t wantStream, const char* errorDomain)
        : path(std::move(path)), wantStream(wantStream), errorDomain_(errorDomain), lastError{errorDomain}, input(gate) {}
    virtual ~QXCaptionReaderCore() = default;
    QXCaptionReaderCore(const QXCaptionReaderCore&) = delete;
    QXCaptionReaderCore& operator=(const QXCaptionReaderCore&) = delete;

    // Opens on first use; false when the open failed now or before, or the
    // reader is paused out or aborted.
    bool ensureOpenLocked() REQUIRES(mtx);
    // Records the code as the last error (nothing once aborted).
    void recordError(int code) {
        if (!gate.aborted()) lastError.set(code);
    }

    const std::string path;
    const std::int32_t wantStream;

private:
    const char* errorDomain_;

public:
    QXCaptionPauseGate gate;
    QXCaptionLastError lastError;
    std::atomic<std::uint32_t> logId{0};
    std::atomic<std::int64_t> timelineOriginUs{AV_NOPTS_VALUE};

    platform::Mutex mtx;  // serialises open and read calls
    QXCaptionFileInput input GUARDED_BY(mtx);
    int stream GUARDED_BY(mtx) = -1;
    AVRational tb GUARDED_BY(mtx){1, 1};
    std::int64_t originUs GUARDED_BY(mtx) = 0;

protected:
    // Reads only stream si from here on; takes its time base and the timeline
    // origin (the one set by the caller, else the file's start, else the
    // earliest stream start, else 0).
    int selectStreamLocked(AVFormatContext* ctx, int si) REQUIRES(mtx);

    // One open attempt: 0, or a negative error code (the caller tears down).
    virtual int openLocked() REQUIRES(mtx) = 0;
    virtual void teardown() REQUIRES(mtx) = 0;

private:
    bool openFailed_ GUARDED_BY(mtx) = false;
    std::optional<platform::Error> openError_ GUARDED_BY(mtx);
};

}  // namespace qx

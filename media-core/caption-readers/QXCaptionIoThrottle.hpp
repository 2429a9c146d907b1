// Background disk priority for the thread that reads for a caption job, so the
// job never competes with playback: the idle I/O class while the scope lives,
// the thread's previous class restored at its end. Per call rather than once
// per reader: the captions engine's calls may run on different pool threads,
// and a pool thread must not stay throttled for the next task it runs.
//
// Thread: the calling thread; the scope must end on the thread that made it.
#pragma once

namespace qx {

class QXCaptionIoThrottle {
public:
    QXCaptionIoThrottle();
    ~QXCaptionIoThrottle();
    QXCaptionIoThrottle(const QXCaptionIoThrottle&) = delete;
    QXCaptionIoThrottle& operator=(const QXCaptionIoThrottle&) = delete;

    // Whether the idle class was applied (false where the kernel refused).
    bool applied() const { return applied_; }

private:
    int previous_ = -1;
    bool applied_ = false;
};

}  // namespace qx

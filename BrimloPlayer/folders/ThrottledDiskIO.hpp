// Lowers the calling thread's disk priority to the idle I/O class for the
// lifetime of the object and restores what it found. The kernel serves an
// idle-class thread's reads only when no other reader wants the disk, so a
// background listing or warm read never delays a playing file's reads.
//
// The system keeps no separate switch for cloud placeholders here: files of
// network and FUSE mounts are read like any other, and the warm reads stay
// within their own small byte budgets.
//
// Threads: the thread that creates the object must destroy it; the object
// must not outlive the work item it throttles (pool threads are reused).
#pragma once

class ThrottledDiskIO {
public:
    ThrottledDiskIO();
    ~ThrottledDiskIO();
    ThrottledDiskIO(const ThrottledDiskIO&) = delete;
    ThrottledDiskIO& operator=(const ThrottledDiskIO&) = delete;

    // Whether the thread now runs at the idle class (false when the kernel
    // refused; the work still runs).
    bool throttled() const { return applied_; }

private:
    int saved_ = -1;
    bool applied_ = false;
};

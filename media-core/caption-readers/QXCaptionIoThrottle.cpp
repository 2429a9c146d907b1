#include "caption-readers/QXCaptionIoThrottle.hpp"

#include <sys/syscall.h>
#include <unistd.h>

namespace qx {

namespace {

// The kernel's I/O priority ABI (linux/ioprio.h): class in the top bits.
constexpr int kWhoProcess = 1;  // a thread id is a process id here
constexpr int kClassShift = 13;
constexpr int kClassIdle = 3;

int threadIoPriority() { return static_cast<int>(syscall(SYS_ioprio_get, kWhoProcess, 0)); }
bool setThreadIoPriority(int value) { return syscall(SYS_ioprio_set, kWhoProcess, 0, value) == 0; }

}  // namespace

QXCaptionIoThrottle::QXCaptionIoThrottle() {
    previous_ = threadIoPriority();
    if (previous_ < 0) return;
    applied_ = setThreadIoPriority(kClassIdle << kClassShift);
}

QXCaptionIoThrottle::~QXCaptionIoThrottle() {
    if (applied_) setThreadIoPriority(previous_);
}

}  // namespace qx

#include "folders/ThrottledDiskIO.hpp"

#include <sys/syscall.h>
#include <unistd.h>

namespace {

// From the kernel's ioprio interface (linux/ioprio.h is not in every header set).
constexpr int kWhoProcess = 1;  // IOPRIO_WHO_PROCESS; with id 0: the calling thread
constexpr int kClassShift = 13;
constexpr int kClassIdle = 3;

int getPriority() { return static_cast<int>(syscall(SYS_ioprio_get, kWhoProcess, 0)); }
bool setPriority(int value) { return syscall(SYS_ioprio_set, kWhoProcess, 0, value) == 0; }

}  // namespace

ThrottledDiskIO::ThrottledDiskIO() {
    saved_ = getPriority();
    applied_ = setPriority(kClassIdle << kClassShift);
}

ThrottledDiskIO::~ThrottledDiskIO() {
    if (applied_ && saved_ >= 0) setPriority(saved_);
}

#include "platform/NamedThread.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

const char* qosName(Qos qos) {
    switch (qos) {
        case Qos::userInteractive: return "user-interactive";
        case Qos::userInitiated: return "user-initiated";
        case Qos::standard: return "default";
        case Qos::utility: return "utility";
        case Qos::background: return "background";
    }
    return "default";
}

namespace thread {

std::string truncatedName(std::string_view name) {
    if (name.size() <= kMaxNameBytes) return std::string(name);
    std::size_t cut = kMaxNameBytes;
    // Step back over continuation bytes so a multi-byte character is never split.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return std::string(name.substr(0, cut));
}

void setCurrentName(std::string_view name) {
    const std::string kept = truncatedName(name);
    (void)pthread_setname_np(pthread_self(), kept.c_str());
}

std::string currentName() {
    char buf[32] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
    return buf;
}

int currentTid() { return static_cast<int>(::syscall(SYS_gettid)); }

int baseNice() {
    static const int base = [] {
        errno = 0;
        int v = getpriority(PRIO_PROCESS, static_cast<id_t>(currentTid()));
        return errno == 0 ? v : 0;
    }();
    return base;
}

bool applyQos(Qos qos) {
    int target = baseNice() + niceOffset(qos);
    if (target < -20) target = -20;
    if (target > 19) target = 19;
    // On Linux the nice value belongs to the thread named by its tid.
    return setpriority(PRIO_PROCESS, static_cast<id_t>(currentTid()), target) == 0;
}

std::jthread start(std::string name, Qos qos, std::function<void(std::stop_token)> body) {
    (void)baseNice();  // fix the base on the starting thread, not on the new one
    return std::jthread([name = std::move(name), qos, body = std::move(body)](std::stop_token stop) {
        setCurrentName(name);
        (void)applyQos(qos);
        body(std::move(stop));
    });
}

}  // namespace thread
}  // namespace platform

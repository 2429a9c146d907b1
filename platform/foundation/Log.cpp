#include "platform/Log.hpp"

#include "platform/Env.hpp"
#include "platform/ThreadSafety.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace platform::log {

bool debugEnabled() {
    static const bool on = env::present("QX_DEBUG");
    return on;
}

bool automationEnabled() {
    static const bool on = env::present("QX_DEBUG") || env::present("QX_AUTOMATION");
    return on;
}

void writeLine(std::string_view line) {
    std::string buf;
    buf.reserve(line.size() + 1);
    buf.append(line);
    if (buf.empty() || buf.back() != '\n') buf.push_back('\n');
    // A pipe takes one write whole only up to PIPE_BUF and a blocked writer
    // may be cut short, so the lock keeps every line of this process whole;
    // one write per line (O_APPEND for the log file) keeps other processes'
    // short lines from landing inside ours.
    static platform::Mutex writeLock;
    platform::MutexLock lock(writeLock);
    const char* p = buf.data();
    size_t left = buf.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

std::string vformat(const char* fmt, va_list ap) {
    char small[512];
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return {};
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::vector<char> big(static_cast<size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), fmt, ap);
    return std::string(big.data(), static_cast<size_t>(n));
}

std::string format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    return s;
}

void vprintf(const char* fmt, va_list ap) { writeLine(vformat(fmt, ap)); }

void printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    writeLine(vformat(fmt, ap));
    va_end(ap);
}

void debug(const char* fmt, ...) {
    if (!debugEnabled()) return;
    va_list ap;
    va_start(ap, fmt);
    writeLine(vformat(fmt, ap));
    va_end(ap);
}

void debugCore(std::uint32_t logId, const char* fmt, ...) {
    if (!debugEnabled()) return;
    va_list ap;
    va_start(ap, fmt);
    std::string line = format("[c%u]", logId);
    line += vformat(fmt, ap);
    va_end(ap);
    writeLine(line);
}

bool redirectStderrFromEnvironment() {
    auto path = env::value("QX_LOGFILE");
    if (!path || path->empty()) return true;
    // Each run starts the file afresh (truncated); O_APPEND keeps children that
    // inherit standard error from writing over each other.
    int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    std::fflush(stderr);
    bool ok = ::dup2(fd, STDERR_FILENO) >= 0;
    ::close(fd);
    return ok;
}

}  // namespace platform::log

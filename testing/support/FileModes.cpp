#include "brimlo/testing/FileModes.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace brimlo::testing {

namespace {

// Set in the child, so that a child in which the drop did not take fails
// instead of starting a child of its own.
constexpr const char* kChildVariable = "BRIMLO_TEST_BOUND_BY_FILE_MODES";

// Exit status of a child that could not drop its capabilities; the message
// before it says which call failed.
constexpr int kCannotDrop = 77;

unsigned long long effectiveCapabilities() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("CapEff:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 16);
    }
    return ~0ull;  // unknown: assume the modes do not bind
}

void writeAll(int fd, const char* text) {
    std::size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = ::write(fd, text, left);
        if (n <= 0) return;
        text += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

bool fileModesBind() {
    const unsigned long long caps = effectiveCapabilities();
    return (caps & ((1ull << CAP_DAC_OVERRIDE) | (1ull << CAP_DAC_READ_SEARCH))) == 0;
}

void runCurrentTestBoundByFileModes() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    ASSERT_NE(test, nullptr);
    if (std::getenv(kChildVariable) != nullptr) {
        FAIL() << "the capabilities that pass over file modes are still held after they were dropped";
    }

    // Everything the child uses between fork and exec is made here: only
    // async-signal-safe calls may follow a fork in a threaded program.
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    const std::string self = "/proc/self/exe";
    std::vector<char*> argv{const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()),
                            const_cast<char*>("--gtest_color=no"), nullptr};
    const std::string marker = std::string(kChildVariable) + "=1";
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(const_cast<char*>(marker.c_str()));
    envp.push_back(nullptr);

    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0) << std::strerror(errno);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(out[1], STDERR_FILENO);
        if (::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
            ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0) {
            writeAll(STDERR_FILENO, "prctl(PR_CAPBSET_DROP) refused: ");
            writeAll(STDERR_FILENO, errno == EPERM ? "no CAP_SETPCAP" : "not supported");
            ::_exit(kCannotDrop);
        }
        ::execve(self.c_str(), argv.data(), envp.data());
        writeAll(STDERR_FILENO, "execve of the test program failed");
        ::_exit(kCannotDrop);
    }
    ::close(out[1]);
    std::string output;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n > 0) {
            output.append(buffer, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotDrop) {
        GTEST_SKIP() << "file modes cannot be made to bind here: " << output;
    }
    // A child whose test was skipped also exits 0: only a pass of this one
    // test counts.
    const bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                        output.find("[  PASSED  ] 1 test.") != std::string::npos &&
                        output.find("[  SKIPPED ]") == std::string::npos;
    EXPECT_TRUE(passed) << "the test failed where file modes bind:\n" << output;
}

}  // namespace brimlo::testing

/*
 * Checks the log's debug and automation modes, its redirection to a file and the wholeness of
 * lines written by many threads. In the fixture's tests the parent prepares the environment, a
 * death-test child does the logging and leaves through _Exit, and the parent judges by the exit
 * code, the matched standard error or the text of the log file. The path of that file reaches the
 * child through an environment variable. TearDown clears the variables, so that one test's modes
 * do not carry over into the next.
 */
#include "platform/Log.hpp"

#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

// Each test runs its body in a freshly started copy of this program (the
// "threadsafe" death-test style re-executes the binary), so the once-read
// flags and standard error are the child's own.

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so a missing log shows up as a failed
// comparison.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class LogDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    void TearDown() override {
        unsetenv("QX_DEBUG");
        unsetenv("QX_AUTOMATION");
        unsetenv("QX_LOGFILE");
        unsetenv("BRIMLO_LOGTEST_FILE");
    }

    // The child runs the test body again from the top: it must find the
    // parent's log file, not make a folder of its own.
    fs::path logFile() {
        if (const char* inherited = getenv("BRIMLO_LOGTEST_FILE")) return inherited;
        dir_.emplace();
        fs::path file = dir_->path() / "qx.log";
        // Both variables must be set before the child starts, as it inherits them: the first makes
        // its own logFile() call return this path, the second names the file for the redirect.
        setenv("BRIMLO_LOGTEST_FILE", file.c_str(), 1);
        setenv("QX_LOGFILE", file.c_str(), 1);
        return file;
    }
    // This holds only after logFile() has run: until then dir_ is empty in the parent as well.
    bool inChild() const { return !dir_; }

private:
    std::optional<brimlo::testing::ScratchDir> dir_;
};

TEST_F(LogDeathTest, ModesFollowTheEnvironmentAtFirstUseAndStayFixed) {
    struct Case {
        const char* debug;  // nullptr: unset
        const char* automation;
        bool debugOn, automationOn;
    };
    // QX_DEBUG switches automation on too, but QX_AUTOMATION alone leaves debug off.
    const Case cases[] = {
        {nullptr, nullptr, false, false},
        {"", nullptr, true, true},  // presence alone, even empty
        {"0", nullptr, true, true},
        {nullptr, "1", false, true},
        {"1", "1", true, true},
    };
    for (const auto& c : cases) {
        if (c.debug) setenv("QX_DEBUG", c.debug, 1); else unsetenv("QX_DEBUG");
        if (c.automation) setenv("QX_AUTOMATION", c.automation, 1); else unsetenv("QX_AUTOMATION");
        // The child goes through the loop again from the start, passes over the earlier cases and
        // runs only its own. It has set that case's variables by then and has not yet asked for a
        // mode.
        EXPECT_EXIT(
            {
                bool d = platform::log::debugEnabled();
                bool a = platform::log::automationEnabled();
                // Flipping the environment afterwards changes nothing: read once.
                if (d) unsetenv("QX_DEBUG"); else setenv("QX_DEBUG", "", 1);
                if (a) unsetenv("QX_AUTOMATION"); else setenv("QX_AUTOMATION", "", 1);
                bool stable = platform::log::debugEnabled() == d && platform::log::automationEnabled() == a;
                std::_Exit((d == c.debugOn && a == c.automationOn && stable) ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << (c.debug ? c.debug : "-") << " " << (c.automation ? c.automation : "-");
    }
}

TEST_F(LogDeathTest, LogFileReplacesStandardErrorAndStartsEmpty) {
    fs::path file = logFile();
    if (!inChild()) {
        // The stream closes at the end of this block, so the old line is in the file before the
        // child redirects to it.
        std::ofstream old(file);
        old << "left from the last run\n";
    }
    setenv("QX_DEBUG", "1", 1);
    EXPECT_EXIT(
        {
            if (!platform::log::redirectStderrFromEnvironment()) std::_Exit(2);
            platform::log::printf("[Launch] %s", "start");
            platform::log::debugCore(7, "[VT] frame %d", 3);
            platform::log::debug("[Demux] no newline needed\n");
            std::fprintf(stderr, "[Raw] through stdio\n");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // A missing newline is added and an existing one is not doubled. debugCore puts its number in
    // front as "[c7]", and the plain stdio line lands in the same file because standard error
    // itself was redirected. The old line is gone.
    EXPECT_EQ(slurp(file), "[Launch] start\n[c7][VT] frame 3\n[Demux] no newline needed\n[Raw] through stdio\n");
}

TEST_F(LogDeathTest, DebugLinesAreSkippedOutsideDebugMode) {
    fs::path file = logFile();
    EXPECT_EXIT(
        {
            platform::log::redirectStderrFromEnvironment();
            platform::log::debug("[Demux] hidden");
            platform::log::debugCore(1, "[VT] hidden");
            platform::log::printf("[PlaybackSleep] shown %d", 5);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(slurp(file), "[PlaybackSleep] shown 5\n");
}

TEST_F(LogDeathTest, AnUnopenableLogFileLeavesStandardErrorAlone) {
    // The folder does not exist, so opening the file fails. The redirect must then return false,
    // and the line must still reach the standard error that the parent matches.
    setenv("QX_LOGFILE", "/nonexistent-folder/qx.log", 1);
    EXPECT_EXIT(
        {
            bool redirected = platform::log::redirectStderrFromEnvironment();
            platform::log::printf("[Launch] still here");
            std::_Exit(redirected ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "\\[Launch\\] still here");
}

// Long lines from many threads through a pipe: a pipe takes a write whole
// only up to PIPE_BUF (4 KiB), so longer lines must still come out whole.
// Runs in the child; returns its exit code.
int writeManyLinesThroughAPipe() {
    int fds[2];
    // Standard error becomes the pipe's write end. The original descriptor is closed next, since a
    // second open write end would keep the reader from ever seeing the end of the data.
    if (::pipe(fds) != 0 || ::dup2(fds[1], STDERR_FILENO) < 0) return 2;
    ::close(fds[1]);
    constexpr int kThreads = 8;
    constexpr int kLines = 40;
    std::string received;
    // The reader has to run alongside the writers: the pipe holds little, and with nobody reading
    // they would block for good. Only this thread touches received until it is joined.
    std::thread reader([&] {
        char buf[1024];  // small reads so the pipe fills and writers block part-way
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                // Lengths run from 100 to 20099, on both sides of PIPE_BUF. For t = 0, i = 0 gives
                // 100, while i = 1 gives 100 + 104729 % 20000 = 4829.
                std::size_t len = 100 + static_cast<std::size_t>((t * 7919 + i * 104729) % 20000);
                // Each thread repeats a letter of its own, so a piece of another thread's line
                // shows up as a wrong letter.
                std::string body(len, static_cast<char>('a' + t));
                platform::log::printf("[T%d] %d %s", t, i, body.c_str());
            }
        });
    }
    // The order matters: once the writers are done, closing standard error closes the last write
    // end, read() returns 0 and the reader ends. Joining the reader first would wait forever.
    for (auto& w : writers) w.join();
    ::close(STDERR_FILENO);
    reader.join();
    std::istringstream in(received);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        if (line.size() < 3) return 3;
        // In "[T3] ..." the character at index 2 is the thread's digit, here giving 'd'. This
        // works for at most ten threads.
        char letter = static_cast<char>('a' + (line[2] - '0'));
        // The body holds no space, so the last space in the line is the one before it.
        std::string body = line.substr(line.rfind(' ') + 1);
        if (body.empty() || body.find_first_not_of(letter) != std::string::npos) return 3;
    }
    // All 320 lines must arrive. Code 4 means lost or extra lines, 3 a damaged line and 2 a failed
    // setup.
    return count == kThreads * kLines ? 0 : 4;
}

TEST_F(LogDeathTest, LinesFromManyThreadsStayWhole) {
    EXPECT_EXIT(std::_Exit(writeManyLinesThroughAPipe()), ::testing::ExitedWithCode(0), "");
}

TEST(LogFormat, FormatsWithoutALengthLimit) {
    std::string big(5000, 'x');
    EXPECT_EQ(platform::log::format("[Tag] %s|%d", big.c_str(), 42), "[Tag] " + big + "|42");
}

}  // namespace

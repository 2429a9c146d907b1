// Abort from another thread ends a blocked open or read with AVERROR_EXIT at
// once; a read the reader thread is still doing finishes into its own buffer.
#include "DemuxDriver.hpp"
#include "DriverProcess.hpp"
#include "LocalIOFixture.hpp"

#include "io/IoSwitches.hpp"

#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/error.h>
}

#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Waits (generously) until a condition holds; the tests never depend on how long.
template <typename F>
bool eventually(F&& condition) {
    for (int i = 0; i < 20000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

class StallOverride {
public:
    explicit StallOverride(qx::IoStallConfig c) { qx::setIoStallConfigForTesting(c); }
    ~StallOverride() { qx::setIoStallConfigForTesting(std::nullopt); }
};

TEST(Abort, EndsAnOpenBlockedInAStalledRead) {
    for (bool hard : {true, false}) {
        SCOPED_TRACE(hard ? "hard stall" : "soft stall");
        StallOverride stall({0, 60000, hard});
        qxtest::DemuxDriver driver;
        const auto path = brimlo::testing::fixturePath("h264_aac.mp4").string();
        const auto t0 = std::chrono::steady_clock::now();
        auto opening = std::async(std::launch::async, [&] { return driver.demuxer().open(path, false); });
        // Hard: the reader thread sleeps before its pread; soft: the open thread sleeps.
        ASSERT_TRUE(eventually([&] {
            auto io = driver.demuxer().currentLocalIO();
            return io && (hard ? io->inPread() : io->stats().readCount == 0);
        }));
        driver.abort();
        EXPECT_EQ(opening.get(), AVERROR_EXIT);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);  // far below the 60 s stall
        EXPECT_EQ(driver.demuxer().formatContext(), nullptr);
        EXPECT_EQ(driver.demuxer().currentLocalIO(), nullptr);
    }
}

// A positional read waiting behind a stalled AVIO read gives up on abort; the
// stalled read finishes later into the buffer it owns.
TEST(Abort, PositionalReadBehindAStalledReadGivesUp) {
    std::shared_ptr<qx::LocalFileIO> io;
    {
        StallOverride stall({0, 300, true});
        qxtest::LocalIOFixture f(100000, 4096, true);
        io = f.shared();
        std::vector<std::uint8_t> avioBuf(4096), atBuf(1000);
        auto avioRead = std::async(std::launch::async,
                                   [&] { return qx::LocalFileIO::avioRead(&f.io(), avioBuf.data(), 4096); });
        ASSERT_TRUE(eventually([&] { return io->inPread(); }));
        auto readAt = std::async(std::launch::async, [&] { return io->readAt(0, atBuf.data(), 1000, false); });
        io->requestAbort();
        EXPECT_EQ(avioRead.get(), AVERROR_EXIT);
        EXPECT_EQ(readAt.get(), AVERROR_EXIT);
        EXPECT_EQ(qx::LocalFileIO::avioRead(&f.io(), avioBuf.data(), 4096), AVERROR_EXIT);
    }
    // The abandoned read ends by itself; nothing it touches was freed under it.
    EXPECT_TRUE(eventually([&] { return !io->inPread(); }));
}

TEST(Abort, AbortWithoutAReadInProgressIsHarmlessAndRepeatable) {
    qxtest::DemuxDriver driver;
    driver.abort();
    driver.abort();
    ASSERT_EQ(driver.open(brimlo::testing::fixturePath("h264_flac.mkv").string()).result, 0);  // open clears it
    driver.abort();
    driver.abort();
    EXPECT_EQ(driver.readAll().result, AVERROR_EXIT);
}

// The stall switches are environment variables read once per process: the
// driver runs as a child process with them set.
TEST(Abort, StallSwitchesInTheEnvironment) {
    const auto path = brimlo::testing::fixturePath("h264_aac.ts").string();
    for (const char* hard : {"1", "0"}) {
        SCOPED_TRACE(std::string("QX_IO_STALL_HARD=") + hard);
        const auto line = qxtest::runDriver({"--abort-after-ms", "300", path},
                                            {{"QX_DEBUG", "1"}, {"QX_IO_STALL", "0,60000"}, {"QX_IO_STALL_HARD", hard}});
        ASSERT_TRUE(line.ran);
        EXPECT_EQ(line.number("exit"), 1) << line.text("open");
        EXPECT_LT(line.number("elapsedMs"), 30000);
    }
}

}  // namespace

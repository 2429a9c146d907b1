// Abort from another thread gets a packet read or a seek that is blocked in a
// stalled file read back at once. The stall switch makes the next file read
// hang for a minute; the measured return time is logged and held to a
// generous bound for loaded machines.
#include "SeekFixture.hpp"

#include "io/IoSwitches.hpp"

#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <chrono>
#include <cstdio>
#include <future>
#include <utility>
#include <thread>

namespace {

using namespace std::chrono_literals;

class StallOverride {
public:
    explicit StallOverride(qx::IoStallConfig c) { qx::setIoStallConfigForTesting(c); }
    ~StallOverride() { qx::setIoStallConfigForTesting(std::nullopt); }
};

// A transport stream several times larger than the read-ahead slots, so that
// reading on needs the file.
std::filesystem::path bigTransportStream(const brimlo::testing::ScratchDir& dir) {
    return qxtest::damagedCopy(dir.path(), "h264_aac.ts", qxtest::Damage::concatenated, 200);
}

enum class Blocked { read, seek };

// The joins of the concatenated copies are damaged packets to libavformat;
// its complaints about them are expected here.
class QuietLibav {
public:
    QuietLibav() : level_(av_log_get_level()) { av_log_set_level(AV_LOG_FATAL); }
    ~QuietLibav() { av_log_set_level(level_); }

private:
    int level_;
};

TEST(AbortBlocked, ReadAndSeekReturnPromptly) {
    QuietLibav quiet;
    brimlo::testing::ScratchDir dir;
    const auto path = bigTransportStream(dir);
    // A hard stall sleeps on the reader thread before the file read itself, so
    // it needs a read that misses the read-ahead slots: the read case starts
    // in the middle of the large file, far from what the open read.
    const std::pair<Blocked, bool> kCases[] = {{Blocked::read, false}, {Blocked::read, true}, {Blocked::seek, false}};
    for (const auto& [what, hard] : kCases) {
        {
            SCOPED_TRACE(std::string(what == Blocked::read ? "read" : "seek") + (hard ? ", hard stall" : ", soft stall"));
            qx::Demuxer d;
            ASSERT_EQ(d.open(path, true), 0);
            if (what == Blocked::read) {
                AVIOContext* pb = d.formatContext()->pb;
                ASSERT_GE(avio_seek(pb, avio_size(pb) / 2 / 188 * 188, SEEK_SET), 0);
            }
            StallOverride stall({0, 60000, hard});
            std::atomic<bool> started{false};
            auto blocked = std::async(std::launch::async, [&] {
                started = true;
                if (what == Blocked::seek) return d.seekToUs(70000000, false);
                AVPacket* pkt = av_packet_alloc();
                // Damaged packets at the joins are skipped as the core skips them.
                int r = 1;
                for (int errors = 0; r == 1 || (r < 0 && r != AVERROR_EXIT && ++errors < 100000);) {
                    r = d.readPacket(pkt);
                    av_packet_unref(pkt);
                    if (r == 0) break;
                }
                av_packet_free(&pkt);
                return r;
            });
            // Wait (generously) until the call sits in the stalled read.
            bool stalled = false;
            for (int i = 0; i < 10000 && !stalled; ++i) {
                std::this_thread::sleep_for(1ms);
                auto io = d.currentLocalIO();
                stalled = started && io && (hard ? io->inPread() : blocked.wait_for(0s) != std::future_status::ready);
                if (stalled && !hard) std::this_thread::sleep_for(20ms);  // let it enter the stall
            }
            ASSERT_TRUE(stalled);
            ASSERT_NE(blocked.wait_for(50ms), std::future_status::ready) << "the call was not blocked";
            const auto t0 = std::chrono::steady_clock::now();
            d.requestAbort();
            const int r = blocked.get();
            const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            std::printf("abort returned after %.1f ms\n", ms);
            EXPECT_EQ(r, AVERROR_EXIT);
            EXPECT_LT(ms, 1000.0);  // 100 ms expected; margin for loaded machines
        }
    }
}

}  // namespace

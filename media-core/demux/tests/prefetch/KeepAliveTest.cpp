// The remote-volume keep-alive: only on network volumes, once per open,
// touching the volume while playback is idle, ending with close; the touch
// table and the period switch.
#include "PrefetchFixture.hpp"

#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using qxtest::eventually;

struct PeriodScope {
    explicit PeriodScope(int ms) { qx::setKeepAlivePeriodMsForTesting(ms); }
    ~PeriodScope() { qx::setKeepAlivePeriodMsForTesting(0); }
};

TEST(KeepAlive, NothingOnALocalVolume) {
    qx::Demuxer d;
    ASSERT_EQ(d.open(brimlo::testing::fixturePath("h264_aac.mp4"), true), 0);
    ASSERT_FALSE(d.remoteVolume());
    d.startVolumeKeepAliveIfNeeded();
    EXPECT_EQ(d.auxWorkerCount(), 0);
    EXPECT_EQ(d.prefetchStats().keepAliveStarts, 0);
}

TEST(KeepAlive, OneWorkerPerOpenTouchesTheIdleVolumeAndEndsWithClose) {
    qxtest::RemoteVolumeScope remote(true);
    PeriodScope period(10);
    qx::Demuxer d;
    ASSERT_EQ(d.open(brimlo::testing::fixturePath("h264_aac.mp4"), true), 0);
    d.startVolumeKeepAliveIfNeeded();
    d.startVolumeKeepAliveIfNeeded();
    EXPECT_EQ(d.auxWorkerCount(), 1);
    ASSERT_TRUE(eventually([&] { return d.prefetchStats().keepAliveTouches >= 2; }));
    EXPECT_EQ(d.prefetchStats().keepAliveStarts, 1);
    d.close();
    ASSERT_TRUE(eventually([&] { return d.prefetchStats().keepAliveEnded == 1; }));
    EXPECT_EQ(d.auxWorkerCount(), 0);
    // The next open may start one again.
    ASSERT_EQ(d.open(brimlo::testing::fixturePath("h264_aac.mp4"), true), 0);
    d.startVolumeKeepAliveIfNeeded();
    EXPECT_EQ(d.auxWorkerCount(), 1);
    d.requestAbort();
    ASSERT_TRUE(eventually([&] { return d.prefetchStats().keepAliveEnded == 2; }));
}

TEST(KeepAlive, TouchTableAllowsOneTouchPerEightyPercentOfTheInterval) {
    // No real device has these numbers; the table lives for the process, so
    // a repeated run takes fresh ones.
    static std::int32_t nextDevice = -4242;
    const std::int32_t device = nextDevice;
    nextDevice -= 2;
    EXPECT_TRUE(qx::qxVolumeTouchAllowed(device, 1000000, 2000000));
    EXPECT_FALSE(qx::qxVolumeTouchAllowed(device, 2000000, 2000000));  // 1 s < 1.6 s
    EXPECT_TRUE(qx::qxVolumeTouchAllowed(device, 2700000, 2000000));   // 1.7 s
    EXPECT_TRUE(qx::qxVolumeTouchAllowed(device - 1, 2700001, 2000000));  // another volume
}

TEST(KeepAlive, PeriodSwitch) {
    struct Case {
        const char* value;
        int ms;
    };
    for (const Case& c : {Case{"0", 2500}, Case{"601", 2500}, Case{"10", 10000}, Case{"x", 2500}, Case{"600", 600000}}) {
        SCOPED_TRACE(c.value);
        ::setenv("QX_KEEPALIVE_SEC", c.value, 1);
        EXPECT_EQ(qx::qxKeepAlivePeriodMs(), c.ms);
    }
    ::unsetenv("QX_KEEPALIVE_SEC");
    EXPECT_EQ(qx::qxKeepAlivePeriodMs(), 2500);
}

}  // namespace

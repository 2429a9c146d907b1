// A single instance on the session bus: run under a private bus
// (dbus-run-session). A second launch hands its file to the first instance
// and exits 0; the first opens it.
#include "program/ChildProgram.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

namespace {

TEST(ProgramBus, ASecondLaunchForwardsItsFileToTheRunningInstanceAndExits) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs a session bus: run under dbus-run-session";
    brimlo::testing::ScratchDir scratch;
    const auto film = scratch.copyOf("h264_aac.mp4");
    const auto config = scratch.path() / "config";
    const auto firstLog = scratch.path() / "first.log";
    const auto secondLog = scratch.path() / "second.log";

    ChildProgram first(config, firstLog, {});
    ASSERT_TRUE(first.started());
    // Ready once its welcome window is up (the name is owned before that).
    ASSERT_TRUE(first.waitUntil([&] { return fileText(firstLog).find("[Launch] did-finish") != std::string::npos; }))
        << fileText(firstLog);

    ChildProgram second(config, secondLog, {film.string()});
    ASSERT_TRUE(second.started());
    const auto secondStatus = second.waitForExit();
    ASSERT_TRUE(secondStatus) << fileText(secondLog);
    EXPECT_EQ(*secondStatus, 0);
    EXPECT_EQ(fileText(secondLog).find("[OpenRequest] window="), std::string::npos) << "the second launch opened nothing";

    EXPECT_TRUE(first.waitUntil([&] {
        return fileText(firstLog).find("began file=h264_aac.mp4") != std::string::npos;
    })) << fileText(firstLog);

    // A launch without files asks the running player to come forward, and exits too.
    ChildProgram third(config, scratch.path() / "third.log", {});
    const auto thirdStatus = third.waitForExit();
    ASSERT_TRUE(thirdStatus);
    EXPECT_EQ(*thirdStatus, 0);

    ASSERT_TRUE(first.signal(SIGTERM));
    const auto firstStatus = first.waitForExit();
    ASSERT_TRUE(firstStatus);
    EXPECT_EQ(*firstStatus, 0);
}

}  // namespace

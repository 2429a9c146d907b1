// The idle-display-sleep controller: at most one assertion however often it
// is switched, released when switched off or destroyed, failures logged
// whatever the mode, and the assertion named after the program.
#include "player/QXPlaybackSleepController.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

// A recording stand-in for the desktop's assertion.
struct Recorder {
    // Guards calls and nextId: the operations may run on another thread than the test's, which is
    // why the tests wait until idle before reading.
    std::mutex mutex;
    std::vector<std::string> calls;
    int createResult = 0;
    int releaseResult = 0;
    std::uint32_t nextId = 7;

    // The operations capture this recorder, so it must outlive every controller made with them;
    // the tests declare it first.
    QXPlaybackSleepOperations operations() {
        QXPlaybackSleepOperations ops;
        ops.create = [this](const std::string& name, std::uint32_t* id) {
            std::lock_guard lock(mutex);
            calls.push_back("create " + name);
            // Only a successful create writes an id and uses up a number, so the first assertion
            // is 7 and the next 8.
            if (createResult == 0) *id = nextId++;
            return createResult;
        };
        ops.release = [this](std::uint32_t id) {
            std::lock_guard lock(mutex);
            calls.push_back("release " + std::to_string(id));
            return releaseResult;
        };
        return ops;
    }
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

TEST(QXPlaybackSleepController, KeepsAtMostOneAssertionAndReleasesItOnTheWayOut) {
    Recorder recorder;
    const std::string create = "create " + QXPlaybackSleepController::assertionName();
    {
        QXPlaybackSleepController controller(recorder.operations());
        controller.waitUntilIdle();
        EXPECT_TRUE(recorder.taken().empty()) << "creating the controller takes nothing";
        // Five switches make three calls: the repeated true and the repeated false change nothing,
        // leaving create, release 7, create.
        controller.setActive(true);
        controller.setActive(true);
        controller.setActive(false);
        controller.setActive(false);
        controller.setActive(true);
        controller.waitUntilIdle();
        EXPECT_EQ(recorder.taken(), (std::vector<std::string>{create, "release 7", create}));
    }
    // Waiting on a new controller also waits for the release left by the destroyed one, which
    // relies on controllers sharing one queue. Neither new controller is switched on, so they add
    // no calls.
    QXPlaybackSleepController(recorder.operations()).waitUntilIdle();
    QXPlaybackSleepController probe(recorder.operations());
    probe.waitUntilIdle();
    EXPECT_EQ(recorder.taken(), (std::vector<std::string>{create, "release 7", create, "release 8"}))
        << "destroying a controller releases what it held";
}

TEST(QXPlaybackSleepController, AFailedCreateHoldsNothingAndIsTriedAgain) {
    Recorder recorder;
    // Any result but 0 is a failure. It is set before the controller exists, so no operation can
    // be reading it yet.
    recorder.createResult = 5;
    QXPlaybackSleepController controller(recorder.operations());
    controller.setActive(true);
    controller.setActive(false);  // nothing held: no release
    controller.setActive(true);
    controller.waitUntilIdle();
    const auto calls = recorder.taken();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].rfind("create ", 0), 0u);
    EXPECT_EQ(calls[1].rfind("create ", 0), 0u);
}

TEST(QXPlaybackSleepController, TheAssertionIsNamedAfterTheProgram) {
    const std::string name = QXPlaybackSleepController::assertionName();
    const std::string suffix = " video playback";
    // Without this check a name shorter than the suffix would make the unsigned subtraction below
    // wrap round and substr throw.
    ASSERT_GT(name.size(), suffix.size());
    EXPECT_EQ(name.substr(name.size() - suffix.size()), suffix);
}

}  // namespace

// Software updates: nothing without a feed; with one, the framework library
// loads once, the controller waits for idle playback, and only the built-in
// feed ever receives the usage identifier.
#include "support/PlaybackIOGate.hpp"
#include "shell/QXUpdateUsageDelegate.hpp"
#include "shell/SoftwareUpdate.hpp"
#include "updater/FakeUpdaterFramework.hpp"

#include "brimlo/testing/Fixtures.hpp"

#include "platform/UserDefaults.hpp"
#include "platform/VirtualClock.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Stage = SoftwareUpdate::Stage;

// A variant's name is joined to this path to choose which test framework a test loads.
const std::filesystem::path kFrameworks = BRIMLO_TEST_UPDATER_FRAMEWORKS;
const std::string kBuiltIn(SoftwareUpdate::kBuiltInFeedAddress);

// The test framework of a variant, as loaded by the application (the same
// absolute path gives the same library).
template <typename Fn>
Fn fakeFunction(const char* variant, const char* name) {
    const auto path = kFrameworks / variant / QX_UPDATER_FRAMEWORK_FILE;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // The handle is not closed, so the library and the pointers into it stay valid for later
    // calls. The result is null when the library or the name is not found.
    return handle ? reinterpret_cast<Fn>(dlsym(handle, name)) : nullptr;
}

// One updater with its own settings file, gate, scheduler and log. Members are destroyed in
// reverse order, so the harness lets go of update first, while the gate and defaults it points to
// still exist; keep it last. The log callback holds this, so a harness must stay where it was
// made.
struct Harness {
    brimlo::testing::ScratchDir scratch;
    platform::UserDefaults defaults{scratch.path() / "defaults.json"};
    PlaybackIOGate gate;
    platform::ManualScheduler scheduler;
    std::vector<std::string> lines;
    std::shared_ptr<SoftwareUpdate> update;

    // Without configured, both the feed address and the signing key are left out, while the usage
    // flag is set in either case.
    explicit Harness(const char* variant, bool configured = true, bool usage = true,
                     const std::string& feed = kBuiltIn) {
        // Installed before the updater is created, so what the updater sends to the main queue
        // runs when the test drives this scheduler.
        scheduler.installAsMainExecutor();
        SoftwareUpdate::Environment env;
        if (configured) {
            env.info[SoftwareUpdate::kFeedAddressKey] = platform::DefaultsValue(feed);
            env.info[SoftwareUpdate::kSigningKeyKey] = platform::DefaultsValue("test-key");
        }
        env.info[SoftwareUpdate::kUsageEnabledKey] = platform::DefaultsValue(usage);
        env.defaults = &defaults;
        env.gate = &gate;
        env.frameworksFolder = kFrameworks / variant;
        env.logLine = [this](const std::string& line) { lines.push_back(line); };
        update = SoftwareUpdate::create(std::move(env));
    }

    // The library loads on a utility queue and reports through the main
    // queue: run the main queue until the load has come back.
    void settleLoad() {
        // The deadline uses the real clock because the load runs on a real thread. The scheduler's
        // own time must stand still meanwhile, since the retry test counts its 30 s from the end
        // of this wait.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (update->stage() == Stage::loading && std::chrono::steady_clock::now() < deadline) {
            scheduler.runDue();
            std::this_thread::sleep_for(1ms);
        }
        // An ASSERT leaves this function only. After a timeout the calling test goes on, and its
        // own stage checks fail as well.
        ASSERT_NE(update->stage(), Stage::loading) << "the load never reported back";
    }
};

TEST(SoftwareUpdate, WithoutAFeedNothingLoadsAndTheToggleOnlyWritesTheSetting) {
    Harness h("whole", /*configured=*/false);
    EXPECT_FALSE(h.update->isConfigured());
    EXPECT_FALSE(h.update->isUsageReportingEnabled());
    // The counter lives in the library, which other tests in this process use too, so the change
    // is compared and not the total.
    const int created = fakeFunction<FakeUpdaterStatsFn>("whole", "fakeUpdaterStats")()->controllersCreated;
    h.update->start();
    h.update->checkNow();
    EXPECT_EQ(h.update->stage(), Stage::notStarted);
    EXPECT_TRUE(h.update->automaticChecksEnabled()) << "on by default";
    // The setting is written straight to the defaults, as no controller exists to pass it to.
    h.update->setAutomaticChecks(false);
    EXPECT_FALSE(h.update->automaticChecksEnabled());
    EXPECT_EQ(h.defaults.boolForKey(SoftwareUpdate::kAutomaticChecksKey), false);
    EXPECT_EQ(fakeFunction<FakeUpdaterStatsFn>("whole", "fakeUpdaterStats")()->controllersCreated, created);
    EXPECT_TRUE(h.lines.empty());
}

TEST(SoftwareUpdate, TheControllerWaitsForIdlePlaybackRetryingEvery30Seconds) {
    Harness h("whole");
    FakeUpdaterStats* stats = fakeFunction<FakeUpdaterStatsFn>("whole", "fakeUpdaterStats")();
    ASSERT_NE(stats, nullptr);
    const int created = stats->controllersCreated;
    // The gate must be busy before the load reports back, or the controller would be made on the
    // first try.
    h.gate.adjustBusyCount(+1);  // a film plays
    h.update->start();
    h.update->start();  // a second start while loading does nothing
    h.settleLoad();
    EXPECT_EQ(h.update->stage(), Stage::waitingForIdle);
    // The first try fails at the end of the load. The gate turning idle after 29 s starts nothing
    // by itself; the next try is due at 29 + 1 = 30 s.
    h.scheduler.advance(29s);
    h.gate.adjustBusyCount(-1);  // the film stops
    EXPECT_EQ(h.update->stage(), Stage::waitingForIdle) << "the retry comes 30 s after the last try";
    h.scheduler.advance(1s);
    EXPECT_EQ(h.update->stage(), Stage::controllerCreated);
    EXPECT_EQ(stats->controllersCreated, created + 1);
    EXPECT_EQ(stats->startedUpdater, 1);
    EXPECT_FALSE(stats->hadUserDriverDelegate);
    // Neither another start nor 60 s, time enough for two more retries, may make a second
    // controller.
    h.update->start();
    h.scheduler.advance(60s);
    EXPECT_EQ(stats->controllersCreated, created + 1) << "made once";
    EXPECT_TRUE(h.lines.empty());
}

TEST(SoftwareUpdate, ABrokenFrameworkWritesItsLineAndTheApplicationGoesOn) {
    struct Case {
        const char* variant;
        const char* line;  // expected start of the one line; null: silent
    };
    // A framework that is absent is passed over in silence, while one that is present but unusable
    // writes exactly one line.
    for (const Case& c : {Case{"missing", nullptr},
                          Case{"no_table", "[Updater] The update framework failed to load"},
                          Case{"old_version", "[Updater] Interface mismatch"}}) {
        SCOPED_TRACE(c.variant);
        Harness h(c.variant);
        h.update->start();
        h.settleLoad();
        EXPECT_EQ(h.update->stage(), Stage::notStarted);
        if (c.line) {
            // Stops the test here if there is no line, because lines[0] is read next.
            ASSERT_EQ(h.lines.size(), 1u);
            // With a start position of 0, rfind can match at the beginning only, so this tests the
            // start of the line and leaves the rest free.
            EXPECT_EQ(h.lines[0].rfind(c.line, 0), 0u) << h.lines[0];
        } else {
            EXPECT_TRUE(h.lines.empty());
        }
        h.update->checkNow();  // loads at once; fails the same way, no crash
        EXPECT_EQ(h.update->stage(), Stage::notStarted);
    }
}

TEST(SoftwareUpdate, CheckNowLoadsAtOnceAndTheIdentifierGoesOnlyToTheBuiltInFeed) {
    auto setFeed = fakeFunction<FakeUpdaterSetFeedFn>("whole", "fakeUpdaterSetFeed");
    auto lastParameters = fakeFunction<FakeUpdaterLastParametersFn>("whole", "fakeUpdaterLastParameters");
    ASSERT_TRUE(setFeed && lastParameters);
    // Reads back what the framework was given at its last check. The min keeps the range inside
    // the four slots even if a larger count is returned.
    const auto sent = [&] {
        const char* out[4] = {};
        const size_t n = lastParameters(out, 4);
        return std::vector<std::string>(out, out + std::min<size_t>(n, 4));
    };

    Harness h("whole");
    h.gate.adjustBusyCount(+1);  // an explicit check does not wait for the gate
    setFeed(kBuiltIn.c_str());
    // No settleLoad follows: the library is loaded and the controller made before checkNow
    // returns, even with the gate busy.
    h.update->checkNow();
    EXPECT_EQ(h.update->stage(), Stage::controllerCreated);
    // The settings file is new, so this identifier was made by the check itself.
    const auto stored = h.defaults.stringForKey(QXUpdateUsageDelegate::kIdentifierKey);
    ASSERT_TRUE(stored);
    EXPECT_EQ(QXUpdateUsageDelegate::canonicalUuid(*stored), *stored) << "lower-case canonical";
    EXPECT_EQ(sent(), (std::vector<std::string>{"brimlo_usage=" + *stored, "brimlo_usage_v=1"}));
    h.update->checkNow();
    EXPECT_EQ(sent()[0], "brimlo_usage=" + *stored) << "made once, then reused";

    // The configured feed is still the built-in one. Only the address the framework uses changes,
    // and that address decides whether the identifier is sent.
    setFeed("https://elsewhere.example/feed.xml");
    h.update->checkNow();
    EXPECT_TRUE(sent().empty()) << "another feed never receives the identifier";

    // The toggle reaches the updater once the controller exists.
    FakeUpdaterStats* stats = fakeFunction<FakeUpdaterStatsFn>("whole", "fakeUpdaterStats")();
    h.update->setAutomaticChecks(false);
    EXPECT_EQ(stats->automaticChecks, 0);
    EXPECT_FALSE(h.update->automaticChecksEnabled());
}

TEST(QXUpdateUsageDelegate, FeedParametersFollowTheStoredIdentifierAndTheRule) {
    brimlo::testing::ScratchDir scratch;
    platform::UserDefaults defaults(scratch.path() / "defaults.json");
    bool enabled = true;
    // The rule is asked through a reference to enabled, so clearing it further down takes effect
    // on the same delegate.
    QXUpdateUsageDelegate delegate(defaults, [&] { return enabled; }, "id");
    const std::string upper = "0A1B2C3D-4E5F-4061-8A7B-9C0D1E2F3A4B";

    defaults.set("id", platform::DefaultsValue(upper));
    auto params = delegate.feedParameters(kBuiltIn, false);
    ASSERT_EQ(params.size(), 2u);
    EXPECT_EQ(params[0], (QXUpdateUsageDelegate::FeedParameter{"brimlo_usage", "0a1b2c3d-4e5f-4061-8a7b-9c0d1e2f3a4b",
                                                               "Update installation ID",
                                                               "0a1b2c3d-4e5f-4061-8a7b-9c0d1e2f3a4b"}));
    EXPECT_EQ(params[1], (QXUpdateUsageDelegate::FeedParameter{"brimlo_usage_v", "1", "Update statistics format", "1"}));
    EXPECT_EQ(defaults.stringForKey("id"), upper) << "the stored text stays as it was";

    // Plain text, a UUID one digit short, and one with underscores for hyphens: each must give way
    // to a new canonical identifier that is both sent and stored.
    for (const char* bad : {"not-a-uuid", "0a1b2c3d-4e5f-4061-8a7b-9c0d1e2f3a4", "0a1b2c3d_4e5f_4061_8a7b_9c0d1e2f3a4b"}) {
        defaults.set("id", platform::DefaultsValue(bad));
        params = delegate.feedParameters(kBuiltIn, false);
        ASSERT_EQ(params.size(), 2u);
        EXPECT_NE(params[0].value, bad);
        EXPECT_EQ(QXUpdateUsageDelegate::canonicalUuid(params[0].value), params[0].value);
        EXPECT_EQ(defaults.stringForKey("id"), params[0].value) << "a malformed identifier is replaced";
    }
    defaults.set("id", platform::DefaultsValue(42));
    EXPECT_EQ(delegate.feedParameters(kBuiltIn, true).size(), 2u) << "a stored number is replaced too";

    EXPECT_TRUE(delegate.feedParameters(std::nullopt, false).empty());
    // The address must match as a whole; a mere "?x" at its end makes it another feed.
    EXPECT_TRUE(delegate.feedParameters(kBuiltIn + "?x", false).empty());
    enabled = false;
    EXPECT_TRUE(delegate.feedParameters(kBuiltIn, false).empty());
}

TEST(SoftwareUpdate, UsageReportingNeedsTheFlagAndTheBuiltInFeed) {
    // The temporary harness lives until the end of the full expression, so its gate and defaults
    // still exist during the call.
    EXPECT_TRUE(Harness("whole", true, true).update->isUsageReportingEnabled());
    EXPECT_FALSE(Harness("whole", true, false).update->isUsageReportingEnabled());
    EXPECT_FALSE(Harness("whole", true, true, "https://elsewhere.example/feed.xml").update->isUsageReportingEnabled());
    EXPECT_FALSE(Harness("whole", false, true).update->isUsageReportingEnabled());
}

}  // namespace

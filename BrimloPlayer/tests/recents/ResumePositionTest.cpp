// Resume positions: what is stored, what is offered, the 400-path order and
// its eviction, and stored values of the wrong kind.
#include "RecentsStoreFixture.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

class ResumePositions : public RecentsStoreFixture {};

struct ResumeCase {
    double position, duration;
    std::optional<double> stored;   // what storeResumePosition leaves under the key
    std::optional<double> offered;  // what resumePosition answers afterwards
};

TEST_F(ResumePositions, TheTwoSecondAndFinishedRules) {
    const ResumeCase cases[] = {
        {1.5, 600, 1.5, std::nullopt},  // stored, but too early to offer
        {2.0, 600, 2.0, std::nullopt},  // exactly 2 s is not above 2 s
        {2.5, 600, 2.5, 2.5},
        {0, 600, 0.0, std::nullopt},
        {100, 110, std::nullopt, std::nullopt},  // 91 %, 10 s left: done
        {6800, 7200, 6800.0, 6800.0},            // 94 % but 400 s left: resumes
        {520, 600, std::nullopt, std::nullopt},  // 80 s left after 86.7 %
        {480, 600, 480.0, 480.0},                // 120 s left
        {50, 0, 50.0, 50.0},                     // no known length: never done
        {50, -3, 50.0, 50.0},
        {50, kNaN, 50.0, 50.0},
        {kNaN, 600, std::nullopt, std::nullopt},
        {kInf, 600, std::nullopt, std::nullopt},
        {-kInf, 600, std::nullopt, std::nullopt},
        {-5, 600, -5.0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.position << " of " << c.duration);
        // A position stored before must go when the new one is not kept.
        defaults().set("qx.pos./m/f", platform::DefaultsValue(333.0));
        RecentPlays::storeResumePosition("/m/f", c.position, c.duration, defaults());
        reopen();
        EXPECT_EQ(defaults().doubleForKey("qx.pos./m/f"), c.stored);
        EXPECT_EQ(RecentPlays::resumePosition("/m/f", std::nullopt, defaults()), c.offered);
        // The same pair as a checkpoint gives the same answer, whatever is stored.
        defaults().set("qx.pos./m/f", platform::DefaultsValue(333.0));
        EXPECT_EQ(RecentPlays::resumePosition("/m/f", QXResumeCheckpoint(c.position, c.duration), defaults()),
                  c.offered);
    }
}

TEST_F(ResumePositions, AFinishedRecentEntryOverridesAStoredPosition) {
    RecentPlays::storeResumePosition("/m/f", 500, 7200, defaults());
    EXPECT_EQ(RecentPlays::resumePosition("/m/f", std::nullopt, defaults()), 500);
    // The play ended after the last periodic save: the entry says done.
    RecentPlays::recordPlay("/m/f", "f", 7190, 7200, defaults());
    EXPECT_EQ(RecentPlays::resumePosition("/m/f", std::nullopt, defaults()), std::nullopt);
    // A checkpoint is taken as it stands.
    EXPECT_EQ(RecentPlays::resumePosition("/m/f", QXResumeCheckpoint(600, 7200), defaults()), 600);
    // An entry that is not done does not stop the stored position.
    RecentPlays::recordPlay("/m/f", "f", 100, 7200, defaults());
    EXPECT_EQ(RecentPlays::resumePosition("/m/f", std::nullopt, defaults()), 500);
}

TEST_F(ResumePositions, StoredValuesOfAnotherKindCountAsAbsent) {
    const std::vector<platform::DefaultsValue> values = {
        platform::DefaultsValue("600"),
        platform::DefaultsValue(true),
        platform::DefaultsValue(platform::DefaultsValue::Array{platform::DefaultsValue(600.0)}),
        platform::DefaultsValue(platform::DefaultsValue::Data{1, 2}),
    };
    for (const auto& value : values) {
        ASSERT_TRUE(defaults().set("qx.pos./m/f", value));
        EXPECT_EQ(RecentPlays::resumePosition("/m/f", std::nullopt, defaults()), std::nullopt);
    }
    // A whole number written by hand is still a number.
    defaults().set("qx.pos./m/f", platform::DefaultsValue(600));
    EXPECT_EQ(RecentPlays::resumePosition("/m/f", std::nullopt, defaults()), 600);
}

TEST_F(ResumePositions, KeysHoldThePathAsGiven) {
    const std::string path = "/Movies/with.dots/and spaces/a.b.mkv";
    RecentPlays::storeResumePosition(path, 42, 600, defaults());
    reopen();
    EXPECT_EQ(defaults().doubleForKey("qx.pos./Movies/with.dots/and spaces/a.b.mkv"), 42);
    EXPECT_EQ(RecentPlays::resumePosition(path, std::nullopt, defaults()), 42);
}

// A defaults file holding positions for /m/0 .. /m/(n-1) and, when asked,
// their order with /m/0 the most recent.
std::string defaultsWithPositions(int n, bool withOrder) {
    std::string json = "{";
    std::string order;
    for (int i = 0; i < n; ++i) {
        json += "\"qx.pos./m/" + std::to_string(i) + "\": " + std::to_string(i + 10) + ".5,";
        order += (i ? ",\"/m/" : "\"/m/") + std::to_string(i) + "\"";
    }
    if (withOrder) json += "\"qx.posOrder\": [" + order + "],";
    json += "\"qx.keep\": 1}";
    return json;
}

TEST_F(ResumePositions, The401stPathEvictsTheOldestAndItsPosition) {
    writeDefaultsFile(defaultsWithPositions(400, true));
    RecentPlays::storeResumePosition("/m/new", 99, 600, defaults());
    RecentPlays::notePositionOrder("/m/new", defaults());
    reopen();
    const auto order = defaults().stringArrayForKey("qx.posOrder");
    ASSERT_TRUE(order);
    ASSERT_EQ(order->size(), 400u);
    EXPECT_EQ(order->front(), "/m/new");
    EXPECT_EQ(order->at(1), "/m/0");
    EXPECT_EQ(order->back(), "/m/398");
    EXPECT_FALSE(defaults().objectForKey("qx.pos./m/399"));
    EXPECT_EQ(defaults().doubleForKey("qx.pos./m/398"), 408.5);
    EXPECT_EQ(defaults().doubleForKey("qx.pos./m/new"), 99);

    // Touching a path already in the order moves it without evicting anything.
    RecentPlays::notePositionOrder("/m/398", defaults());
    EXPECT_EQ(defaults().stringArrayForKey("qx.posOrder")->front(), "/m/398");
    EXPECT_EQ(defaults().stringArrayForKey("qx.posOrder")->size(), 400u);
    EXPECT_EQ(defaults().stringArrayForKey("qx.posOrder")->back(), "/m/397");
    EXPECT_EQ(defaults().doubleForKey("qx.pos./m/397"), 407.5);
}

TEST_F(ResumePositions, AMissingOrWrongTypedOrderIsRebuiltFromThePositionKeys) {
    const std::vector<std::pair<const char*, std::string>> orders = {
        {"missing", ""},
        {"not an array", R"("qx.posOrder": "text",)"},
        {"not all strings", R"("qx.posOrder": ["/m/a", 3],)"},
    };
    for (const auto& [what, orderJson] : orders) {
        SCOPED_TRACE(what);
        writeDefaultsFile("{" + orderJson + R"("qx.pos./m/a": 1.5, "qx.pos./m/b": 20.5, "qx.posOrderish": 1})");
        RecentPlays::notePositionOrder("/m/c", defaults());
        auto order = *defaults().stringArrayForKey("qx.posOrder");
        ASSERT_EQ(order.size(), 3u);
        EXPECT_EQ(order.front(), "/m/c");
        std::sort(order.begin() + 1, order.end());  // rebuilt in the store's key order
        EXPECT_EQ(order, (std::vector<std::string>{"/m/c", "/m/a", "/m/b"}));
    }
}

TEST_F(ResumePositions, RebuildingMoreThan400PositionsTrimsTheRest) {
    writeDefaultsFile(defaultsWithPositions(405, false));
    RecentPlays::notePositionOrder("/m/new", defaults());
    reopen();
    const auto order = defaults().stringArrayForKey("qx.posOrder");
    ASSERT_EQ(order->size(), 400u);
    EXPECT_EQ(order->front(), "/m/new");
    int positions = 0;
    for (const auto& [key, value] : defaults().dictionaryRepresentation())
        if (key.rfind("qx.pos.", 0) == 0) ++positions;
    EXPECT_EQ(positions, 399);  // six of the 405 fell off with "/m/new" in front
    EXPECT_TRUE(defaults().objectForKey("qx.keep"));
}

TEST_F(ResumePositions, ADuplicatedPathInADamagedOrderKeepsItsPosition) {
    std::string json = R"({"qx.pos./m/dup": 5.5, "qx.posOrder": ["/m/dup")";
    for (int i = 0; i < 400; ++i) json += ",\"/m/" + std::to_string(i) + "\"";
    json += R"(,"/m/dup"]})";
    writeDefaultsFile(json);
    RecentPlays::notePositionOrder("/m/new", defaults());
    EXPECT_EQ(defaults().doubleForKey("qx.pos./m/dup"), 5.5);
    EXPECT_EQ(defaults().stringArrayForKey("qx.posOrder")->size(), 400u);
}

TEST_F(ResumePositions, ForgetPositionOrderLeavesAMissingOrderMissing) {
    RecentPlays::forgetPositionOrder("/m/a", defaults());
    EXPECT_FALSE(defaults().objectForKey("qx.posOrder"));
    RecentPlays::notePositionOrder("/m/a", defaults());
    RecentPlays::notePositionOrder("/m/b", defaults());
    RecentPlays::forgetPositionOrder("/m/a", defaults());
    EXPECT_EQ(defaults().stringArrayForKey("qx.posOrder"), (std::vector<std::string>{"/m/b"}));
}

}  // namespace

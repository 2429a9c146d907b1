// The thermal state from fixture zones: each kind of trip point, the worst
// zone, zones without trip points and a machine without zones; the monitor
// telling a change.
#include "platform/ThermalState.hpp"

#include "FixtureTree.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

using platform::ThermalState;
using namespace std::chrono_literals;

// Temperatures are in thousandths of a degree Celsius, so 60000 is 60 degrees.
struct Trip {
    const char* type;
    long milliC;
};

// Lays out a zone as the kernel's sysfs does: its temperature, then a type and a temp file for
// each numbered trip point. Calling it again for the same zone changes the reading.
void writeZone(const foundationtest::FixtureTree& tree, int zone, long milliC, const std::vector<Trip>& trips) {
    const std::string dir = "thermal_zone" + std::to_string(zone) + "/";
    tree.write(dir + "temp", std::to_string(milliC) + "\n");
    for (std::size_t i = 0; i < trips.size(); ++i) {
        const std::string stem = dir + "trip_point_" + std::to_string(i) + "_";
        tree.write(stem + "type", std::string(trips[i].type) + "\n");
        tree.write(stem + "temp", std::to_string(trips[i].milliC) + "\n");
    }
}

const std::vector<Trip> kLaptopTrips = {{"active", 60000}, {"passive", 90000}, {"hot", 100000}, {"critical", 105000}};

TEST(ThermalState, ZoneTemperatureAgainstItsTripPoints) {
    // A trip point counts from its exact temperature: 89999 is still fair, 90000 is serious.
    // Active gives fair and passive serious, while hot is already critical at 100000, below the
    // critical trip at 105000.
    struct Case {
        long milliC;
        ThermalState expected;
    } cases[] = {
        {45000, ThermalState::nominal},   {60000, ThermalState::fair},      {80000, ThermalState::fair},
        {89999, ThermalState::fair},      {90000, ThermalState::serious},   {99999, ThermalState::serious},
        {100000, ThermalState::critical}, {110000, ThermalState::critical},
    };
    for (const Case& c : cases) {
        foundationtest::FixtureTree tree("thermal");
        writeZone(tree, 0, c.milliC, kLaptopTrips);
        EXPECT_EQ(platform::readThermalState(tree.path()), c.expected) << c.milliC;
    }
}

TEST(ThermalState, WorstZoneDecidesAndZonesWithoutTripsSayNothing) {
    foundationtest::FixtureTree tree("thermal");
    writeZone(tree, 0, 50000, kLaptopTrips);
    // 95000 is past the passive trip at 92000, hence serious. Were the 0 taken as a real
    // threshold, the zone would be critical.
    writeZone(tree, 1, 95000, {{"passive", 92000}, {"critical", 0}});  // a disabled trip reads 0
    writeZone(tree, 2, 150000, {});                                    // no trip points
    // A neighbouring entry that is not a zone must not affect the result.
    tree.write("cooling_device0/cur_state", "1\n");
    EXPECT_EQ(platform::readThermalState(tree.path()), ThermalState::serious);
}

TEST(ThermalState, NoZonesIsNominal) {
    foundationtest::FixtureTree tree("thermal");
    EXPECT_EQ(platform::readThermalState(tree.path()), ThermalState::nominal);
    // A missing root directory is treated like an empty one.
    EXPECT_EQ(platform::readThermalState(tree.path("absent")), ThermalState::nominal);
    writeZone(tree, 0, 0, kLaptopTrips);
    // A temperature that does not parse leaves the zone without a say.
    tree.write("thermal_zone0/temp", "not a number\n");
    EXPECT_EQ(platform::readThermalState(tree.path()), ThermalState::nominal);
}

TEST(ThermalStateMonitor, TellsEachChangeOnce) {
    foundationtest::FixtureTree tree("thermal");
    writeZone(tree, 0, 95000, kLaptopTrips);
    // Guards heard, which the callback fills while the test waits.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<ThermalState> heard;
    platform::ThermalStateMonitor monitor(
        [&](ThermalState s) {
            std::lock_guard lock(mutex);
            heard.push_back(s);
            changed.notify_all();
        },
        {tree.path(), 5ms});
    // The starting state can be read straight after construction and is not reported to the
    // callback; otherwise heard would begin with serious.
    EXPECT_EQ(monitor.state(), ThermalState::serious);
    writeZone(tree, 0, 70000, kLaptopTrips);
    {
        std::unique_lock lock(mutex);
        // The predicate also covers a change that came before the wait began; the long timeout
        // only matters on failure.
        ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return !heard.empty(); }));
    }
    monitor.cancel();
    std::lock_guard lock(mutex);
    // The whole list is compared, so repeated readings of 70000 must not have added a second
    // entry.
    EXPECT_EQ(heard, std::vector<ThermalState>{ThermalState::fair});
    EXPECT_EQ(monitor.state(), ThermalState::fair);
}

}  // namespace

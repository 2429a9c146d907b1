/*
 * Sets environment variables and checks that platform::env returns usable numbers and gives the
 * caller's fallback for the rest.
 */
#include "platform/Env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

struct EnvCase {
    const char* value;  // nullptr: unset
    std::int64_t expected;
};

TEST(Env, IntegerValueSwitchFallsBackOutsideItsRange) {
    // The fallback is 7 and both ends of the range 0 to 100 are allowed: "100" gives 100, "101"
    // gives 7. "12abc" is not read as 12, and twenty nines overflow 64 bits, so they give 7 too.
    const EnvCase cases[] = {
        {nullptr, 7}, {"", 7}, {"12", 12}, {"0", 0}, {"100", 100},
        {"101", 7}, {"-1", 7}, {"12abc", 7}, {"abc", 7}, {"99999999999999999999", 7},
    };
    for (const auto& c : cases) {
        if (c.value) setenv("BRIMLO_TEST_INT", c.value, 1); else unsetenv("BRIMLO_TEST_INT");
        EXPECT_EQ(platform::env::integer("BRIMLO_TEST_INT", 7, 0, 100), c.expected) << (c.value ? c.value : "(unset)");
    }
    unsetenv("BRIMLO_TEST_INT");
}

TEST(Env, NumberRefusesNonFiniteAndPresenceIgnoresValue) {
    setenv("BRIMLO_TEST_NUM", "nan", 1);
    EXPECT_EQ(platform::env::number("BRIMLO_TEST_NUM", 1.5, 0, 10), 1.5);
    setenv("BRIMLO_TEST_NUM", "2.25", 1);
    EXPECT_EQ(platform::env::number("BRIMLO_TEST_NUM", 1.5, 0, 10), 2.25);
    // Set but empty still counts as present.
    setenv("BRIMLO_TEST_NUM", "", 1);
    EXPECT_TRUE(platform::env::present("BRIMLO_TEST_NUM"));
    unsetenv("BRIMLO_TEST_NUM");
    EXPECT_FALSE(platform::env::present("BRIMLO_TEST_NUM"));
}

}  // namespace

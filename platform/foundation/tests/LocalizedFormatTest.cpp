/*
 * Checks how printf-like directives in translated texts are filled, with %@ taking text. The main
 * test runs a table through formatLocalizedArgs, while the others call formatLocalized with plain
 * C++ arguments. A directive whose argument is missing or of the wrong kind stays in the result as
 * written. With QX_DEBUG set, misuse is also reported on standard error, which the last test
 * matches from a death-test child.
 */
#include "platform/LocalizedFormat.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

using platform::FormatArg;

struct Case {
    const char* text;
    std::vector<FormatArg> args;
    const char* expected;
};

TEST(LocalizedFormat, FillsEveryDirectiveAndLeavesMisuseVisible) {
    // Both are edge values: min64 has no positive counterpart in 64 bits, so printing it by
    // negation would overflow, and max64 does not fit a signed integer, so "%d" must refuse it.
    const std::int64_t min64 = std::numeric_limits<std::int64_t>::min();
    const std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();
    // Width counts characters, not bytes: "%-5@" with two Chinese characters gets three spaces. A
    // tie rounds to the even digit, so 12.5 with "%.0f" gives "12". In "%s %d" the unsupported %s
    // uses up "x", which leaves 4 for %d.
    const Case cases[] = {
        // Each directive with a matching argument.
        {"plain text", {}, "plain text"},
        {"%@ left", {"1:05"}, "1:05 left"},
        {"%d files", {3}, "3 files"},
        {"%i", {-7}, "-7"},
        {"%lld bytes", {std::int64_t{9000000000}}, "9000000000 bytes"},
        {"%ld", {long{-5}}, "-5"},
        {"%u", {4u}, "4"},
        {"%lu", {std::uint64_t{18446744073709551615u}}, "18446744073709551615"},
        {"%d", {min64}, "-9223372036854775808"},
        {"%f", {1.5}, "1.500000"},
        {"%.0f ms", {12.5}, "12 ms"},
        {"%.1f fps", {23.976}, "24.0 fps"},
        {"%.2f", {-0.004}, "-0.00"},
        {"%.3f", {2.5f}, "2.500"},
        {"100%%", {}, "100%"},
        {"%d%%", {50}, "50%"},
        {"%02d:%02d", {5, 7}, "05:07"},
        {"[%5@]", {"ab"}, "[   ab]"},
        {"[%-5@]", {"字幕"}, "[字幕   ]"},
        {"[%+d] [% d] [%05d]", {3, 3, -42}, "[+3] [ 3] [-0042]"},
        {"[%8.2f]", {3.14159}, "[    3.14]"},
        // Positions: the table may reorder its arguments.
        {"%2$@ → %1$@", {"en", "de"}, "de → en"},
        {"%1$@ %1$@", {"x"}, "x x"},
        {"%2$d/%1$.1f", {0.5, 2}, "2/0.5"},
        // Signed and unsigned meet where the value fits.
        {"%u", {5}, "5"},
        {"%d", {7u}, "7"},
        // Misuse: the directive stays as it stands, nothing else is harmed.
        {"%d files", {"three"}, "%d files"},
        {"%@", {42}, "%@"},
        {"%f", {3}, "%f"},
        {"%d", {2.5}, "%d"},
        {"%u", {-1}, "%u"},
        {"%d", {max64}, "%d"},
        {"%@ and %@", {"one"}, "one and %@"},
        {"%d", {}, "%d"},
        {"%3$@", {"a", "b"}, "%3$@"},
        {"only %@", {"a", "b", 3}, "only a"},
        {"%s %d", {"x", 4}, "%s 4"},        // unsupported, but still takes its argument
        {"%n%p%x", {1, 2, 3}, "%n%p%x"},
        {"%.2d", {3}, "%.2d"},
        {"%.2@", {"abc"}, "%.2@"},
        {"50%", {}, "50%"},
        {"50% off", {1}, "50% off"},      // "% o": flag, then a letter that is no directive we fill
        {"%", {"x"}, "%"},
        {"%5", {1}, "%5"},
        {"%0$d", {1}, "%0$d"},
        {"%99999d", {1}, "%99999d"},
        {"%.999f", {1.0}, "%.999f"},
        {"%65$d", {1}, "%65$d"},
        {"%@", {static_cast<const char*>(nullptr)}, "(null)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::formatLocalizedArgs(c.text, c.args), c.expected) << c.text;
    }
}

TEST(LocalizedFormat, TakesArgumentsOfTheirOwnTypesAndIgnoresTheCLocale) {
    std::string name = "clip.mkv";
    std::string_view view = "view";
    short s = -3;
    unsigned char byte = 200;
    // A short and an unsigned char are filled as numbers, not as characters. 0.25 is an exact tie
    // at one decimal and rounds to the even 0.2.
    EXPECT_EQ(platform::formatLocalized("%@ %@ %@ %d %u %.1f", name, view, "lit", s, byte, 0.25f),
              "clip.mkv view lit -3 200 0.2");
    const char* saved = std::setlocale(LC_NUMERIC, nullptr);
    // Copied because the next setlocale() call may overwrite the string that the pointer refers
    // to.
    std::string restore = saved ? saved : "C";
    // setlocale() returns null where this locale is not installed, and the check is then skipped.
    // German writes a decimal comma, so following the C locale would give "1,50".
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) {
        EXPECT_EQ(platform::formatLocalized("%.2f", 1.5), "1.50");
    }
    std::setlocale(LC_NUMERIC, restore.c_str());
}

TEST(LocalizedFormat, NonFiniteNumbersPrintAsWords) {
    EXPECT_EQ(platform::formatLocalized("%.1f", std::numeric_limits<double>::infinity()), "inf");
    // Zero padding does not apply to words: "-inf" has four characters, and the fifth place is
    // filled with a space.
    EXPECT_EQ(platform::formatLocalized("%05f", -std::numeric_limits<double>::infinity()), " -inf");
    // 1e300 has 301 digits before the point, so the result must not be cut to a small buffer.
    EXPECT_EQ(platform::formatLocalized("%.0f", 1e300).size(), 301u);
}

}  // namespace

namespace {

TEST(LocalizedFormatDeathTest, MisuseIsReportedInDebugMode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process reads QX_DEBUG anew
    setenv("QX_DEBUG", "1", 1);
    // The first call gives text to %d, and the second has one directive for two arguments, so "b"
    // is reported as argument 2. Reaching _Exit(0) shows that misuse does not end the program.
    EXPECT_EXIT(
        {
            platform::formatLocalized("%d files", "three");
            platform::formatLocalized("%@", "a", "b");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "\\[Format\\] %d needs a signed integer: \"%d\" in \"%d files\".*\n.*\\[Format\\] argument 2 unused");
    unsetenv("QX_DEBUG");
}

}  // namespace

// The machine model and system version from fixture files: the DMI name,
// a missing or placeholder DMI name (the CPU's model name, else "unknown"),
// the 63-byte cut, and the version from debian_version or os-release.
#include "platform/MachineIdentity.hpp"

#include "FixtureTree.hpp"

#include <gtest/gtest.h>

namespace {

TEST(MachineIdentity, ModelFromFirmwareElseCpuElseUnknown) {
    const std::string cpuInfo = "processor\t: 0\nvendor_id\t: Example\nmodel name\t: Example CPU 9000 @ 3.0GHz\n";
    // Seven bytes over the 63-byte limit.
    const std::string longName(70, 'x');
    // A blank or placeholder product name is treated like a missing one, so the CPU's name is
    // used. If cpuinfo is missing too, or has no "model name" line, the result is "unknown".
    struct Case {
        const char* name;
        const char* product;  // null: no DMI file
        const char* cpu;      // null: no cpuinfo
        std::string expected;
    } cases[] = {
        {"DMI name", "Latitude 7490\n", cpuInfo.c_str(), "Latitude 7490"},
        {"no DMI name", nullptr, cpuInfo.c_str(), "Example CPU 9000 @ 3.0GHz"},
        {"placeholder DMI name", "To Be Filled By O.E.M.\n", cpuInfo.c_str(), "Example CPU 9000 @ 3.0GHz"},
        {"blank DMI name", "  \n", cpuInfo.c_str(), "Example CPU 9000 @ 3.0GHz"},
        {"nothing readable", nullptr, nullptr, "unknown"},
        {"cpuinfo without a model name", nullptr, "processor\t: 0\n", "unknown"},
        {"long name cut to 63 bytes", longName.c_str(), nullptr, std::string(63, 'x')},
    };
    for (const Case& c : cases) {
        // A new tree for each case keeps one case's files out of the next; its destructor removes
        // the folder.
        foundationtest::FixtureTree tree("identity");
        platform::MachineIdentitySources sources;
        // A null entry still sets the field, to a path that is never written, so the result does
        // not hang on the struct's default.
        sources.dmiProductName = c.product ? tree.write("product_name", c.product) : tree.path("absent");
        sources.cpuInfo = c.cpu ? tree.write("cpuinfo", c.cpu) : tree.path("absent");
        EXPECT_EQ(platform::machineModel(sources), c.expected) << c.name;
    }
}

// Bytes 63 and 64 form one UTF-8 character, so a plain cut at 63 would keep half of it. The whole
// character is dropped and 62 bytes remain. In the input, "b" needs its own literal because a hex
// escape also takes in the hex digits that follow it.
TEST(MachineIdentity, ModelCutNeverSplitsACharacter) {
    foundationtest::FixtureTree tree("identity");
    platform::MachineIdentitySources sources;
    // 62 ASCII bytes and a two-byte character across the 63-byte limit.
    sources.dmiProductName = tree.write("product_name", std::string(62, 'a') + "\xC3\xA9" + "b\n");
    sources.cpuInfo = tree.path("absent");
    EXPECT_EQ(platform::machineModel(sources), std::string(62, 'a'));
}

TEST(MachineIdentity, SystemVersionFromDebianElseOsRelease) {
    // "trixie/sid" holds no number, so VERSION_ID is read instead, without its quotes; "13" has no
    // second part and gives minor 0. "24.04" gives minor 4, as the leading zero carries no weight.
    // With neither file the version is 0.0.
    struct Case {
        const char* name;
        const char* debian;
        const char* osRelease;
        long major, minor;
    } cases[] = {
        {"point release", "12.5\n", nullptr, 12, 5},
        {"testing has no number", "trixie/sid\n", "PRETTY_NAME=\"x\"\nVERSION_ID=\"13\"\n", 13, 0},
        {"os-release only", nullptr, "NAME=Other\nVERSION_ID=24.04\n", 24, 4},
        {"nothing", nullptr, nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        foundationtest::FixtureTree tree("identity");
        platform::MachineIdentitySources sources;
        sources.debianVersion = c.debian ? tree.write("debian_version", c.debian) : tree.path("absent");
        sources.osRelease = c.osRelease ? tree.write("os-release", c.osRelease) : tree.path("absent");
        const auto v = platform::systemVersion(sources);
        EXPECT_EQ(v.major, c.major) << c.name;
        EXPECT_EQ(v.minor, c.minor) << c.name;
    }
}

}  // namespace

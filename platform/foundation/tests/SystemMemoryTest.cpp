// Physical memory lowered to the control group's limit (v2 and v1, the
// smallest limit up the hierarchy, "max"), and the footprint from a
// smaps_rollup fixture.
#include "platform/SystemMemory.hpp"

#include "FixtureTree.hpp"

#include <gtest/gtest.h>

namespace {

constexpr std::uint64_t kGiB = 1ull << 30;

TEST(SystemMemory, ControlGroupLimitLowersPhysicalMemory) {
    // cgroup is the text of the process's group file, null when that file is to be missing. files
    // are paths below the control group root with their contents, and machine is the physical size
    // handed in, 0 when it could not be read.
    struct Case {
        const char* name;
        const char* cgroup;
        std::vector<std::pair<const char*, const char*>> files;
        std::uint64_t machine;
        std::uint64_t expected;
    } cases[] = {
        {"v2 limit below the machine",
         "0::/user.slice/player.scope\n",
         {{"user.slice/player.scope/memory.max", "2147483648\n"}},
         16 * kGiB,
         2 * kGiB},
        {"v2 parent's limit is smaller",
         "0::/a/b\n",
         {{"a/memory.max", "1073741824\n"}, {"a/b/memory.max", "max\n"}},
         16 * kGiB,
         1 * kGiB},
        {"v2 without a limit", "0::/a\n", {{"a/memory.max", "max\n"}}, 16 * kGiB, 16 * kGiB},
        {"v2 limit above the machine", "0::/\n", {{"memory.max", "68719476736\n"}}, 16 * kGiB, 16 * kGiB},
        {"v2 group outside the mounted tree, root limit",
         "0::/not/mounted\n",
         {{"memory.max", "3221225472\n"}},
         16 * kGiB,
         3 * kGiB},
        {"v1 memory controller",
         "4:memory:/svc\n1:cpu:/\n0::/\n",
         {{"memory/svc/memory.limit_in_bytes", "536870912\n"}},
         8 * kGiB,
         kGiB / 2},
        {"v1 joint controllers, unlimited",
         "3:cpuacct,memory:/\n",
         {{"memory/memory.limit_in_bytes", "9223372036854771712\n"}},
         8 * kGiB,
         8 * kGiB},
        {"unreadable machine size: the limit alone", "0::/\n", {{"memory.max", "1073741824\n"}}, 0, kGiB},
        {"no control group file at all", nullptr, {}, 4 * kGiB, 4 * kGiB},
    };
    // Each case builds its own tree, so limits written for one do not lower the next. In the
    // parent case "a/b" says "max" but "a" says 1073741824, so the walk upwards must go on past
    // the group itself to reach 1 GiB.
    for (const Case& c : cases) {
        foundationtest::FixtureTree tree("memory");
        platform::MemoryLimitSources sources;
        sources.procSelfCgroup = c.cgroup ? tree.write("proc/self/cgroup", c.cgroup) : tree.path("proc/absent");
        sources.cgroupRoot = tree.path("cgroup");
        for (const auto& [file, text] : c.files) tree.write(std::string("cgroup/") + file, text);
        // The unlimited v1 number is far above 8 GiB, so taking the smaller of the two leaves the
        // machine's size standing.
        EXPECT_EQ(platform::physicalMemoryBytes(c.machine, sources), c.expected) << c.name;
    }
}

// This reads the real machine, so only a lower bound can be checked.
TEST(SystemMemory, MachineMemoryIsKnownHere) { EXPECT_GT(platform::physicalMemoryBytes(), 0u); }

TEST(SystemMemory, FootprintIsResidentPlusSwapped) {
    foundationtest::FixtureTree tree("memory");
    const auto path = tree.write("smaps_rollup",
                                 "55a33887e000-7ffd49058000 ---p 00000000 00:00 0   [rollup]\n"
                                 "Rss:              204800 kB\n"
                                 "Pss:              100000 kB\n"
                                 "Swap:               1024 kB\n"
                                 "SwapPss:             512 kB\n");
    // 205824 kB times 1024 is 210763776 bytes. The SwapPss line must not be taken for Swap, though
    // it begins with the same letters; that would give another sum.
    EXPECT_EQ(platform::processFootprintBytes(path), (204800ull + 1024ull) * 1024ull);
    // A missing file gives 0, not an error.
    EXPECT_EQ(platform::processFootprintBytes(tree.path("absent")), 0u);
    EXPECT_GT(platform::processFootprintBytes(), 0u);
}

}  // namespace

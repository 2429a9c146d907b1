/*
 * Covers two decisions made at launch: what to warm up, and which file the command line names. The
 * warm-up follows from whether a file was given and from a stored Bool hint, and the path comes
 * from the first argument after the program name.
 */
#include "shell/LaunchHint.hpp"

#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

TEST(LaunchHint, AnAbsentOrMistypedHintCountsAsABareLaunch) {
    brimlo::testing::ScratchDir scratch;
    platform::UserDefaults defaults(scratch.path() / "defaults.json");
    EXPECT_EQ(launchWarmupFor(false, defaults), LaunchWarmup::welcome);
    defaults.set(kLaunchBareHintKey, std::string("false"));
    EXPECT_EQ(launchWarmupFor(false, defaults), LaunchWarmup::welcome) << "a string is not a Bool";
    defaults.set(kLaunchBareHintKey, 0);
    EXPECT_EQ(launchWarmupFor(false, defaults), LaunchWarmup::welcome) << "a number is not a Bool";
    setLaunchHint(defaults, false);
    EXPECT_EQ(launchWarmupFor(false, defaults), LaunchWarmup::videoDecoders);
    // The hint is still false here, so the command-line file takes precedence over it.
    EXPECT_EQ(launchWarmupFor(true, defaults), LaunchWarmup::none) << "a command-line file warms nothing";
}

TEST(LaunchHint, TheFirstArgumentCountsOnlyWhenItExistsAndBecomesAbsolute) {
    brimlo::testing::ScratchDir scratch;
    const std::string file = (scratch.path() / "film.mkv").string();
    brimlo::testing::writeFile(file, {1, 2, 3});
    const std::string folder = scratch.path().string();

    // Unlike a real argv, this array has no null pointer at its end, so the function must go by
    // the count alone.
    auto first = [](std::vector<const char*> args) { return commandLineFilePath(int(args.size()), args.data()); };
    EXPECT_EQ(first({"BrimloPlayer"}), std::nullopt);
    EXPECT_EQ(first({"BrimloPlayer", ""}), std::nullopt);
    EXPECT_EQ(first({"BrimloPlayer", "/no/such/file.mkv"}), std::nullopt);
    EXPECT_EQ(first({"BrimloPlayer", file.c_str(), "/other"}), file);
    EXPECT_EQ(first({"BrimloPlayer", folder.c_str()}), folder) << "a folder counts as an existing file";

    // A relative argument is resolved against the working directory, which belongs to the whole
    // process, so the old one is saved and put back before the scratch directory goes away.
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(folder.c_str()), 0);
    const auto relative = first({"BrimloPlayer", "./film.mkv"});
    ASSERT_TRUE(relative);
    EXPECT_TRUE(std::filesystem::path(*relative).is_absolute());
    EXPECT_EQ(std::filesystem::path(*relative).filename(), "film.mkv") << *relative;
    // Compares the files themselves, since the absolute path may be spelled differently, for
    // instance through a symbolic link.
    EXPECT_TRUE(std::filesystem::equivalent(*relative, file));
    ASSERT_EQ(chdir(previous), 0);
}

}  // namespace

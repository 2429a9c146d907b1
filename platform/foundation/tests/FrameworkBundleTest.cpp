#include "platform/FrameworkBundle.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// A framework is only ever named by a plain file name inside an absolute
// folder: nothing reaches the loader's search path or leaves the folder.
TEST(FrameworkBundle, OnlyAPlainNameInAnAbsoluteFolderIsOpened) {
    const fs::path folder = fs::temp_directory_path() / ("framework-bundle-" + std::to_string(::getpid()));
    fs::create_directories(folder / "sub");
    std::ofstream(folder / "libNotALibrary.so") << "not an ELF file";
    struct Case {
        fs::path folder;
        const char* name;
        bool found;
    };
    const Case cases[] = {
        {folder, "libNotALibrary.so", true},  {folder, "libAbsent.so", false},
        {"relative/folder", "libNotALibrary.so", false}, {folder, "../libNotALibrary.so", false},
        {folder, "sub/libNotALibrary.so", false},      {folder, "sub", false},
        {folder, "", false},                             {folder, "..", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder.string() + " / " + c.name);
        EXPECT_EQ(platform::FrameworkBundle::inFolder(c.folder, c.name) != nullptr, c.found);
    }
    // A file that is no library fails to load, and asking it for a table answers nothing.
    auto bundle = platform::FrameworkBundle::inFolder(folder, "libNotALibrary.so");
    ASSERT_TRUE(bundle);
    platform::FrameworkBundle::Failure failure{};
    EXPECT_EQ(bundle->entryTable("Anything", 1, 8, &failure), nullptr);
    EXPECT_EQ(failure, platform::FrameworkBundle::Failure::frameworkMissing) << "not loaded yet";
    std::string error;
    EXPECT_FALSE(bundle->load(&error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(bundle->load()) << "the first answer stands";
    EXPECT_EQ(bundle->entryTable("Anything", 1, 8, &failure), nullptr);
    EXPECT_EQ(failure, platform::FrameworkBundle::Failure::loadFailed);
    fs::remove_all(folder);
}

}  // namespace

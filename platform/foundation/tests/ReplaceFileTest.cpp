// Writing a file by replacing it: whatever stood at the path (a file, a
// symbolic link to a file elsewhere) is replaced, never written through, and
// nothing is left beside it.
#include "platform/ReplaceFile.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each test gets a fresh directory, so entries() counts exactly what the calls left behind.
class ReplaceFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/replace-file-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {})); }
    fs::path dir_;
};

// The zero in the middle shows up any handling of the contents as a C string, which would stop
// after "new".
const std::vector<std::uint8_t> kBytes{'n', 'e', 'w', 0, 1, 2};

TEST_F(ReplaceFile, WritesANewFileAndReplacesAnOldOne) {
    const fs::path target = dir_ / "shot.png";
    ASSERT_EQ(platform::replaceFileContents(target.string(), kBytes), 0);
    EXPECT_EQ(readAll(target), std::string("new\0\1\2", 6));
    // These 27 characters are longer than the six new bytes, so a write without truncation would
    // leave a tail behind.
    std::ofstream(target) << "a much longer older content";
    ASSERT_EQ(platform::replaceFileContents(target.string(), kBytes), 0);
    EXPECT_EQ(readAll(target), std::string("new\0\1\2", 6));
    EXPECT_EQ(entries(), 1u);
}

TEST_F(ReplaceFile, ASymbolicLinkIsReplacedNotFollowed) {
    const fs::path victim = dir_ / "victim.txt";
    std::ofstream(victim) << "keep me";
    const fs::path target = dir_ / "shot.png";
    fs::create_symlink(victim, target);
    ASSERT_EQ(platform::replaceFileContents(target.string(), kBytes), 0);
    EXPECT_EQ(readAll(victim), "keep me");
    // is_symlink examines the path itself and does not follow it, so a link left in place would be
    // seen.
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(readAll(target), std::string("new\0\1\2", 6));
    // The victim and the new file; a leftover temporary would make three.
    EXPECT_EQ(entries(), 2u);
}

TEST_F(ReplaceFile, FailuresSayWhyAndLeaveNothing) {
    fs::create_directory(dir_ / "folder");
    // A directory is not replaced, and the reason comes back as an errno value.
    EXPECT_EQ(platform::replaceFileContents((dir_ / "folder").string(), kBytes), EISDIR);
    EXPECT_EQ(platform::replaceFileContents((dir_ / "missing" / "shot.png").string(), kBytes), ENOENT);
    EXPECT_EQ(entries(), 1u);
}

}  // namespace

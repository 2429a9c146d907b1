// Access to the media corpus made by testing/fixtures/make-fixtures, and
// scratch copies that a test may damage byte by byte.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brimlo::testing {

// Folder of the base corpus: $BRIMLO_FIXTURES, else the build tree's fixtures/.
std::filesystem::path fixturesDir();

// Path of one fixture; fails the calling test (and returns the path anyway)
// when the file does not exist.
std::filesystem::path fixturePath(std::string_view name);

std::vector<std::uint8_t> readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

// A private folder for one test, removed with everything in it on destruction.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Copies a fixture into the folder and returns the copy's path.
    std::filesystem::path copyOf(std::string_view fixture) const;

private:
    std::filesystem::path path_;
};

// A fixture's name as a test name: every character but letters and digits
// becomes '_' ("h264_aac.mp4" gives "h264_aac_mp4").
std::string testNameOf(std::string_view fixture);

// Overwrites bytes of a file in place at a given offset.
void patchFile(const std::filesystem::path& path, std::uint64_t offset, const std::vector<std::uint8_t>& bytes);

// Writes the bytes as a download filled in pieces leaves them: the file at
// its whole size with [holeFrom, holeTo) a hole (unwritten, read as zeros).
// patchFile fills it in as the downloader would.
void writeWithHole(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes, std::uint64_t holeFrom,
                   std::uint64_t holeTo);

}  // namespace brimlo::testing

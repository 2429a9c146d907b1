/*
 * Locates test fixtures and gives tests files they may alter. Names resolve against one fixture
 * root, and a scratch directory that lives as long as its object takes copies, which the
 * byte-level writers can then change. Failed reads and writes throw, while a missing fixture is
 * first recorded as a test failure.
 */
#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace brimlo::testing {

namespace fs = std::filesystem;

fs::path fixturesDir() {
    // A variable that is set but empty counts as unset.
    if (const char* env = std::getenv("BRIMLO_FIXTURES"); env && *env) return env;
    return BRIMLO_FIXTURES_DEFAULT;
}

fs::path fixturePath(std::string_view name) {
    fs::path p = fixturesDir() / fs::path(name);
    // EXPECT does not stop the test: the path is returned even when nothing is there, so the
    // caller's next file access has to cope.
    EXPECT_TRUE(fs::exists(p)) << "missing fixture " << p;
    return p;
}

std::vector<std::uint8_t> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

ScratchDir::ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "brimlo-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the template must be a writable string and holds the
    // real name only afterwards.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
}

fs::path ScratchDir::copyOf(std::string_view fixture) const {
    // Only the last path component is kept, so fixtures of the same name from different
    // directories overwrite each other here.
    fs::path dst = path_ / fs::path(fixture).filename();
    fs::copy_file(fixturePath(fixture), dst, fs::copy_options::overwrite_existing);
    return dst;
}

void patchFile(const fs::path& path, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
    // Opening for both reading and writing keeps the bytes around the patch; the file must already
    // exist.
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    if (!f) throw std::runtime_error("cannot open " + path.string());
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot patch " + path.string());
}

void writeWithHole(const fs::path& path, const std::vector<std::uint8_t>& bytes, std::uint64_t holeFrom,
                   std::uint64_t holeTo) {
    if (holeFrom > holeTo || holeTo > bytes.size()) throw std::runtime_error("no such hole in " + path.string());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error("cannot create " + path.string());
    }
    // The size first, then the data around the hole: the hole is never written.
    fs::resize_file(path, bytes.size());
    patchFile(path, 0, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(holeFrom)));
    patchFile(path, holeTo,
              std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(holeTo), bytes.end()));
}

std::string testNameOf(std::string_view fixture) {
    std::string name(fixture);
    // "a/b-1.mp4" becomes "a_b_1_mp4"; names that differ only in punctuation become equal.
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

}  // namespace brimlo::testing

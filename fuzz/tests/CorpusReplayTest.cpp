// Replays every kept fuzz input through the entry point its fuzzer ran it
// through: the seeds and every minimised crash, hang or leak the fuzzers
// found. A fault that comes back fails here in the everyday build (and under
// scripts/sanitize address, with the sanitizers' eyes), without Clang.
#include "FuzzEntries.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kCorpus = BRIMLO_FUZZ_CORPUS_DIR;

std::vector<std::string> entryNames() {
    std::vector<std::string> names;
    for (const auto& entry : brimlo::fuzz::entries()) names.emplace_back(entry.name);
    return names;
}

std::vector<std::uint8_t> readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FuzzCorpus, EveryProgramHasAnEntryAndEveryEntryASeededCorpus) {
    std::set<std::string> programs;
    std::stringstream list(BRIMLO_FUZZ_TARGET_NAMES);
    for (std::string name; std::getline(list, name, ',');) programs.insert(name);
    const std::vector<std::string> names = entryNames();
    EXPECT_EQ(programs, std::set<std::string>(names.begin(), names.end()));

    std::set<std::string> folders;
    for (const auto& dir : fs::directory_iterator(kCorpus))
        if (dir.is_directory()) folders.insert(dir.path().filename().string());
    EXPECT_EQ(folders, std::set<std::string>(names.begin(), names.end()));
    for (const auto& name : names) {
        const fs::path dir = kCorpus / name;
        EXPECT_TRUE(fs::is_directory(dir) && !fs::is_empty(dir)) << name << " has no seeds";
    }
    EXPECT_FALSE(brimlo::fuzz::runEntry("no_such_target", nullptr, 0));
}

class CorpusReplay : public ::testing::TestWithParam<std::string> {};

TEST_P(CorpusReplay, EveryKeptInputRunsThroughItsEntry) {
    const fs::path dir = kCorpus / GetParam();
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    std::vector<fs::path> files;
    for (const auto& file : fs::directory_iterator(dir))
        if (file.is_regular_file()) files.push_back(file.path());
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty());
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        const std::vector<std::uint8_t> bytes = readAll(file);
        ASSERT_TRUE(brimlo::fuzz::runEntry(GetParam().c_str(), bytes.data(), bytes.size()));
    }
    // The empty input and one byte: the smallest inputs every entry must take.
    const std::uint8_t one = 0xFF;
    brimlo::fuzz::runEntry(GetParam().c_str(), &one, 0);
    brimlo::fuzz::runEntry(GetParam().c_str(), &one, 1);
}

INSTANTIATE_TEST_SUITE_P(Targets, CorpusReplay, ::testing::ValuesIn(entryNames()),
                         [](const auto& info) { return info.param; });

}  // namespace

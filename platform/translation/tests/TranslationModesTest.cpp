/*
 * Tests the two layers below a translation session: turning a mode's text into argument vectors,
 * and running such vectors as a chain of programs. Neither is to involve a shell, so shell syntax
 * must be refused in a mode but pass through as plain text in pipeline input. The pipeline tests
 * start real programs such as cat, tr and sleep.
 */
#include "ProcessPipeline.hpp"
#include "TranslationModes.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace platform::translation;

TEST(TranslationModes, ParsesPipelinesIntoArgumentVectors) {
    auto stages = parseMode(
        "lt-proc '/usr/share/x/eng-spa.automorf.bin' | apertium-tagger -g $2 '/a b/c.prob' | lt-proc $1 'g.bin'\n");
    ASSERT_TRUE(stages);
    ASSERT_EQ(stages->size(), 3u);
    EXPECT_EQ((*stages)[0], (std::vector<std::string>{"lt-proc", "/usr/share/x/eng-spa.automorf.bin"}));
    // The mode's $2 is dropped and $1 in the next stage becomes -n; quotes only group, so '/a
    // b/c.prob' stays one argument.
    EXPECT_EQ((*stages)[1], (std::vector<std::string>{"apertium-tagger", "-g", "/a b/c.prob"}));
    EXPECT_EQ((*stages)[2], (std::vector<std::string>{"lt-proc", "-n", "g.bin"}));
}

TEST(TranslationModes, RefusesShellSyntax) {
    for (const char* mode : {"lt-proc x; rm -rf y", "lt-proc $(id)", "lt-proc `id`", "lt-proc x > out", "lt-proc x && y",
                             "lt-proc \"x\"", "lt-proc 'unclosed", "| lt-proc", "lt-proc x |", "lt-proc $HOME",
                             "lt-proc $3", "lt-proc x$1", ""}) {
        SCOPED_TRACE(mode);
        EXPECT_FALSE(parseMode(mode));
    }
}

TEST(TranslationModes, OnlyLetterCodesNameAModeFile) {
    EXPECT_FALSE(modeFile("../..", "es"));
    EXPECT_FALSE(modeFile("en", "es/../../etc"));
    EXPECT_FALSE(modeFile("", "es"));
}

TEST(ProcessPipeline, RunsStagesWithoutAShell) {
    auto run = runPipeline({{"cat"}, {"tr", "a-z", "A-Z"}}, "hello; $(id) `id`\n", {});
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->succeeded);
    EXPECT_EQ(run->output, "HELLO; $(ID) `ID`\n");
}

TEST(ProcessPipeline, AFailingOrMissingProgramIsAFailure) {
    auto failing = runPipeline({{"cat"}, {"false"}}, "x", {});
    // A run that fails still yields a result, with succeeded false; an empty optional is kept for
    // a cancelled run.
    ASSERT_TRUE(failing);
    EXPECT_FALSE(failing->succeeded);
    auto missing = runPipeline({{"no-such-program-brimlo"}}, "x", {});
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->succeeded);
}

TEST(ProcessPipeline, ACancelKillsAHangingStageQuickly) {
    const auto began = std::chrono::steady_clock::now();
    // sleep never reads its input and 1 MiB is more than a pipe normally holds, so the cancel must
    // be noticed while input is still waiting to be written.
    auto run = runPipeline({{"sleep", "30"}}, std::string(1 << 20, 'x'), [&] {
        return std::chrono::steady_clock::now() - began > std::chrono::milliseconds(200);
    });
    EXPECT_FALSE(run);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
}

// The route of libav's lines about Dolby Vision RPUs: one summary line per
// decoder at the normal level, every line in debug mode, other lines untouched.
#include "decode/RpuErrorLog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Route = qx::RpuErrorLog::Route;

TEST(RpuErrorLog, WhatIsAboutRpus) {
    // The rows are unexpanded format strings, so matching has to work on the fixed words and not
    // on printed values. Empty and null text both count as unrelated.
    const struct {
        const char* text;
        bool rpu;
    } rows[] = {
        {"RPU CRC mismatch: %X\n", true},
        {"Error parsing DOVI NAL unit.\n", true},
        {"Unknown previous RPU ID: %u\n", true},
        {"Invalid NAL unit size (%d > %d).\n", false},
        {"Could not find ref with POC %d\n", false},
        {"", false},
        {nullptr, false},
    };
    for (const auto& r : rows) EXPECT_EQ(qx::RpuErrorLog::aboutRpu(r.text), r.rpu) << (r.text ? r.text : "null");
}

TEST(RpuErrorLog, OneSummaryPerDecoderAtTheNormalLevel) {
    qx::RpuErrorLog log;
    // Only the addresses of a and b matter; they stand in for two decoder contexts.
    int a = 0, b = 0;
    EXPECT_EQ(log.route(&a, "RPU CRC mismatch: %X\n", false), Route::Summary);
    EXPECT_EQ(log.route(&a, "RPU CRC mismatch: %X\n", false), Route::Drop);
    // The summary is spent per context and not per message: a different RPU error from the same
    // context is dropped too.
    EXPECT_EQ(log.route(&a, "Error parsing DOVI NAL unit.\n", false), Route::Drop);
    EXPECT_EQ(log.route(&b, "Error parsing DOVI NAL unit.\n", false), Route::Summary);
    EXPECT_EQ(log.route(&a, "Could not find ref with POC %d\n", false), Route::Forward) << "other lines pass";
    EXPECT_EQ(log.route(nullptr, "RPU CRC mismatch: %X\n", false), Route::Summary);
    EXPECT_EQ(log.route(nullptr, "RPU CRC mismatch: %X\n", false), Route::Drop) << "no context is one context";
    // A closed decoder's address taken by the next file's decoder.
    log.forget(&a);
    // After forget the address counts as new, so a decoder reusing it gets its own summary.
    EXPECT_EQ(log.route(&a, "RPU CRC mismatch: %X\n", false), Route::Summary);
}

TEST(RpuErrorLog, DebugModeForwardsEveryLine) {
    qx::RpuErrorLog log;
    int a = 0;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(log.route(&a, "RPU CRC mismatch: %X\n", true), Route::Forward);
    EXPECT_EQ(log.route(&a, "RPU CRC mismatch: %X\n", false), Route::Summary) << "debug lines are no summary";
}

TEST(RpuErrorLog, TheContextsKeptAreBounded) {
    qx::RpuErrorLog log;
    // Sized up front, so the 200 element addresses are distinct and do not move while the log uses
    // them as keys.
    std::vector<int> contexts(200);
    for (int& c : contexts) EXPECT_EQ(log.route(&c, "RPU CRC mismatch: %X\n", false), Route::Summary);
    // However many contexts came before, the newest one must still be remembered, or its second
    // line would give a second summary.
    EXPECT_EQ(log.route(&contexts.back(), "RPU CRC mismatch: %X\n", false), Route::Drop);
}

TEST(RpuErrorLog, TheSummaryNamesTheFirstError) {
    const std::string line = qx::RpuErrorLog::summaryLine("RPU CRC mismatch: 1234ABCD\n");
    // The closing parenthesis directly after the error text shows that the trailing newline was
    // removed before the text was wrapped.
    EXPECT_NE(line.find("RPU CRC mismatch: 1234ABCD)"), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos);
}

}  // namespace

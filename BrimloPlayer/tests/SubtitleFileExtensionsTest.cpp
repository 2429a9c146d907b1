/*
 * Checks a table of paths against isSubtitleFileURL: letter case is ignored, only the last
 * extension counts, and a bare name such as srt has no extension.
 */
#include "player/SubtitleFileExtensions.hpp"

#include <gtest/gtest.h>

namespace {

TEST(SubtitleFileExtensions, ComparedLowerCased) {
    const std::pair<const char*, bool> cases[] = {
        {"/a/x.srt", true}, {"/a/x.SRT", true}, {"/a/x.ass", true}, {"/a/x.Ssa", true}, {"/a/x.vtt", true},
        {"/a/x.mkv", false}, {"/a/srt", false}, {"/a/x.srt.bak", false}, {"/a/x.sub", false},
    };
    for (const auto& [path, subtitle] : cases) {
        EXPECT_EQ(isSubtitleFileURL(platform::Url::fileURL(path)), subtitle) << path;
    }
}

}  // namespace

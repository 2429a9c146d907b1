/*
 * Builds Urls from file paths and from a scheme with its remainder, then checks the parts read
 * back from them. The last test passes file Urls to isSubtitleFileURL and compares its answers
 * with a table.
 */
#include "player/SubtitleFileExtensions.hpp"
#include "support/Url.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Url, ComponentsAndExtensions) {
    const Url movie = Url::fileURL("/media/Films/Movie.Name.MKV");
    EXPECT_TRUE(movie.isFileURL());
    EXPECT_EQ(movie.lastPathComponent(), "Movie.Name.MKV");
    EXPECT_EQ(movie.lowercasePathExtension(), "mkv");
    EXPECT_EQ(movie.absoluteString(), "file:///media/Films/Movie.Name.MKV");

    // A leading dot belongs to the name and starts no extension.
    EXPECT_EQ(Url::fileURL("/a/.hidden").lowercasePathExtension(), "");
    EXPECT_EQ(Url::fileURL("/a/noext").lowercasePathExtension(), "");
    // A trailing slash does not count as an empty last component; the root has no component at
    // all.
    EXPECT_EQ(Url::fileURL("/a/dir/").lastPathComponent(), "dir");
    EXPECT_EQ(Url::fileURL("/").lastPathComponent(), "");

    const Url web = Url::other("https", "//example.org/a.mp4");
    EXPECT_FALSE(web.isFileURL());
    EXPECT_EQ(web.absoluteString(), "https://example.org/a.mp4");
}

TEST(SubtitleFileExtensions, ComparedLowerCased) {
    const std::pair<const char*, bool> cases[] = {
        {"/a/x.srt", true}, {"/a/x.SRT", true}, {"/a/x.ass", true}, {"/a/x.Ssa", true}, {"/a/x.vtt", true},
        {"/a/x.mkv", false}, {"/a/srt", false}, {"/a/x.srt.bak", false}, {"/a/x.sub", false},
    };
    for (const auto& [path, subtitle] : cases) EXPECT_EQ(isSubtitleFileURL(Url::fileURL(path)), subtitle) << path;
}

}  // namespace

/*
 * Checks how a Url is taken apart into last component and lowercase extension and written out in
 * full, for file paths and another scheme.
 */
#include "platform/Url.hpp"

#include <gtest/gtest.h>

namespace {

using platform::Url;

TEST(Url, ComponentsAndExtensions) {
    const Url movie = Url::fileURL("/media/Films/Movie.Name.MKV");
    EXPECT_TRUE(movie.isFileURL());
    EXPECT_EQ(movie.lastPathComponent(), "Movie.Name.MKV");
    EXPECT_EQ(movie.lowercasePathExtension(), "mkv");
    EXPECT_EQ(movie.absoluteString(), "file:///media/Films/Movie.Name.MKV");

    // A leading dot marks a hidden name and starts no extension.
    EXPECT_EQ(Url::fileURL("/a/.hidden").lowercasePathExtension(), "");
    EXPECT_EQ(Url::fileURL("/a/noext").lowercasePathExtension(), "");
    // A trailing slash is ignored.
    EXPECT_EQ(Url::fileURL("/a/dir/").lastPathComponent(), "dir");
    EXPECT_EQ(Url::fileURL("/").lastPathComponent(), "");

    const Url web = Url::other("https", "//example.org/a.mp4");
    EXPECT_FALSE(web.isFileURL());
    EXPECT_EQ(web.absoluteString(), "https://example.org/a.mp4");
}

}  // namespace

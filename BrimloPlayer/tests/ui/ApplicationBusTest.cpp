/*
 * Checks which URIs of an open request become file URLs, and that their number is capped.
 */
#include "ui/ApplicationBus.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ApplicationBus, AnOpenRequestKeepsOnlyAbsoluteLocalFilesUpToTheLimit) {
    const auto urls = ApplicationBus::fileURLsOf({"file:///m/a%20b.mkv", "https://example.com/x.mkv", "file:relative.mkv",
                                                  "not a uri", "", "file:///m/c.srt"});
    ASSERT_EQ(urls.size(), 2u);
    EXPECT_EQ(urls[0], platform::Url::fileURL("/m/a b.mkv"));
    EXPECT_EQ(urls[1], platform::Url::fileURL("/m/c.srt"));

    QStringList many;
    // Fifty valid file URLs more than the limit, so only the cap can shorten the result.
    for (int i = 0; i < ApplicationBus::kMaxOpenURIsPerRequest + 50; ++i) many << QString("file:///m/%1.mkv").arg(i);
    EXPECT_EQ(ApplicationBus::fileURLsOf(many).size(), std::size_t(ApplicationBus::kMaxOpenURIsPerRequest));
}

}  // namespace

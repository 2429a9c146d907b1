// The desktop's associations through the real xdg-mime and shared-mime-info,
// inside a scratch home: the user's own mimeapps.list is never touched.
#include "ui/XdgMimeAssociations.hpp"

#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

TEST(XdgMimeAssociations, ContentTypesComeFromTheMimeDatabase) {
    const XdgMimeAssociations desktop("dev.brimloplayer.BrimloPlayer.desktop");
    EXPECT_EQ(desktop.contentType("mkv", true), "video/x-matroska");
    EXPECT_EQ(desktop.contentType("flac", false), "audio/flac");
    EXPECT_FALSE(desktop.contentType("", true));
}

TEST(XdgMimeAssociations, TheCacheNamesEveryClaimantOnce) {
    const std::string cache =
        "[MIME Cache]\nvideo/x-matroska=a.desktop;b.desktop;a.desktop;\nvideo/x-matroska3d=c.desktop;\nvideo/mp4=d.desktop;\n";
    EXPECT_EQ(XdgMimeAssociations::claimantsInCache(cache, "video/x-matroska"),
              (std::vector<std::string>{"a.desktop", "b.desktop"}));
    EXPECT_TRUE(XdgMimeAssociations::claimantsInCache(cache, "video/webm").empty());
}

TEST(XdgMimeAssociations, TheDefaultIsTheFirstNameInTheDefaultsSection) {
    const std::string list = "[Added Associations]\nvideo/mp4=x.desktop;\n[Default Applications]\nvideo/mp4=a.desktop;b.desktop;\n"
                             "video/mp4x=c.desktop\n";
    EXPECT_EQ(XdgMimeAssociations::defaultInList(list, "video/mp4"), "a.desktop");
    EXPECT_FALSE(XdgMimeAssociations::defaultInList(list, "video/webm"));
    EXPECT_FALSE(XdgMimeAssociations::defaultInList("[Added Associations]\nvideo/webm=x.desktop;\n", "video/webm"));
}

TEST(XdgMimeAssociations, SettingTheDefaultWritesTheScratchHomesAssociations) {
    brimlo::testing::ScratchDir scratch;
    const fs::path config = scratch.path() / "config", data = scratch.path() / "data";
    fs::create_directories(config);
    fs::create_directories(data / "applications");
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("HOME", scratch.path().c_str(), 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
    ::unsetenv("DESKTOP_SESSION");
    ::unsetenv("KDE_FULL_SESSION");
    ::unsetenv("GNOME_DESKTOP_SESSION_ID");
    const std::string id = "dev.brimloplayer.BrimloPlayer.desktop";
    std::ofstream(data / "applications" / id) << "[Desktop Entry]\nType=Application\nName=BrimloPlayer\nExec=true %F\n"
                                                 "MimeType=video/x-matroska;\n";
    std::ofstream(data / "applications" / "mimeinfo.cache")
        << "[MIME Cache]\nvideo/x-matroska=" << id << ";other.desktop;\n";

    XdgMimeAssociations desktop(id);
    std::string error;
    ASSERT_TRUE(desktop.setDefaultApplication(id, "video/x-matroska", &error)) << error;
    std::ifstream list(config / "mimeapps.list");
    const std::string text((std::istreambuf_iterator<char>(list)), {});
    EXPECT_NE(text.find("video/x-matroska=" + id), std::string::npos) << text;
    EXPECT_EQ(desktop.defaultApplication("video/x-matroska"), id);
    const auto claimants = desktop.applicationsClaiming("video/x-matroska");
    ASSERT_GE(claimants.size(), 2u);
    EXPECT_EQ(claimants[0], id);
    EXPECT_EQ(claimants[1], "other.desktop");
}

}  // namespace

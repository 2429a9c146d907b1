// A defaults file of its own in a scratch folder, a main run loop for the
// change notifications, and a count of those notifications.
#pragma once

#include "recents/RecentPlays.hpp"
#include "support/AppNotificationNames.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "platform/NotificationCenter.hpp"
#include "platform/RunLoop.hpp"
#include "platform/UserDefaults.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

class RecentsStoreFixture : public ::testing::Test {
protected:
    static constexpr std::chrono::seconds kHangGuard{20};

    RecentsStoreFixture()
        : file_(scratch_.path() / "config" / "defaults.json"),
          defaults_(std::make_unique<platform::UserDefaults>(file_)),
          changes_(platform::NotificationCenter::defaultCenter().observe(
              kRecentPlaysChangedNotification, nullptr, platform::mainQueue(), [this](const platform::Notification& n) {
                  EXPECT_TRUE(platform::isMainThread());
                  EXPECT_EQ(n.object, nullptr);
                  EXPECT_TRUE(n.userInfo.empty());
                  ++changesHeard_;
              })) {}

    platform::UserDefaults& defaults() { return *defaults_; }
    const std::filesystem::path& file() const { return file_; }

    // A fresh store on the same file: what the next launch would read.
    void reopen() { defaults_ = std::make_unique<platform::UserDefaults>(file_); }

    // Writes the whole defaults file by hand (JSON object text) and reopens.
    void writeDefaultsFile(const std::string& json) {
        std::filesystem::create_directories(file_.parent_path());
        brimlo::testing::writeFile(file_, std::vector<std::uint8_t>(json.begin(), json.end()));
        reopen();
    }

    // Runs the main loop until n notifications arrived in all.
    bool heardChanges(int n) {
        return loop_.runUntil([&] { return changesHeard_ >= n; }, kHangGuard);
    }
    // Lets queued main work run, then tells how many notifications arrived.
    int changesAfterSettling() {
        loop_.runFor(std::chrono::milliseconds(20));
        return changesHeard_;
    }

    static RecentPlay play(std::string path, double lastPlayedAt, double position = 30, double duration = 600) {
        return RecentPlay{path, path.substr(path.rfind('/') + 1), position, duration, lastPlayedAt};
    }

    platform::RunLoop loop_;
    brimlo::testing::ScratchDir scratch_;
    std::filesystem::path file_;
    std::unique_ptr<platform::UserDefaults> defaults_;
    int changesHeard_ = 0;
    platform::NotificationCenter::Registration changes_;
};

#include "platform/TranslationSession.hpp"
#include "platform/TranslationPackages.hpp"

#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

using namespace platform::translation;

TEST(TranslationSession, AvailabilityOfPairs) {
    // What Debian offers, as the package system would answer: nothing for
    // English-Japanese.
    setPackageQuery([](const std::vector<std::string>&) { return std::map<std::string, PackageState>{}; });
    EXPECT_EQ(availability("en", "es"), Status::installed);
    EXPECT_EQ(availability("en", "ja"), Status::unsupported);
    EXPECT_EQ(availability("xx", "es"), Status::unsupported);
    auto languages = supportedLanguages();
    EXPECT_NE(std::find(languages.begin(), languages.end(), "es"), languages.end());
    setPackageQuery({});
}

TEST(TranslationSession, APackagedPairWithoutItsModeIsNotInstalled) {
    brimlo::testing::ScratchDir empty;
    setenv("BRIMLO_APERTIUM_MODES_DIR", empty.path().c_str(), 1);
    setPackageQuery([](const std::vector<std::string>& names) {
        std::map<std::string, PackageState> known;
        for (const auto& name : names)
            if (name == "apertium-eng-spa" || name == "apertium-eng-cat") known[name] = {true, false};
        return known;
    });
    EXPECT_EQ(availability("en", "es"), Status::supported);
    EXPECT_EQ(availability("en", "ca"), Status::supported);
    EXPECT_EQ(availabilities("en", {"es", "ja", "ca"}),
              (std::vector<Status>{Status::supported, Status::unsupported, Status::supported}));
    setPackageQuery({});
    auto made = Session::make("en", "es");
    unsetenv("BRIMLO_APERTIUM_MODES_DIR");
    ASSERT_TRUE(std::holds_alternative<platform::Error>(made));
    EXPECT_EQ(std::get<platform::Error>(made).code, static_cast<std::int64_t>(ErrorCode::notInstalled));
}

TEST(TranslationSession, AModeWithShellSyntaxIsRefused) {
    brimlo::testing::ScratchDir dir;
    std::ofstream(dir.path() / "eng-spa.mode") << "lt-proc x; touch " << (dir.path() / "pwned").string() << "\n";
    setenv("BRIMLO_APERTIUM_MODES_DIR", dir.path().c_str(), 1);
    auto made = Session::make("en", "es");
    unsetenv("BRIMLO_APERTIUM_MODES_DIR");
    ASSERT_TRUE(std::holds_alternative<platform::Error>(made));
    EXPECT_EQ(std::get<platform::Error>(made).code, static_cast<std::int64_t>(ErrorCode::badMode));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));
}

TEST(TranslationSession, TranslatesEnglishToSpanishLineByLine) {
    auto made = Session::make("en", "es");
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Session>>(made));
    auto& session = *std::get<std::unique_ptr<Session>>(made);
    auto result = session.translate(
        {"The cat is black.", std::string("I like\0 apples.", 15), "", "Where is the [house] $(id)?\nHere."});
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(result)) << std::get<platform::Error>(result).localizedDescription;
    const auto& out = std::get<std::vector<std::string>>(result);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0], "El gato es negro.");
    EXPECT_NE(out[1].find("manzanas"), std::string::npos) << out[1];
    EXPECT_EQ(out[2], "");
    EXPECT_NE(out[3].find("casa"), std::string::npos) << out[3];
    EXPECT_NE(out[3].find("$(id)"), std::string::npos) << out[3];
    auto none = session.translate({});
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(none));
    EXPECT_TRUE(std::get<std::vector<std::string>>(none).empty());
}

TEST(TranslationSession, ACancelledSessionAnswersCancelled) {
    auto made = Session::make("en", "es");
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Session>>(made));
    auto& session = *std::get<std::unique_ptr<Session>>(made);
    std::stop_source stop;
    stop.request_stop();
    auto stopped = session.translate({"Hello."}, stop.get_token());
    ASSERT_TRUE(std::holds_alternative<platform::Error>(stopped));
    EXPECT_EQ(std::get<platform::Error>(stopped).code, static_cast<std::int64_t>(ErrorCode::cancelled));
    session.cancel();
    auto cancelled = session.translate({"Hello."});
    ASSERT_TRUE(std::holds_alternative<platform::Error>(cancelled));
    EXPECT_EQ(std::get<platform::Error>(cancelled).code, static_cast<std::int64_t>(ErrorCode::cancelled));
}

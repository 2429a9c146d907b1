// The default-player rules against a scripted desktop: who owns each type,
// the welcome offer it leads to, what is stored when formats are applied and
// which requests go out.
#include "shell/QXDefaultPlayer.hpp"

#include "doubles/ScriptedDesktop.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "platform/UserDefaults.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

using QXDefaultPlayer::Ownership;
using QXDefaultPlayer::WelcomeOffer;

constexpr const char* kSelf = ScriptedDesktop::kSelf;

TEST(DefaultPlayer, OwnershipAndTheOfferItLeadsTo) {
    ScriptedDesktop desktop;
    desktop.types = {{"mkv", "video/x-matroska"}, {"avi", "video/x-msvideo"}, {"webm", "video/webm"}};
    desktop.defaults = {{"video/x-matroska", kSelf}, {"video/x-msvideo", kSelf}, {"video/webm", "other.desktop"}};
    desktop.claims = {{"video/x-matroska", {kSelf}}, {"video/x-msvideo", {kSelf, "other.desktop"}}};
    EXPECT_EQ(QXDefaultPlayer::ownership({"mkv", "avi", "webm", "nosuch"}, desktop),
              (std::vector<Ownership>{Ownership::uncontested, Ownership::chosen, Ownership::elsewhere,
                                      Ownership::elsewhere}));

    using O = Ownership;
    struct Case {
        bool applied;
        std::vector<O> ownerships;
        WelcomeOffer offer;
    };
    const Case cases[] = {
        {false, {}, WelcomeOffer::setup},
        {false, {O::uncontested, O::elsewhere}, WelcomeOffer::setup},
        {false, {O::uncontested, O::chosen}, WelcomeOffer::none},
        {true, {O::uncontested, O::uncontested}, WelcomeOffer::none},
        {true, {O::chosen, O::chosen, O::elsewhere, O::elsewhere}, WelcomeOffer::none},  // 4 contested, 2 lost
        {true, {O::chosen, O::elsewhere, O::elsewhere}, WelcomeOffer::restore},           // 3 contested, 2 lost
    };
    for (const Case& c : cases) EXPECT_EQ(QXDefaultPlayer::decideOffer(c.applied, c.ownerships), c.offer);
}

TEST(DefaultPlayer, TheOfferScansTheRightExtensions) {
    brimlo::testing::ScratchDir scratch;
    platform::UserDefaults defaults(scratch.path() / "defaults.json");
    auto scan = QXDefaultPlayer::welcomeOfferScan(defaults);
    ASSERT_TRUE(scan);
    EXPECT_FALSE(scan->applied);
    EXPECT_EQ(scan->extensions, (std::vector<std::string>{"mkv", "webm", "avi", "ts", "flv", "wmv", "mpg", "rm"}));

    // Applied with only audio stored: none without a scan.
    QXDefaultPlayer::recordApplied({defaultPlayerFormats()[17], defaultPlayerFormats()[19]}, defaults);
    EXPECT_EQ(defaults.stringArrayForKey(QXDefaultPlayer::kAppliedExtsKey), (std::vector<std::string>{"mp3", "flac"}));
    EXPECT_FALSE(QXDefaultPlayer::welcomeOfferScan(defaults));

    // An older installation with only the video list: it seeds the scan.
    defaults.removeObjectForKey(QXDefaultPlayer::kAppliedExtsKey);
    defaults.set(QXDefaultPlayer::kAppliedVideoExtsKey,
                 platform::DefaultsValue(platform::DefaultsValue::Array{"mov", "mp3", "mkv"}));
    scan = QXDefaultPlayer::welcomeOfferScan(defaults);
    ASSERT_TRUE(scan);
    EXPECT_TRUE(scan->applied);
    EXPECT_EQ(scan->extensions, (std::vector<std::string>{"mov", "mkv"}));

    defaults.set(QXDefaultPlayer::kWelcomeDismissedKey, true);
    EXPECT_FALSE(QXDefaultPlayer::welcomeOfferScan(defaults)) << "a dismissed link is never offered again";
}

TEST(DefaultPlayer, ApplyingSendsOneRequestPerTypeInTypeOrderAndCountsFailures) {
    ScriptedDesktop desktop;
    desktop.types = {{"ts", "video/mp2t"}, {"m2ts", "video/mp2t"}, {"mkv", "video/x-matroska"}, {"avi", "video/x-msvideo"}};
    desktop.refused = {"video/x-msvideo"};
    const auto& formats = defaultPlayerFormats();
    // MKV, AVI, TS / M2TS (ts, m2ts and mts; mts has no type here).
    const auto result = QXDefaultPlayer::applyNow({formats[0], formats[4], formats[5]}, desktop);
    EXPECT_EQ(desktop.requests, (std::vector<std::string>{"video/mp2t", "video/x-matroska", "video/x-msvideo"}));
    EXPECT_EQ(result.associated, 2);
    EXPECT_EQ(result.failed, 2) << "the refused type and the extension without one";
    EXPECT_EQ(result.appliedFormats, (std::vector<std::size_t>{0, 2})) << "only the formats that took are recorded";

    // Every request refused: nothing took, so nothing is recorded and the
    // welcome screen keeps offering the setup.
    desktop.refused = {"video/mp2t", "video/x-matroska", "video/x-msvideo"};
    EXPECT_TRUE(QXDefaultPlayer::applyNow({formats[0], formats[4], formats[5]}, desktop).appliedFormats.empty());
    EXPECT_TRUE(QXDefaultPlayer::opensWithThisApp(formats[0], desktop));
    EXPECT_FALSE(QXDefaultPlayer::opensWithThisApp(formats[4], desktop));
}

}  // namespace

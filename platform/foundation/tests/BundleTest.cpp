/*
 * Builds a small bundle tree in a scratch folder and checks how Bundle finds paths, resources,
 * translated texts and Info.json values in it, then how locale names and user defaults become a
 * list of preferred languages. The fixture writes the tree again for each of its tests. Two pieces
 * of state outlive a test body: the main bundle, which one test points at the scratch tree, and
 * the process's locale variables, which the language test overwrites. Both have to be put back
 * before later tests run.
 */
#include "platform/Bundle.hpp"
#include "platform/Languages.hpp"
#include "platform/UserDefaults.hpp"

#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;
using platform::Bundle;

// Missing parent folders are made first, since an ofstream does not create them. The stream is a
// temporary that closes at the end of the statement, so the text is written out when the function
// returns.
void spit(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A bundle tree with English, German and Traditional Chinese tables.
class BundleTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::path share = root() / "share" / "BrimloPlayer";
        // This table alone has "only.en", which shows the fallback to English, and "bad", whose
        // value is a number and so cannot serve as a text.
        spit(share / "strings" / "en.json",
             R"({"menu.file.open": "Open…", "alert.ok": "OK", "only.en": "English only", "bad": 5})");
        spit(share / "strings" / "de.json", R"({"menu.file.open": "Öffnen…", "alert.ok": "OK"})");
        spit(share / "strings" / "zh-Hant.json", R"({"menu.file.open": "打開…"})");
        // The broken table still counts as a localization: "fr" is chosen and listed, but its
        // texts come from English.
        spit(share / "strings" / "fr.json", "not json");
        spit(share / "shaders" / "yuv.frag", "void main() {}");
        spit(share / "Info.json", R"({"QXProductName": "BrimloPlayer", "QXUpdateUsageEnabled": false})");
    }
    // The tree sits one level below the scratch folder, so "nothing" beside it can name a bundle
    // that does not exist, and a path can climb out of the tree and come back in.
    fs::path root() const { return dir.path() / "tree"; }
    brimlo::testing::ScratchDir dir;
};

TEST_F(BundleTest, MainBundleIsTheTreeAboveTheRunningProgram) {
    // On Linux this link names the running binary. With the program in <tree>/bin, the first
    // parent_path() gives bin and the second the tree itself.
    fs::path exe = fs::read_symlink("/proc/self/exe");
    const Bundle& main = Bundle::main();
    EXPECT_EQ(main.bundlePath(), exe.parent_path().parent_path());
    EXPECT_EQ(main.executablesPath(), main.bundlePath() / "bin");
    EXPECT_EQ(main.privateFrameworksPath(), main.bundlePath() / "lib" / "BrimloPlayer" / "Frameworks");
    EXPECT_EQ(main.resourcePath(), main.bundlePath() / "share" / "BrimloPlayer");
    // The build tree has this shape too.
    EXPECT_TRUE(fs::is_directory(main.resourcePath()));
    EXPECT_TRUE(fs::is_directory(main.privateFrameworksPath()));
}

TEST_F(BundleTest, FindsResourcesOnlyInsideItsResourcesFolder) {
    Bundle b(root());
    // The extension may come as its own argument or, with an empty second argument, as part of the
    // name.
    EXPECT_EQ(b.pathForResource("yuv", "frag", "shaders"), root() / "share/BrimloPlayer/shaders/yuv.frag");
    EXPECT_EQ(b.pathForResource("yuv.frag", "", "shaders"), root() / "share/BrimloPlayer/shaders/yuv.frag");
    EXPECT_EQ(b.pathForResource("Info", "json"), root() / "share/BrimloPlayer/Info.json");
    EXPECT_EQ(b.pathForResource("missing", "frag", "shaders"), std::nullopt);
    // Three steps up from share/BrimloPlayer reach the folder above the tree, and the rest leads
    // back to the existing Info.json. The name is therefore refused for leaving the folder, not
    // because the file is missing.
    EXPECT_EQ(b.pathForResource("../../../tree/share/BrimloPlayer/Info", "json"), std::nullopt);
    EXPECT_EQ(b.pathForResource("Info", "json", ".."), std::nullopt);
    EXPECT_EQ(b.pathForResource("Info", "json", "/"), std::nullopt);
    EXPECT_EQ(b.pathForResource("..", ""), std::nullopt);
    EXPECT_EQ(b.pathForResource("", "json"), std::nullopt);
}

TEST_F(BundleTest, LooksUpTextsInTheChosenTableThenEnglishThenReturnsTheKey) {
    struct Case {
        std::vector<std::string> prefs;
        const char* localization;
        const char* open;
        const char* onlyEn;
    };
    // "de-AT" has no table of its own and gives way to "de". "zh-Hans" does not accept "zh-Hant",
    // another script, and moves on to "en". "ja" and an empty list end at "en" although neither
    // names it.
    const Case cases[] = {
        {{"de-AT", "en"}, "de", "Öffnen…", "English only"},
        {{"zh-Hant-TW", "en"}, "zh-Hant", "打開…", "English only"},
        {{"zh-Hans", "en"}, "en", "Open…", "English only"},
        {{"fr", "en"}, "fr", "Open…", "English only"},  // an unreadable table falls back to English
        {{"ja"}, "en", "Open…", "English only"},
        {{}, "en", "Open…", "English only"},
    };
    for (const auto& c : cases) {
        Bundle b(root(), c.prefs);
        EXPECT_EQ(b.localization(), c.localization);
        EXPECT_EQ(b.localizedString("menu.file.open"), c.open) << c.localization;
        EXPECT_EQ(b.localizedString("only.en"), c.onlyEn);
        EXPECT_EQ(b.localizedString("no.such.key"), "no.such.key");
        EXPECT_EQ(b.localizedString("bad"), "bad");  // not text in the table
    }
    // The list goes by file names, in sorted order, so the unreadable "fr" is in it.
    EXPECT_EQ(Bundle(root()).localizations(), (std::vector<std::string>{"de", "en", "fr", "zh-Hant"}));
    // Without a tree there is not even an English table, so the key itself comes back.
    EXPECT_EQ(Bundle(dir.path() / "nothing", std::vector<std::string>{"de"}).localizedString("alert.ok"), "alert.ok");
}

TEST_F(BundleTest, MainCanBePointedAtATestTree) {
    // This replaces the bundle for the whole process, and the free function localizedString() used
    // below reads its texts from it.
    Bundle::setMainForTesting(root(), std::vector<std::string>{"de"});
    EXPECT_EQ(platform::localizedString("menu.file.open"), "Öffnen…");
    EXPECT_EQ(Bundle::main().objectForInfoDictionaryKey("QXProductName"), platform::DefaultsValue("BrimloPlayer"));
    EXPECT_EQ(Bundle::main().objectForInfoDictionaryKey("QXUpdateUsageEnabled"), platform::DefaultsValue(false));
    EXPECT_EQ(Bundle::main().objectForInfoDictionaryKey("absent"), std::nullopt);
    // Points the main bundle back at the tree above the program; otherwise later users of
    // Bundle::main() in this process would still get the scratch tree.
    Bundle::setMainForTesting(fs::read_symlink("/proc/self/exe").parent_path().parent_path());
}

TEST(Languages, PosixLocalesBecomeTableCodes) {
    // The encoding after "." and the modifier after "@" are dropped. Chinese gains a script from
    // its region: TW and HK give Hant, CN gives Hans, and so does a bare "zh". An empty result
    // means that the input names no language, as for "C", a path or an empty part in "en__US".
    const std::pair<const char*, const char*> cases[] = {
        {"de_DE.UTF-8", "de-DE"}, {"pt_BR.UTF-8@euro", "pt-BR"}, {"en", "en"},
        {"zh_TW.UTF-8", "zh-Hant-TW"}, {"zh_CN", "zh-Hans-CN"}, {"zh", "zh-Hans"}, {"zh-Hant", "zh-Hant"},
        {"zh-HK", "zh-Hant-HK"}, {"C", ""}, {"POSIX", ""}, {"C.UTF-8", ""}, {"", ""},
        {"../../etc", ""}, {"en__US", ""}, {"DE", "de"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(platform::normalizeLanguageCode(in), out) << in;
}

TEST(Languages, TheUsersChoiceComesBeforeTheLocaleAndEnglishIsLast) {
    brimlo::testing::ScratchDir dir;
    platform::UserDefaults defaults(dir.path() / "defaults.json");
    struct Case {
        // No value here means that the key is absent from the defaults; a null pointer below means
        // that the variable is unset.
        std::optional<platform::DefaultsValue> appleLanguages;
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        std::vector<std::string> expected;
    };
    using Array = platform::DefaultsValue::Array;
    // Only one variable counts, LC_ALL before LC_MESSAGES before LANG: with all three set, "it_IT"
    // alone is used. In the first row "en" is in the user's choice too, yet it appears once, after
    // the locale's "de-DE".
    const Case cases[] = {
        {Array{"pt-BR", "en"}, nullptr, nullptr, "de_DE.UTF-8", {"pt-BR", "de-DE", "en"}},
        {std::nullopt, nullptr, "fr_FR.UTF-8", "de_DE.UTF-8", {"fr-FR", "en"}},
        {std::nullopt, "it_IT", "fr_FR", "de_DE", {"it-IT", "en"}},
        {std::nullopt, nullptr, nullptr, "C.UTF-8", {"en"}},
        {std::nullopt, nullptr, nullptr, nullptr, {"en"}},
        {Array{}, nullptr, nullptr, "ja_JP", {"ja-JP", "en"}},
        {Array{3}, nullptr, nullptr, nullptr, {"en"}},
        {platform::DefaultsValue("de"), nullptr, nullptr, nullptr, {"en"}},  // not an array
    };
    auto put = [](const char* name, const char* value) {
        if (value) setenv(name, value, 1); else unsetenv(name);
    };
    // The values are copied into strings because a later setenv() may invalidate the pointer
    // getenv() returned. An empty optional records that the variable was unset.
    std::optional<std::string> saved[3];
    const char* names[3] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    for (int i = 0; i < 3; ++i)
        if (const char* v = getenv(names[i])) saved[i] = v;
    for (const auto& c : cases) {
        // All rows share one defaults object, so a row without a value has to remove what an
        // earlier row stored.
        if (c.appleLanguages) ASSERT_TRUE(defaults.set("AppleLanguages", *c.appleLanguages));
        else ASSERT_TRUE(defaults.removeObjectForKey("AppleLanguages"));
        put("LC_ALL", c.lcAll);
        put("LC_MESSAGES", c.lcMessages);
        put("LANG", c.lang);
        EXPECT_EQ(platform::preferredLanguages(defaults), c.expected) << (c.lang ? c.lang : "-");
    }
    for (int i = 0; i < 3; ++i) put(names[i], saved[i] ? saved[i]->c_str() : nullptr);
}

}  // namespace

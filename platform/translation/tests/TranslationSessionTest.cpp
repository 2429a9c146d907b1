/*
 * Tests sessions from availability through creation to translation. Making a session finds the
 * pair's mode file and parses it into stages; translating sends the whole batch through those
 * programs once and uses separator lines to put each result back on its text. Some tests need a
 * real English-Spanish installation, while others point BRIMLO_APERTIUM_MODES_DIR at a scratch
 * directory holding a mode of their own. That variable and the package query are shared by the
 * whole process, so they are reset after use.
 */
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
    // Relies on an installed mode for this pair. Its file is looked for first, so the empty answer
    // from the package query does not matter here.
    EXPECT_EQ(availability("en", "es"), Status::installed);
    EXPECT_EQ(availability("en", "ja"), Status::unsupported);
    EXPECT_EQ(availability("xx", "es"), Status::unsupported);
    auto languages = supportedLanguages();
    EXPECT_NE(std::find(languages.begin(), languages.end(), "es"), languages.end());
    setPackageQuery({});
}

TEST(TranslationSession, APackagedPairWithoutItsModeIsNotInstalled) {
    brimlo::testing::ScratchDir empty;
    // The scratch directory holds no mode file, so even a pair installed on the machine counts as
    // not installed.
    setenv("BRIMLO_APERTIUM_MODES_DIR", empty.path().c_str(), 1);
    setPackageQuery([](const std::vector<std::string>& names) {
        std::map<std::string, PackageState> known;
        for (const auto& name : names)
            if (name == "apertium-eng-spa" || name == "apertium-eng-cat") known[name] = {true, false};
        return known;
    });
    EXPECT_EQ(availability("en", "es"), Status::supported);
    EXPECT_EQ(availability("en", "ca"), Status::supported);
    // The unsupported language sits in the middle on purpose: a result written to the wrong
    // position would show.
    EXPECT_EQ(availabilities("en", {"es", "ja", "ca"}),
              (std::vector<Status>{Status::supported, Status::unsupported, Status::supported}));
    setPackageQuery({});
    auto made = Session::make("en", "es");
    // Reset before the assertions, because a failed ASSERT leaves the test at once and later tests
    // would still look in the scratch directory.
    unsetenv("BRIMLO_APERTIUM_MODES_DIR");
    ASSERT_TRUE(std::holds_alternative<platform::Error>(made));
    EXPECT_EQ(std::get<platform::Error>(made).code, static_cast<std::int64_t>(ErrorCode::notInstalled));
}

TEST(TranslationSession, AModeWithShellSyntaxIsRefused) {
    brimlo::testing::ScratchDir dir;
    // The temporary stream is closed at the end of this statement, so the mode is fully written
    // before the session reads it.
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
    // The message is built only when the assertion fails, so reading the error from the variant
    // cannot throw on success.
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(result)) << std::get<platform::Error>(result).localizedDescription;
    const auto& out = std::get<std::vector<std::string>>(result);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0], "El gato es negro.");
    EXPECT_NE(out[1].find("manzanas"), std::string::npos) << out[1];
    EXPECT_EQ(out[2], "");
    EXPECT_NE(out[3].find("casa"), std::string::npos) << out[3];
    EXPECT_NE(out[3].find("$(id)"), std::string::npos) << out[3];
    // An empty batch is answered before any program starts.
    auto none = session.translate({});
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(none));
    EXPECT_TRUE(std::get<std::vector<std::string>>(none).empty());
}

namespace {

// First letter in lower case (ASCII and the Latin-1 capitals Spanish uses),
// blanks collapsed: what may differ between a text translated in a batch and
// alone without changing its translation.
std::string normalised(const std::string& text) {
    std::string out;
    bool blank = false;
    for (char c : text) {
        if (c == ' ') {
            blank = true;
            continue;
        }
        // A blank is written only once another character follows, so none is left at the end.
        if (blank && !out.empty()) out += ' ';
        blank = false;
        out += c;
    }
    if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] - 'A' + 'a');
    // In UTF-8 these capitals are the byte C3 followed by 80 to 9E, and adding 20 hex to the
    // second byte gives the small letter: C3 81 (Á) becomes C3 A1 (á).
    if (out.size() > 1 && out[0] == '\xC3' && static_cast<unsigned char>(out[1]) >= 0x80 &&
        static_cast<unsigned char>(out[1]) <= 0x9E)
        out[1] = static_cast<char>(out[1] + 0x20);
    return out;
}

// Unwraps a result for tests that expect success. An error is recorded as a failure, but blank
// strings of the right count are returned so that callers can still index them. ADD_FAILURE is
// used because a fatal assertion cannot stand in a function that returns a value.
std::vector<std::string> translated(Session& session, const std::vector<std::string>& texts) {
    auto result = session.translate(texts);
    if (auto* error = std::get_if<platform::Error>(&result)) {
        ADD_FAILURE() << error->localizedDescription;
        return std::vector<std::string>(texts.size());
    }
    return std::get<std::vector<std::string>>(result);
}

}  // namespace

TEST(TranslationSession, EachTextIsTranslatedAsIfAlone) {
    auto made = Session::make("en", "es");
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Session>>(made));
    auto& session = *std::get<std::unique_ptr<Session>>(made);
    // Speech captions carry no punctuation: read as one sentence, the pair's
    // rules moved words across these cues ("children / city / day" came back
    // "Día / de / ciudad de los niños").
    const std::vector<std::string> cues = {
        "children", "city", "day",                                               // one word each
        "good morning and welcome to the city", "library", "later we will read",  // one sentence, three cues
        "The cat is black.", "the dog is sleeping",                               // with and without a full stop
        "the cat\nis black",                                                      // a line break inside
        "",                                                                       // empty
        ".",                                                                      // only a full stop
        "   ",                                                                    // blank
        "it is raining",                                                          // last, without a full stop
    };
    const auto batch = translated(session, cues);
    ASSERT_EQ(batch.size(), cues.size());
    // Each cue is translated again in a batch of one, where no neighbour can affect it, and must
    // give the same words as in the full batch.
    for (std::size_t i = 0; i < cues.size(); ++i) {
        SCOPED_TRACE(cues[i]);
        const auto alone = translated(session, {cues[i]});
        ASSERT_EQ(alone.size(), 1u);
        EXPECT_EQ(normalised(batch[i]), normalised(alone[0]));
        // No separator shows: the full stops are the cue's own.
        EXPECT_EQ(std::count(batch[i].begin(), batch[i].end(), '.'), std::count(cues[i].begin(), cues[i].end(), '.'))
            << batch[i];
        // Spacing as a person writes it.
        EXPECT_EQ(batch[i].find("  "), std::string::npos) << batch[i];
        // front() and back() must not be called on an empty string, which is what the empty and
        // blank cues give.
        if (!batch[i].empty()) {
            EXPECT_NE(batch[i].front(), ' ') << batch[i];
            EXPECT_NE(batch[i].back(), ' ') << batch[i];
        }
    }
    // Fixed translations are needed as well, since a mistake made both in the batch and alone
    // would pass the comparison above.
    EXPECT_EQ(normalised(batch[0]), "niños");
    EXPECT_EQ(normalised(batch[1]), "ciudad");
    EXPECT_EQ(normalised(batch[2]), "día");
    EXPECT_EQ(normalised(batch[4]), "biblioteca");
    // The pair leaves two spaces here, and one before this translation.
    EXPECT_EQ(batch[5], "Más tarde leeremos");
    EXPECT_EQ(batch[12], "Está lloviendo");
    EXPECT_EQ(batch[6], "El gato es negro.");
    EXPECT_EQ(normalised(batch[8]), "el gato es negro");
    EXPECT_EQ(batch[9], "");
    // This cue equals the separator. It is sent as two lines holding a full stop; the first is
    // read back as the text and only the second is dropped as the separator.
    EXPECT_EQ(batch[10], ".");
    EXPECT_EQ(batch[11], "");
}

TEST(TranslationSession, AnOutputWithoutItsSeparatorsFailsTheBatch) {
    brimlo::testing::ScratchDir dir;
    setenv("BRIMLO_APERTIUM_MODES_DIR", dir.path().c_str(), 1);
    // A stage that passes the text through: each text comes back as it went.
    std::ofstream(dir.path() / "eng-spa.mode") << "cat\n";
    {
        auto made = Session::make("en", "es");
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Session>>(made));
        // The doubled blank shrinks to one even though the stage changes nothing, because the
        // session tidies each line itself. The empty text is never sent, yet keeps its place in
        // the result.
        EXPECT_EQ(translated(*std::get<std::unique_ptr<Session>>(made), {"one  two", "", "three", "."}),
                  (std::vector<std::string>{"one two", "", "three", "."}));
    }
    // Stages that lose the separators, or the line breaks between the texts:
    // the lines can no longer be told apart, and nothing is guessed.
    for (const char* mode : {"tr . x\n", "tr -d '\\n'\n"}) {
        // The first mode turns each full stop into x, so the line after "one" is not a separator.
        // The second removes the line breaks, so no complete line can be read. Either way the
        // whole batch fails and no partial result is returned.
        SCOPED_TRACE(mode);
        std::ofstream(dir.path() / "eng-spa.mode") << mode;
        auto made = Session::make("en", "es");
        // Both modes are valid syntax, so making the session succeeds and the loss shows only when
        // translating.
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Session>>(made));
        auto result = std::get<std::unique_ptr<Session>>(made)->translate({"one", "two", "three"});
        ASSERT_TRUE(std::holds_alternative<platform::Error>(result));
        EXPECT_EQ(std::get<platform::Error>(result).code, static_cast<std::int64_t>(ErrorCode::runFailed));
    }
    unsetenv("BRIMLO_APERTIUM_MODES_DIR");
}

// The stop token is tried first because it affects one call, while cancel() leaves the session
// cancelled for later calls. In the other order, the token's check would pass without the token
// being looked at.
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
    // No token is passed here, so the answer can only come from the session's own cancelled state.
    auto cancelled = session.translate({"Hello."});
    ASSERT_TRUE(std::holds_alternative<platform::Error>(cancelled));
    EXPECT_EQ(std::get<platform::Error>(cancelled).code, static_cast<std::int64_t>(ErrorCode::cancelled));
}

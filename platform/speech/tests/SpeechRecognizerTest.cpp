/*
 * Exercises the recogniser and the asset inventory: which locales are offered, how a folder
 * without the model fails, how a stop ends a run and how reservations are kept. The recognition
 * tests load raw samples from a fixture and need an en_US model that loads; one of them scores the
 * heard words against the fixture's text. The model folder variable belongs to the whole process,
 * so the test that sets it also removes it.
 */
#include "platform/SpeechAssetInventory.hpp"
#include "platform/SpeechRecognizer.hpp"

#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>

namespace speech = platform::speech;

namespace {

// Copies the bytes as they lie into 16-bit samples, so the fixture must be in the byte order of
// the machine. An odd last byte is dropped: 5 bytes give 2 samples.
std::vector<std::int16_t> spokenSamples() {
    auto bytes = brimlo::testing::readFile(brimlo::testing::fixturePath("speech/speech.s16"));
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

// A run of letters becomes one lower-case word and everything else separates, so "Don't stop"
// gives don, t, stop. The recogniser's words are compared as they come, so a capital or an
// apostrophe in them counts as an error.
std::vector<std::string> spokenWords() {
    auto bytes = brimlo::testing::readFile(brimlo::testing::fixturePath("speech/speech.txt"));
    std::string text(bytes.begin(), bytes.end());
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (std::isalpha(static_cast<unsigned char>(c))) word += static_cast<char>(std::tolower(c));
        else if (!word.empty()) words.push_back(std::exchange(word, {}));
    }
    // A text that ends in a letter has no separator to push its last word.
    if (!word.empty()) words.push_back(word);
    return words;
}

}  // namespace

// Edit distance over whole words, divided by the length of the reference, which must not be empty.
// d[i][j] is the fewest insertions, deletions and substitutions that turn the first i reference
// words into the first j heard ones. "the cat sat" against "the bat sat down" needs 2 edits, so 2
// / 3 = 0.67; many extra words can push the rate above 1.
double wordErrorRate(const std::vector<std::string>& reference, const std::vector<std::string>& hypothesis) {
    std::vector<std::vector<std::size_t>> d(reference.size() + 1, std::vector<std::size_t>(hypothesis.size() + 1));
    for (std::size_t i = 0; i <= reference.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= hypothesis.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= reference.size(); ++i)
        for (std::size_t j = 1; j <= hypothesis.size(); ++j)
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                d[i - 1][j - 1] + (reference[i - 1] == hypothesis[j - 1] ? 0 : 1)});
    return static_cast<double>(d[reference.size()][hypothesis.size()]) / static_cast<double>(reference.size());
}

TEST(SpeechRecognizer, OnlyUSEnglishIsSupported) {
    auto locales = speech::supportedLocales();
    EXPECT_NE(std::find(locales.begin(), locales.end(), "en_US"), locales.end());
    // Near misses must fail too: there is no fallback from the bare language or from another
    // region.
    for (const char* other : {"en_GB", "en", "de_DE", "fr-FR", "", "en_US/../x"}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(std::find(locales.begin(), locales.end(), other), locales.end());
        EXPECT_FALSE(speech::bestAvailableAudioFormat(other));
        auto made = speech::Recognizer::make(other);
        ASSERT_TRUE(std::holds_alternative<platform::Error>(made));
        EXPECT_EQ(std::get<platform::Error>(made).code, static_cast<std::int64_t>(speech::ErrorCode::unsupportedLocale));
    }
    ASSERT_TRUE(speech::bestAvailableAudioFormat("en_US"));
    EXPECT_EQ(*speech::bestAvailableAudioFormat("en_US"), speech::AudioFormat{});
}

TEST(SpeechRecognizer, AModelFolderWithoutTheModelMeansMissingAssets) {
    setenv("BRIMLO_SPEECH_MODEL_DIR", "/nonexistent-speech-model", 1);
    EXPECT_FALSE(speech::modelInstalled("en_US"));
    EXPECT_TRUE(speech::supportedLocales().empty());
    auto made = speech::Recognizer::make("en_US");
    // Removed before the first ASSERT, which returns from the test on failure and would leave the
    // variable set for later tests.
    unsetenv("BRIMLO_SPEECH_MODEL_DIR");
    ASSERT_TRUE(std::holds_alternative<platform::Error>(made));
    EXPECT_EQ(std::get<platform::Error>(made).code, static_cast<std::int64_t>(speech::ErrorCode::modelMissing));
}

TEST(SpeechRecognizer, RecognisesTheSpokenFixture) {
    auto made = speech::Recognizer::make("en_US");
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<speech::Recognizer>>(made));
    auto& recognizer = *std::get<std::unique_ptr<speech::Recognizer>>(made);
    const auto samples = spokenSamples();
    const double clipSeconds = static_cast<double>(samples.size()) / 16000.0;
    auto result = recognizer.recognize(samples.data(), samples.size(), {});
    ASSERT_TRUE(std::holds_alternative<std::vector<speech::RecognizedResult>>(result));
    const auto& results = std::get<std::vector<speech::RecognizedResult>>(result);
    ASSERT_FALSE(results.empty());
    std::vector<std::string> heard;
    // Carried across results, so the words must be in time order over the whole clip, not just
    // inside one result.
    double previousEnd = 0;
    for (const auto& r : results) {
        EXPECT_LT(r.start, r.end);
        EXPECT_LE(r.end, clipSeconds + 1e-9);
        for (const auto& w : r.words) {
            EXPECT_LE(r.start, w.start);
            EXPECT_LT(w.start, w.end);
            EXPECT_LE(w.end, r.end + 1e-9);
            EXPECT_GE(w.start, previousEnd - 1e-9) << "words in time order";
            previousEnd = w.end;
            ASSERT_TRUE(w.confidence);
            EXPECT_GE(*w.confidence, 0.0);
            EXPECT_LE(*w.confidence, 1.0);
            heard.push_back(w.text);
        }
    }
    std::ostringstream joined;
    for (const auto& w : heard) joined << w << ' ';
    const double wer = wordErrorRate(spokenWords(), heard);
    // With 20 reference words, 7 edits still pass (7 / 20 = 0.35) and 8 do not.
    EXPECT_LE(wer, 0.35) << "heard: " << joined.str();
}

TEST(SpeechRecognizer, AStopEndsRecognitionWithCancelled) {
    auto made = speech::Recognizer::make("en_US");
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<speech::Recognizer>>(made));
    auto& recognizer = *std::get<std::unique_ptr<speech::Recognizer>>(made);
    const auto samples = spokenSamples();
    std::stop_source stop;
    // Stopped before the call, so the outcome does not hang on how fast recognition runs.
    stop.request_stop();
    auto result = recognizer.recognize(samples.data(), samples.size(), stop.get_token());
    ASSERT_TRUE(std::holds_alternative<platform::Error>(result));
    EXPECT_EQ(std::get<platform::Error>(result).code, static_cast<std::int64_t>(speech::ErrorCode::cancelled));
    // The recogniser is still usable afterwards.
    auto again = recognizer.recognize(samples.data(), samples.size(), {});
    EXPECT_TRUE(std::holds_alternative<std::vector<speech::RecognizedResult>>(again));
}

TEST(SpeechAssetInventory, ReservesOnceAndReleases) {
    // A reservation left by earlier code in this process would make the first reserve answer
    // false.
    speech::AssetInventory::resetForTesting();
    auto first = speech::AssetInventory::reserve("en_US");
    ASSERT_TRUE(std::holds_alternative<bool>(first));
    EXPECT_TRUE(std::get<bool>(first));
    EXPECT_FALSE(std::get<bool>(speech::AssetInventory::reserve("en_US")));
    EXPECT_EQ(speech::AssetInventory::reservedLocales(), std::vector<std::string>{"en_US"});
    auto unsupported = speech::AssetInventory::reserve("de_DE");
    ASSERT_TRUE(std::holds_alternative<platform::Error>(unsupported));
    EXPECT_TRUE(speech::AssetInventory::release("en_US"));
    EXPECT_FALSE(speech::AssetInventory::release("en_US"));
    EXPECT_TRUE(speech::AssetInventory::reservedLocales().empty());
}

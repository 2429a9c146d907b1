// The on-device transcriber and translator, and a whole speech job on a
// spoken film through them.
#include "CaptionTestFakes.hpp"
#include "captions/CaptionEngine.hpp"
#include "captions/CaptionSRT.hpp"
#include "captions/CaptionTranscriber.hpp"
#include "captions/CaptionTranslator.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "platform/RunLoop.hpp"
#include "platform/SpeechAssetInventory.hpp"
#include "platform/TranslationPackages.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TranscriberError = OnDeviceCaptionTranscriber::TranscriberError;

std::vector<std::int16_t> spokenSamples() {
    auto bytes = brimlo::testing::readFile(brimlo::testing::fixturePath("speech/speech.s16"));
    // Two bytes make one sample, so an odd last byte would be left out. The copy below moves the
    // bytes as they are and relies on the file having the byte order of the machine.
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

// Lower-case words of a text, punctuation dropped.
std::vector<std::string> wordsOf(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    // The added space ends the last word, which would otherwise be lost. An apostrophe neither
    // joins the word nor ends it, so don't becomes dont, while any other character that is not a
    // letter, digits included, ends the word.
    for (char c : text + " ") {
        if (std::isalpha(static_cast<unsigned char>(c))) word += static_cast<char>(std::tolower(c));
        else if (c != '\'' && !word.empty()) words.push_back(std::exchange(word, {}));
    }
    return words;
}

std::vector<std::string> spokenWords() {
    auto bytes = brimlo::testing::readFile(brimlo::testing::fixturePath("speech/speech.txt"));
    return wordsOf(std::string(bytes.begin(), bytes.end()));
}

// Each cell d[i][j] is the least number of inserted, dropped or replaced words between the first i
// reference words and the first j heard words. The last cell is divided by the reference length:
// one word missing of three gives 0.33. The reference must not be empty, and many extra words can
// bring the result above 1.
double wordErrorRate(const std::vector<std::string>& ref, const std::vector<std::string>& hyp) {
    std::vector<std::vector<std::size_t>> d(ref.size() + 1, std::vector<std::size_t>(hyp.size() + 1));
    for (std::size_t i = 0; i <= ref.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= hyp.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= ref.size(); ++i)
        for (std::size_t j = 1; j <= hyp.size(); ++j)
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
    return static_cast<double>(d[ref.size()][hyp.size()]) / static_cast<double>(ref.size());
}

bool isTranscriberError(const platform::Error& e, TranscriberError kind) {
    // The domain is compared too, because a code has a meaning only within its own domain.
    return e.domain == OnDeviceCaptionTranscriber::kErrorDomain && e.code == static_cast<std::int64_t>(kind);
}

// A plain inventory that lists a locale under the spelling it was asked for and counts calls. It
// has no lock, so it is for tests that call it from one thread, and it must outlive the
// reservations that use its callbacks.
struct CountingInventory {
    int reserves = 0;
    int releases = 0;
    std::vector<std::string> list;
    CaptionSpeechReservations::Backend backend() {
        return {[this] { return list; },
                [this](const std::string& locale) -> std::variant<bool, platform::Error> {
                    // Counted before the list is checked, so a call that finds the locale already
                    // listed counts as well.
                    ++reserves;
                    if (std::find(list.begin(), list.end(), locale) != list.end()) return false;
                    list.push_back(locale);
                    return true;
                },
                [this](const std::string& locale) {
                    ++releases;
                    std::erase(list, locale);
                }};
    }
};

}  // namespace

TEST(CaptionTranscriber, TranscribesTheSpokenFixtureOnTheMediaTimeline) {
    CountingInventory inventory;
    CaptionSpeechReservations reservations(inventory.backend());
    OnDeviceCaptionTranscriber transcriber(CaptionLocale("en_US"), reservations);
    int progressCalls = 0;
    ASSERT_EQ(transcriber.prepare([&](double) { ++progressCalls; }, {}), std::nullopt);
    EXPECT_EQ(progressCalls, 0) << "installed assets report no download";
    EXPECT_TRUE(transcriber.holdsLease());
    EXPECT_EQ(inventory.list, std::vector<std::string>{"en_US"});

    const auto samples = spokenSamples();
    // A start other than zero shows whether the offset is added: times left relative to the clip
    // would begin near 0 and fail the lower bound of 30.
    const double start = 30.0;
    // The clip has 16000 samples per second, so 160000 samples, for example, would end at 40 s.
    const double clipEnd = start + static_cast<double>(samples.size()) / 16000.0;
    // The 7 is the number of the first segment. Words of the segment at index i must carry 7 + i,
    // so the numbers continue across clips when the caller passes on the next free one.
    auto result = transcriber.transcribe(samples, 7, start, {});
    ASSERT_TRUE(std::holds_alternative<std::vector<CaptionTranscriber::Segment>>(result));
    const auto& segments = std::get<std::vector<CaptionTranscriber::Segment>>(result);
    ASSERT_FALSE(segments.empty());
    std::vector<std::string> heard;
    std::ostringstream said;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const auto& s = segments[i];
        EXPECT_GE(s.start, start);
        EXPECT_LE(s.end, clipEnd + 1e-6);
        for (const auto& w : s.words) {
            EXPECT_EQ(w.segment, 7 + static_cast<std::int64_t>(i));
            EXPECT_GE(w.start, s.start - 1e-6);
            EXPECT_LE(w.end, s.end + 1e-6);
            // -1 stands for a word without a confidence; other values must lie between 0 and 1.
            EXPECT_TRUE(w.confidence == -1 || (w.confidence >= 0 && w.confidence <= 1));
            // The word is kept as the transcriber gives it, without wordsOf, so a capital letter
            // or attached punctuation would count as an error in the rate below.
            heard.push_back(w.text);
            said << w.text << '@' << w.start << ' ';
        }
    }
    // espeak-ng speaks from the first moment: the first word lies near the
    // clip's start and the last one near its end.
    ASSERT_FALSE(heard.empty());
    EXPECT_NEAR(segments.front().words.front().start, start, 0.6) << said.str();
    EXPECT_NEAR(segments.back().words.back().end, clipEnd, 0.8) << said.str();
    // At most three errors per ten reference words: the recogniser may mishear a little, but lost
    // or invented passages fail.
    EXPECT_LE(wordErrorRate(spokenWords(), heard), 0.3) << said.str();

    // An empty clip is no failure; a start that is not finite is.
    auto empty = transcriber.transcribe({}, 0, 0, {});
    ASSERT_TRUE(std::holds_alternative<std::vector<CaptionTranscriber::Segment>>(empty));
    EXPECT_TRUE(std::get<std::vector<CaptionTranscriber::Segment>>(empty).empty());
    auto nan = transcriber.transcribe(samples, 0, std::nan(""), {});
    ASSERT_TRUE(std::holds_alternative<platform::Error>(nan));
    EXPECT_TRUE(isTranscriberError(std::get<platform::Error>(nan), TranscriberError::audioFormat));

    transcriber.finish();
    EXPECT_FALSE(transcriber.holdsLease());
    // This transcriber was the only user of the entry, so ending its lease must reach the
    // inventory at once.
    EXPECT_EQ(inventory.releases, 1);
    EXPECT_TRUE(inventory.list.empty());
    // After finish the transcriber is back in the unprepared state and gives the same error as one
    // that was never prepared.
    auto after = transcriber.transcribe(samples, 0, 0, {});
    ASSERT_TRUE(std::holds_alternative<platform::Error>(after));
    EXPECT_TRUE(isTranscriberError(std::get<platform::Error>(after), TranscriberError::assetUnavailable));
}

TEST(CaptionTranscriber, LeasesAreTakenOnceAndGivenBackOnEveryPath) {
    CountingInventory inventory;
    CaptionSpeechReservations reservations(inventory.backend());

    // Unsupported locales fail before any lease.
    for (const char* locale : {"de_DE", "en_GB", "en", "fr-FR"}) {
        OnDeviceCaptionTranscriber other(CaptionLocale(locale), reservations);
        auto error = other.prepare({}, {});
        ASSERT_TRUE(error) << locale;
        EXPECT_TRUE(isTranscriberError(*error, TranscriberError::unsupportedLocale)) << locale;
        EXPECT_FALSE(other.holdsLease());
        // Finishing without a lease must be harmless, since callers may clean up after a failed
        // preparation.
        other.finish();
    }
    // The count of zero shows that the locale is checked before the inventory is asked; a lease
    // taken and returned would also leave the list empty.
    EXPECT_EQ(inventory.reserves, 0);

    // Without prepare: assetUnavailable.
    OnDeviceCaptionTranscriber transcriber(CaptionLocale("en_US"), reservations);
    auto unprepared = transcriber.transcribe(spokenSamples(), 0, 0, {});
    ASSERT_TRUE(std::holds_alternative<platform::Error>(unprepared));
    EXPECT_TRUE(isTranscriberError(std::get<platform::Error>(unprepared), TranscriberError::assetUnavailable));

    // A cancelled prepare takes no lease.
    std::stop_source stopped;
    stopped.request_stop();
    // The stop is seen before a lease is taken, so nothing has to be given back. The same object
    // can still be prepared normally afterwards.
    auto cancelled = transcriber.prepare({}, stopped.get_token());
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(isCaptionCancellation(*cancelled));
    EXPECT_FALSE(transcriber.holdsLease());

    // Prepare twice: one lease; a cancelled transcription keeps it until finish.
    ASSERT_EQ(transcriber.prepare({}, {}), std::nullopt);
    ASSERT_EQ(transcriber.prepare({}, {}), std::nullopt);
    // Two preparations share one reservation, and a single finish is therefore enough to release
    // it.
    EXPECT_EQ(inventory.reserves, 1);
    auto stoppedRun = transcriber.transcribe(spokenSamples(), 0, 0, stopped.get_token());
    ASSERT_TRUE(std::holds_alternative<platform::Error>(stoppedRun));
    EXPECT_TRUE(isCaptionCancellation(std::get<platform::Error>(stoppedRun)));
    // A stopped transcription ends only that run. The lease stays with the object, so the owner
    // must still call finish.
    EXPECT_TRUE(transcriber.holdsLease());
    transcriber.finish();
    EXPECT_EQ(inventory.releases, 1);
    transcriber.finish();
    // The second finish finds no lease and must not release again, because the entry could by then
    // belong to another user.
    EXPECT_EQ(inventory.releases, 1);

    // Prepare after finish takes a new lease.
    ASSERT_EQ(transcriber.prepare({}, {}), std::nullopt);
    EXPECT_EQ(inventory.reserves, 2);
    transcriber.finish();
    EXPECT_EQ(inventory.releases, 2);
    EXPECT_TRUE(reservations.leases().empty());
}

TEST(CaptionTranslator, TranslatesEnglishToSpanishThroughTheInstalledPair) {
    OnDeviceCaptionTranslator translator(CaptionLanguage("en"), CaptionLanguage("es"));
    // Spanish needs no change of script after translation, so there is no transform here, unlike
    // the Chinese targets below.
    EXPECT_FALSE(translator.normalizeTransform());
    ASSERT_EQ(translator.prepare({}), std::nullopt);
    auto result = translator.translate({"The cat is black.", "Hello, my friend."}, {});
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(result));
    EXPECT_EQ(std::get<std::vector<std::string>>(result),
              (std::vector<std::string>{"El gato es negro.", "Hola, mi amigo."}));
    // No texts give an empty list, not an error, so a caller need not treat an empty batch apart.
    auto none = translator.translate({}, {});
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(none));
    EXPECT_TRUE(std::get<std::vector<std::string>>(none).empty());
}

TEST(CaptionTranslator, FourHundredFiftyTextsComeBackInOrder) {
    OnDeviceCaptionTranslator translator(CaptionLanguage("en-US"), CaptionLanguage("es"));
    std::vector<std::string> texts;
    // Even places hold their own index as text and odd places the same sentence. A lost, doubled
    // or moved result then shows up, since place 8, for example, must still read 8. The source tag
    // also carries a region, which must still find the English pair.
    for (int i = 0; i < 450; ++i) texts.push_back(i % 2 ? "The cat is black." : std::to_string(i));
    auto result = translator.translate(texts, {});
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(result));
    const auto& out = std::get<std::vector<std::string>>(result);
    ASSERT_EQ(out.size(), 450u);
    for (int i = 0; i < 450; ++i) EXPECT_EQ(out[i], i % 2 ? "El gato es negro." : std::to_string(i)) << i;
}

TEST(CaptionTranslator, UnsupportedAndNotInstalledPairs) {
    // What the package system offers: the English-Spanish package, not installed.
    platform::translation::setPackageQuery([](const std::vector<std::string>& names) {
        std::map<std::string, platform::translation::PackageState> known;
        for (const auto& name : names)
            if (name == "apertium-eng-spa") known[name] = {true, false};
        return known;
    });
    // A pair that is not offered, an unknown source and a target equal to the source all give the
    // same error, and translate must fail as well when preparation did.
    for (auto [source, target] : {std::pair{"en", "ja"}, std::pair{"xx", "es"}, std::pair{"en", "en"}}) {
        OnDeviceCaptionTranslator translator{CaptionLanguage(source), CaptionLanguage(target)};
        auto error = translator.prepare({});
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, static_cast<std::int64_t>(CaptionTranslator::TranslatorError::unsupported));
        auto translated = translator.translate({"Hello."}, {});
        ASSERT_TRUE(std::holds_alternative<platform::Error>(translated));
    }
    brimlo::testing::ScratchDir empty;
    // An empty directory hides the pair that the system has installed. The package is still on
    // offer, so the result is notInstalled and not unsupported.
    setenv("BRIMLO_APERTIUM_MODES_DIR", empty.path().c_str(), 1);
    OnDeviceCaptionTranslator translator(CaptionLanguage("en"), CaptionLanguage("es"));
    auto notInstalled = translator.prepare({});
    // Removed before the checks, because a failed ASSERT leaves the test at once and the setting
    // would reach later tests in this process.
    unsetenv("BRIMLO_APERTIUM_MODES_DIR");
    ASSERT_TRUE(notInstalled);
    EXPECT_EQ(notInstalled->domain, CaptionTranslator::kErrorDomain);
    EXPECT_EQ(notInstalled->code, static_cast<std::int64_t>(CaptionTranslator::TranslatorError::notInstalled));
    // Once the pair is there, a new preparation succeeds.
    EXPECT_EQ(translator.prepare({}), std::nullopt);
    // The hook is global, so it is taken out for the tests that follow.
    platform::translation::setPackageQuery({});
}

TEST(CaptionTranslator, ChineseTargetsChooseTheirScript) {
    EXPECT_EQ(OnDeviceCaptionTranslator(CaptionLanguage("en"), CaptionLanguage("zh-Hans")).normalizeTransform(),
              std::optional<std::string>("Hant-Hans"));
    // A region without a script also decides: TW calls for traditional characters. The transform
    // runs from the other script towards the wanted one, so text that already has the right script
    // passes through it.
    EXPECT_EQ(OnDeviceCaptionTranslator(CaptionLanguage("en"), CaptionLanguage("zh-TW")).normalizeTransform(),
              std::optional<std::string>("Hans-Hant"));
    EXPECT_EQ(OnDeviceCaptionTranslator::applyTransform("Hant-Hans", "說話"), "说话");
    EXPECT_EQ(OnDeviceCaptionTranslator::applyTransform("Hans-Hant", "说话"), "說話");
    // An unknown transform leaves the text as it is, so a translation is still shown, only without
    // the change of script.
    EXPECT_EQ(OnDeviceCaptionTranslator::applyTransform("No-Such-Transform", "说话"), "说话");
}

TEST(CaptionTranslator, AStopEndsTranslationWithTheCancellationError) {
    OnDeviceCaptionTranslator translator(CaptionLanguage("en"), CaptionLanguage("es"));
    std::stop_source stop;
    stop.request_stop();
    auto prepared = translator.prepare(stop.get_token());
    ASSERT_TRUE(prepared);
    EXPECT_TRUE(isCaptionCancellation(*prepared));
    // A stopped preparation must not spoil the object. Preparing again also ensures that the next
    // error comes from the stop during translation and not from a missing preparation.
    ASSERT_EQ(translator.prepare({}), std::nullopt);
    auto translated = translator.translate({"Hello."}, stop.get_token());
    ASSERT_TRUE(std::holds_alternative<platform::Error>(translated));
    EXPECT_TRUE(isCaptionCancellation(std::get<platform::Error>(translated)));
}

// A whole speech job on the spoken film with this system's services.
class CaptionSpeechJobTest : public ::testing::Test {
protected:
    // A hang guard, not a speed limit: the job runs at utility priority, and on
    // a busy machine it got 9 s of processor time in 78 s and took over 120 s.
    static constexpr auto kJobGuard = 480s;

    platform::RunLoop loop;
    brimlo::testing::ScratchDir dir;
    std::vector<CaptionRenderEvent> events;
    // The outer optional is empty until the job ends, and the inner one is empty when it ended
    // without an error. Waiting looks at the outer level, and the result at the inner one.
    std::optional<std::optional<platform::Error>> finished;

    std::shared_ptr<CaptionEngine> make(std::optional<CaptionLanguage> target, const char* locale = "en_US") {
        // The job writes its files beside the film, so it works on a copy in the scratch
        // directory. Copying throws if film.mkv is already there, so a second call in one test
        // must remove it first.
        fs::copy_file(brimlo::testing::fixturePath("speech/speech.mkv"), dir.path() / "film.mkv");
        CaptionEngine::Configuration c;
        c.mediaURL = platform::Url::fileURL((dir.path() / "film.mkv").string());
        c.audioStreamIndex = 1;
        c.sourceLocale = CaptionLocale(locale);
        c.targetLanguage = std::move(target);
        c.durationSeconds = 12;
        auto engine = CaptionEngine::make(c, CaptionSpeechServices::platformServices(), caption_test::fastTiming());
        engine->onEvents = [this](const std::vector<CaptionRenderEvent>& batch) {
            events.insert(events.end(), batch.begin(), batch.end());
        };
        // Both callbacks are set before the caller starts the engine, so no batch or end is
        // missed. They point to the fixture, which outlives the engine held by the test body.
        engine->onFinished = [this](const std::optional<platform::Error>& error) { finished = error; };
        return engine;
    }
};

TEST_F(CaptionSpeechJobTest, TheFilmsSpeechBecomesTranslatedCaptionFiles) {
    auto engine = make(CaptionLanguage("es"));
    engine->start();
    // The loop has to run for the callbacks to arrive; the wait ends with the first end report or,
    // as a failure, at the guard.
    ASSERT_TRUE(loop.runUntil([&] { return finished.has_value(); }, kJobGuard));
    ASSERT_EQ(*finished, std::nullopt) << (*finished)->localizedDescription;
    ASSERT_FALSE(events.empty());
    std::string source;
    for (const auto& e : events) {
        EXPECT_GE(e.start, 0.5);  // the speech starts at 1 s
        EXPECT_LE(e.end, 12.0);
        EXPECT_TRUE(e.translation.has_value());
        source += e.source + " ";
    }
    // The sources of all events are joined and compared as one text, so the rate does not depend
    // on where the captions were cut.
    EXPECT_LE(wordErrorRate(spokenWords(), wordsOf(source)), 0.3) << source;
    ASSERT_TRUE(fs::exists(engine->sidecarURL().path()));
    ASSERT_TRUE(engine->transcriptURL());
    ASSERT_TRUE(fs::exists(engine->transcriptURL()->path()));
    // The target language comes before the source in the name, in the form that the sidecar name
    // parser reads back as film.mkv with the tags es and en.
    EXPECT_EQ(engine->sidecarURL().path(), (dir.path() / "film.mkv.ai.es.en.srt").string());
}

TEST_F(CaptionSpeechJobTest, ACancelledRunLeavesNoFile) {
    auto engine = make(std::nullopt);
    engine->start();
    // Cancel while the recogniser loads or works.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(engine->cancel());
    ASSERT_TRUE(loop.runUntil([&] { return finished.has_value(); }, kJobGuard));
    ASSERT_TRUE(finished->has_value());
    EXPECT_TRUE(isCaptionCancellation(**finished));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename().string());
    // Comparing the whole directory also finds temporary files, which a check for the final name
    // alone would miss.
    EXPECT_EQ(left, std::vector<std::string>{"film.mkv"});
    // This job uses the system inventory and not a counting one, so an entry left here would stay
    // for later tests too.
    EXPECT_TRUE(platform::speech::AssetInventory::reservedLocales().empty()) << "the lease went back";
}

TEST_F(CaptionSpeechJobTest, OtherSpokenLanguagesAndAbsentPairsFailWithoutAFile) {
    struct Case {
        const char* locale;
        std::optional<CaptionLanguage> target;
        const char* domain;
        std::int64_t code;
    };
    const Case cases[] = {
        {"de_DE", std::nullopt, OnDeviceCaptionTranscriber::kErrorDomain,
         static_cast<std::int64_t>(TranscriberError::unsupportedLocale)},
        {"en_US", CaptionLanguage("ja"), CaptionTranslator::kErrorDomain,
         static_cast<std::int64_t>(CaptionTranslator::TranslatorError::unsupported)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        // Without this reset the wait in the second round would end at once on the result of the
        // first.
        finished.reset();
        fs::remove(dir.path() / "film.mkv");
        auto engine = make(c.target, c.locale);
        engine->start();
        ASSERT_TRUE(loop.runUntil([&] { return finished.has_value(); }, kJobGuard));
        ASSERT_TRUE(finished->has_value());
        // The domain tells which stage failed: the transcriber for a German film, the translator
        // for an English one with a Japanese target.
        EXPECT_EQ((*finished)->domain, c.domain);
        EXPECT_EQ((*finished)->code, c.code);
        EXPECT_FALSE(fs::exists(engine->sidecarURL().path()));
        EXPECT_TRUE(platform::speech::AssetInventory::reservedLocales().empty()) << "no lease is left behind";
    }
}

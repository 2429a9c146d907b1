// Spoken-language detection: the candidate rule, the score, the detection over
// scripted transcribers (winner, failures, stops, progress), and one real
// detection of the spoken fixture.
#include "captions/CaptionEngine.hpp"
#include "captions/CaptionModel.hpp"
#include "captions/CaptionSpeechServices.hpp"

#include "BrimloPlayerZovudArod/QXCaptionAudioReader.hpp"
#include "brimlo/testing/Fixtures.hpp"
#include "platform/DispatchQueue.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <map>
#include <mutex>

namespace {

using namespace std::chrono_literals;
using Detection = CaptionTranscriber::Detection;
using DetectionResult = std::variant<std::optional<Detection>, platform::Error>;

// Tests how a caption locale is chosen from speech. The locales are reduced to one candidate per
// language, a transcriber for each is made, prepared, run and finished in turn, and the best word
// score wins. DetectionRig supplies the factory, the stop source and the logs of events and
// progress; its scripted transcribers look up their behaviour in the rig's map by locale
// identifier. Candidate choice can depend on the region in LC_ALL, so tests that rely on it set
// the variable before they detect. The last test passes no factory and uses real audio.
std::vector<CaptionLocale> locales(std::initializer_list<const char*> ids) {
    std::vector<CaptionLocale> out;
    for (const char* id : ids) out.emplace_back(id);
    return out;
}

std::vector<std::string> identifiers(const std::vector<CaptionLocale>& list) {
    std::vector<std::string> out;
    for (const auto& locale : list) out.push_back(locale.identifier());
    return out;
}

// Each language yields one candidate: the locale in the user's region, else the table's default,
// else the smallest identifier. With region US, en_GB and en_US give en_US, while fr_CA and fr_FR
// have no US entry and fall back to fr_FR.
TEST(CaptionSpokenLanguageDetection, CandidatesOnePerLanguageByTheRegionRule) {
    struct Case {
        std::vector<CaptionLocale> input;
        std::optional<std::string> region;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {locales({"en_GB", "en_US", "fr_CA", "fr_FR"}), "US", {"en_US", "fr_FR"}},  // region, then default table
        {locales({"pt_PT", "pt_BR"}), "PT", {"pt_PT"}},
        {locales({"pt_PT", "pt_BR"}), "DE", {"pt_BR"}},
        {locales({"de_CH", "de_AT"}), "FR", {"de_AT"}},  // smallest identifier
        {locales({"fr_CA", "ja_JP", "fr_FR", "ja"}), "CA", {"fr_CA", "ja_JP"}},  // keys in first-appearance order
        // A locale without region matches only a user locale without region.
        {locales({"ja_JP", "ja"}), std::nullopt, {"ja"}},
        {locales({"ja", "ja_JP"}), "US", {"ja_JP"}},
        {locales({"ko", "ko_KP"}), "US", {"ko"}},
        // Without a language code the whole identifier is the key.
        {locales({"", "x", "x"}), std::nullopt, {"", "x"}},
        {{}, "US", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(identifiers(CaptionTranscriber::detectionCandidates(c.input, c.region)), c.expected)
            << testing::PrintToString(identifiers(c.input)) << " in " << c.region.value_or("(no region)");
}

TEST(CaptionSpokenLanguageDetection, CurrentRegionComesFromThePosixLocale) {
    // setenv may replace the storage getenv points to, so the value is copied at once; afterwards
    // the pointer serves only to tell an unset variable from an empty one.
    const char* saved = std::getenv("LC_ALL");
    const std::string keep = saved ? saved : "";
    struct Case {
        const char* value;
        std::optional<std::string> region;
    };
    for (const Case& c : {Case{"pt_BR.UTF-8", "BR"}, Case{"zh_TW.UTF-8", "TW"}, Case{"de", std::nullopt},
                          Case{"C.UTF-8", std::nullopt}}) {
        ::setenv("LC_ALL", c.value, 1);
        // The variable changes between calls in one process, so currentRegion has to read the
        // environment anew and not keep its first answer.
        EXPECT_EQ(CaptionTranscriber::currentRegion(), c.region) << c.value;
    }
    if (saved) ::setenv("LC_ALL", keep.c_str(), 1);
    else ::unsetenv("LC_ALL");
}

// Confidence comes before the text here but after it in CaptionWord, which lets the tests leave
// the text out. The default text must not be blank, since blank words do not count towards the
// score.
CaptionWord word(double start, double end, double confidence, std::string text = "word") {
    return CaptionWord{start, end, std::move(text), confidence, 0};
}

TEST(CaptionSpokenLanguageDetection, ScoreIsDurationWeightedOverAtLeastThreeSeconds) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<CaptionWord> threeSeconds = {word(0, 1, 0.9), word(1, 2, 0.9), word(2, 3, 0.6)};
    const auto with = [&](std::vector<CaptionWord> extra) {
        auto all = threeSeconds;
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    };
    struct Case {
        const char* name;
        std::vector<CaptionWord> words;
        double expected;
    };
    const std::vector<Case> cases = {
        {"two seconds in all", {word(0, 1, 0.9), word(1, 2, 0.5)}, 0},
        {"three words of 1 s", threeSeconds, 0.8},
        {"weighted by duration", {word(0, 2, 1.0), word(2, 3, 0.4)}, 0.8},
        {"no confidence adds nothing", with({word(3, 5, -1)}), 0.8},
        {"blank text adds nothing", with({word(3, 5, 0.1, " \n\t")}), 0.8},
        {"blank and unconfident words do not make up 3 s",
         {word(0, 2, 0.9), word(2, 4, -1), word(4, 6, 0.9, "  ")}, 0},
        {"bad times add nothing", with({word(-1, 0.5, 0.1), word(4, 4, 0.1), word(5, 4, 0.1), word(nan, 6, 0.1),
                                        word(6, inf, 0.1), word(7, 8, 1.5)}), 0.8},
        {"all confidences 0", {word(0, 3, 0)}, 0},
        {"nothing", {}, 0},
    };
    for (const auto& c : cases) {
        // Spread over two segments: every word of every segment counts.
        CaptionTranscriber::Segment first{0, 1, {}}, second{1, 2, {}};
        // The segments' own times, 0 to 1 and 1 to 2, do not match the words, so the expected
        // scores can come from the word times alone.
        for (std::size_t i = 0; i < c.words.size(); ++i) (i % 2 ? second : first).words.push_back(c.words[i]);
        EXPECT_NEAR(CaptionTranscriber::detectionScore({first, second}), c.expected, 1e-9) << c.name;
    }
}

// What a scripted transcriber of one locale does.
struct CandidateScript {
    // The tests fill this struct by position, and the two failures have the same type, so swapping
    // them would still compile but change which step fails. An empty script succeeds with no
    // words.
    std::vector<double> installation;           // reported by prepare
    std::optional<platform::Error> prepareFailure;
    std::optional<platform::Error> transcribeFailure;
    std::vector<CaptionWord> words;
    bool stopsTheJob = false;                    // the job is stopped during transcribe
};

// The factory and its transcribers refer back to the rig, so it has to outlive them. The tests
// read the logs after detect has returned.
class DetectionRig {
public:
    std::map<std::string, CandidateScript> scripts;
    std::mutex mutex;
    std::vector<std::string> events;  // "make x", "finish x", progress values as "p=..."
    std::vector<double> progress;
    std::stop_source stop;

    CaptionTranscriber::Factory factory() {
        return [this](const CaptionLocale& locale) -> std::unique_ptr<CaptionTranscriber> {
            record("make " + locale.identifier());
            return std::make_unique<Scripted>(*this, locale.identifier());
        };
    }
    DetectionResult detect(std::vector<CaptionLocale> input, std::vector<std::int16_t> sample = {}) {
        return CaptionTranscriber::detectLanguage(
            sample, input,
            [this](double f) {
                std::lock_guard guard(mutex);
                progress.push_back(f);
            },
            0, stop.get_token(), factory());
    }
    void record(std::string event) {
        std::lock_guard guard(mutex);
        events.push_back(std::move(event));
    }

private:
    class Scripted : public CaptionTranscriber {
    public:
        // script_ is looked up with the member id_, since the parameter id has been moved from by
        // then. This works because id_ is declared before script_; members are initialised in
        // declaration order, whatever this list says.
        Scripted(DetectionRig& rig, std::string id) : rig_(rig), id_(std::move(id)), script_(rig.scripts[id_]) {}
        // Installation values are reported even when the preparation then fails, and they are
        // passed on raw, so limiting them is left to the detection.
        std::optional<platform::Error> prepare(const Progress& progress, std::stop_token) override {
            for (double f : script_.installation) progress(f);
            return script_.prepareFailure;
        }
        std::variant<std::vector<Segment>, platform::Error> transcribe(const std::vector<std::int16_t>&, std::int64_t,
                                                                      double, std::stop_token stop) override {
            // Comes before the other checks: the returned error is the scripted failure if there
            // is one, else a cancellation, so a test can have a stopped job end with an unrelated
            // error.
            if (script_.stopsTheJob) {
                rig_.stop.request_stop();  // the person stops the job while this candidate runs
                return script_.transcribeFailure.value_or(captionCancellationError());
            }
            if (stop.stop_requested()) return captionCancellationError();
            if (script_.transcribeFailure) return *script_.transcribeFailure;
            return std::vector<Segment>{Segment{0, 10, script_.words}};
        }
        void finish() override { rig_.record("finish " + id_); }

    private:
        DetectionRig& rig_;
        const std::string id_;
        const CandidateScript script_;
    };
};

// Three words of 1 s just reach the 3 s minimum, and with equal confidences the weighted mean is
// that confidence, so the argument is the score to expect.
std::vector<CaptionWord> wordsScoring(double confidence) {
    return {word(0, 1, confidence), word(1, 2, confidence), word(2, 3, confidence)};
}

const platform::Error kAssetError{"test.speech", 2, "no model", {}};

// A later candidate has to score strictly higher to win: 0.7 replaces 0.4, but fr_FR at 0.6 does
// not replace en_US at 0.6. A best score of 0 gives no detection, as with the lone 2 s word.
TEST(CaptionSpokenLanguageDetection, BestScoreWinsAndTheEarlierCandidateKeepsATie) {
    const char* saved = std::getenv("LC_ALL");
    const std::string keep = saved ? saved : "";
    ::setenv("LC_ALL", "en_US.UTF-8", 1);  // the candidates follow the user's region
    struct Case {
        const char* name;
        std::map<std::string, CandidateScript> scripts;
        std::optional<std::pair<std::string, double>> expected;
    };
    const std::vector<Case> cases = {
        {"highest score", {{"en_US", {{}, {}, {}, wordsScoring(0.4)}}, {"fr_FR", {{}, {}, {}, wordsScoring(0.7)}},
                           {"de_DE", {{}, {}, {}, wordsScoring(0.5)}}},
         std::pair<std::string, double>{"fr_FR", 0.7}},
        {"tie: earlier stays", {{"en_US", {{}, {}, {}, wordsScoring(0.6)}}, {"fr_FR", {{}, {}, {}, wordsScoring(0.6)}},
                                {"de_DE", {{}, {}, {}, {}}}},
         std::pair<std::string, double>{"en_US", 0.6}},
        {"failures skipped", {{"en_US", {{}, kAssetError, {}, {}}}, {"fr_FR", {{}, {}, kAssetError, {}}},
                              {"de_DE", {{}, {}, {}, wordsScoring(0.3)}}},
         std::pair<std::string, double>{"de_DE", 0.3}},
        {"all fail", {{"en_US", {{}, kAssetError, {}, {}}}, {"fr_FR", {{}, kAssetError, {}, {}}},
                      {"de_DE", {{}, {}, kAssetError, {}}}},
         std::nullopt},
        {"too little speech everywhere", {{"en_US", {{}, {}, {}, {word(0, 2, 0.9)}}}, {"fr_FR", {}}, {"de_DE", {}}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        DetectionRig rig;
        rig.scripts = c.scripts;
        // Four locales go in but three transcribers are expected, as LC_ALL says US and en_US
        // therefore stands for English in place of en_GB.
        const auto result = rig.detect(locales({"en_GB", "en_US", "fr_FR", "de_DE"}));
        ASSERT_TRUE(std::holds_alternative<std::optional<Detection>>(result)) << c.name;
        const auto& detection = std::get<std::optional<Detection>>(result);
        if (!c.expected) {
            EXPECT_FALSE(detection) << c.name;
        } else {
            ASSERT_TRUE(detection) << c.name;
            EXPECT_EQ(detection->locale.identifier(), c.expected->first) << c.name;
            EXPECT_NEAR(detection->confidence, c.expected->second, 1e-9) << c.name;
        }
        // One transcriber per language, each finished before the next is made, whatever happened.
        EXPECT_EQ(rig.events, (std::vector<std::string>{"make en_US", "finish en_US", "make fr_FR", "finish fr_FR",
                                                         "make de_DE", "finish de_DE"}))
            << c.name;
        ASSERT_FALSE(rig.progress.empty()) << c.name;
        // A candidate that fails still completes its part of the progress, so the last value is 1
        // even when the last transcriber failed.
        EXPECT_DOUBLE_EQ(rig.progress.back(), 1.0) << c.name;
    }
    if (saved) ::setenv("LC_ALL", keep.c_str(), 1);
    else ::unsetenv("LC_ALL");
}

// With n candidates, the installation fraction f of candidate i, counted from 0, is reported as (i
// + f / 2) / n, and the end of that candidate as (i + 1) / n. For fr_FR, i = 1 and f = 0.4 give
// 1.2 / 3 = 0.4.
TEST(CaptionSpokenLanguageDetection, ProgressRunsInEqualPartsWithTheInstallationInTheFirstHalf) {
    DetectionRig rig;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    rig.scripts["en_US"] = {{}, {}, {}, wordsScoring(0.5)};
    rig.scripts["fr_FR"] = {{0.4, nan, 1.0}, {}, {}, wordsScoring(0.5)};  // a value that is not finite is dropped
    rig.scripts["de_DE"] = {{-0.5, 2.0}, {}, {}, {}};                    // clamped to the part's start and middle
    rig.detect(locales({"en_US", "fr_FR", "de_DE"}));
    // 2/3 appears twice: first as the end of fr_FR, then as the start of de_DE, where -0.5 is
    // clamped to 0. The 2.0 is clamped to 1 and gives 2.5 / 3.
    const std::vector<double> expected = {1.0 / 3, 0.4, 0.5, 2.0 / 3, 2.0 / 3, 2.5 / 3, 1.0};
    ASSERT_EQ(rig.progress.size(), expected.size()) << testing::PrintToString(rig.progress);
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(rig.progress[i], expected[i], 1e-12) << i;

    DetectionRig empty;
    const auto none = empty.detect({});
    ASSERT_TRUE(std::holds_alternative<std::optional<Detection>>(none));
    EXPECT_FALSE(std::get<std::optional<Detection>>(none));
    EXPECT_TRUE(empty.progress.empty());
    EXPECT_TRUE(empty.events.empty());
}

TEST(CaptionSpokenLanguageDetection, AStopEndsTheDetectionAfterFinishingTheCurrentTranscriber) {
    DetectionRig rig;
    rig.scripts["en_US"] = {{}, {}, {}, wordsScoring(0.9)};
    rig.scripts["fr_FR"].stopsTheJob = true;
    // en_US has already scored 0.9 when the stop comes, yet the result is a cancellation and not
    // that partial winner.
    const auto result = rig.detect(locales({"en_US", "fr_FR", "de_DE"}));
    ASSERT_TRUE(std::holds_alternative<platform::Error>(result));
    EXPECT_TRUE(isCaptionCancellation(std::get<platform::Error>(result)));
    EXPECT_EQ(rig.events, (std::vector<std::string>{"make en_US", "finish en_US", "make fr_FR", "finish fr_FR"}));
    EXPECT_EQ(rig.progress, (std::vector<double>{1.0 / 3})) << "no progress after the stop";

    // A failure that is not a cancellation ends the detection too once the job was stopped.
    DetectionRig failing;
    // Here transcribe returns kAssetError after requesting the stop. The caller still has to get a
    // cancellation; treating the error as an ordinary failure would skip the candidate and go on
    // to fr_FR.
    failing.scripts["en_US"] = {{}, {}, kAssetError, {}, true};
    const auto stopped = failing.detect(locales({"en_US", "fr_FR"}));
    ASSERT_TRUE(std::holds_alternative<platform::Error>(stopped));
    EXPECT_TRUE(isCaptionCancellation(std::get<platform::Error>(stopped)));
    EXPECT_EQ(failing.events, (std::vector<std::string>{"make en_US", "finish en_US"}));

    DetectionRig early;
    early.stop.request_stop();
    const auto before = early.detect(locales({"en_US"}));
    ASSERT_TRUE(std::holds_alternative<platform::Error>(before));
    EXPECT_TRUE(isCaptionCancellation(std::get<platform::Error>(before)));
    EXPECT_TRUE(early.events.empty());
}

TEST(CaptionSpokenLanguageDetection, TheSpokenFixtureIsDetectedAsUSEnglish) {
    brimlo::testing::ScratchDir dir;
    auto reader = std::make_shared<QXCaptionAudioReader>(dir.copyOf("speech/speech.mkv").string(), 1);
    auto queue = platform::makeSerialQueue("dev.brimloplayer.captions.probe", platform::Qos::utility);
    std::promise<std::optional<std::vector<std::int16_t>>> read;
    CaptionEngine::readSpeechSample(queue, reader, 0,
                                    [&](std::optional<std::vector<std::int16_t>> samples) { read.set_value(samples); });
    auto future = read.get_future();
    ASSERT_EQ(future.wait_for(120s), std::future_status::ready);
    const auto sample = future.get();
    ASSERT_TRUE(sample);
    // Each sample takes 2 bytes, so 96000 bytes are 48000 samples, which over 3 s means 16000
    // samples per second.
    ASSERT_GE(sample->size() * 2, 96000u) << "the detection needs at least 3 s";

    // The recogniser here knows US English only: French is tried, fails and is skipped.
    std::vector<double> progress;
    const auto result = CaptionTranscriber::detectLanguage(*sample, locales({"fr_FR", "en_US"}),
                                                           [&](double f) { progress.push_back(f); }, 0, {});
    ASSERT_TRUE(std::holds_alternative<std::optional<Detection>>(result));
    const auto& detection = std::get<std::optional<Detection>>(result);
    ASSERT_TRUE(detection);
    EXPECT_EQ(detection->locale.identifier(), "en_US");
    EXPECT_GT(detection->confidence, 0.0);
    EXPECT_LE(detection->confidence, 1.0);
    // Two candidates give halves. The failed fr_FR still accounts for the first 0.5, and no
    // installation values are reported in between.
    EXPECT_EQ(progress, (std::vector<double>{0.5, 1.0}));
}

}  // namespace

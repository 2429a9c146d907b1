/*
 * Runs caption jobs end to end on a run loop, with scripted fakes for translation and
 * transcription but real files in a scratch folder. A job test builds a configuration, passes it
 * to make, which ties the engine's callbacks to the fixture's records, then starts the engine and
 * turns the loop until the finish callback arrives. The scripts are shared with the fakes the
 * engine creates, so a test sets faults on them before the start and reads their counts
 * afterwards. A test that runs several jobs must reset the finish record before each one, or the
 * wait for the end returns at once.
 */
#include "captions/CaptionEngine.hpp"
#include "captions/CaptionSRT.hpp"
#include "captions/CaptionSubtitleFiles.hpp"
#include "CaptionTestFakes.hpp"

#include "BrimloPlayerZovudArod/QXCaptionAudioReader.hpp"
#include "brimlo/testing/Fixtures.hpp"
#include "platform/RunLoop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

using namespace caption_test;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Phase = CaptionEngine::Phase;
using Kind = CaptionEngine::Phase::Kind;
using platform::Url;

// Reads in binary so that the comparison with the expected captions is byte for byte. A file that
// cannot be opened gives an empty string, which then fails that comparison.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Holds the loop, the scripts and the records of one test. The engine's callbacks write into these
// members through the fixture pointer, so an engine must not report after the fixture is gone.
class CaptionEngineTest : public ::testing::Test {
protected:
    platform::RunLoop loop;
    brimlo::testing::ScratchDir dir;
    // Replacing a script affects only engines made afterwards, because services copies the pointer
    // into its factories.
    std::shared_ptr<TranslatorScript> translator = std::make_shared<TranslatorScript>();
    std::shared_ptr<TranscriberScript> transcriber = std::make_shared<TranscriberScript>();
    std::vector<std::pair<double, Phase>> progress;
    std::vector<CaptionRenderEvent> events;
    std::vector<bool> waits;
    // The outer optional is empty until the job ends; the inner one is empty on success and holds
    // the error otherwise. A successful end is thus a set outer value around nullopt, which is why
    // tests dereference once before they look for an error.
    std::optional<std::optional<platform::Error>> finished;
    int finishedCount = 0;

    // The factories capture copies of the shared pointers and not the fixture, so each engine
    // stays on the scripts that were current when it was made. Translator creations are counted,
    // which lets a test prove that a job stopped before it needed one.
    CaptionSpeechServices services() {
        CaptionSpeechServices s;
        auto tr = translator;
        auto ts = transcriber;
        s.makeTranslator = [tr](const CaptionLanguage&, const CaptionLanguage&) {
            ++tr->made;
            return std::make_unique<FakeTranslator>(tr);
        };
        s.makeTranscriber = [ts](const CaptionLocale&) { return std::make_unique<FakeTranscriber>(ts); };
        return s;
    }

    // Builds an engine with the fake services and hooks up all four records. It does not start it,
    // so a test can still replace a callback or set yieldProbe before calling start.
    std::shared_ptr<CaptionEngine> make(CaptionEngine::Configuration configuration,
                                        CaptionEngine::Timing timing = fastTiming()) {
        auto engine = CaptionEngine::make(std::move(configuration), services(), timing);
        engine->onProgress = [this](double fraction, const Phase& phase) { progress.emplace_back(fraction, phase); };
        engine->onEvents = [this](const std::vector<CaptionRenderEvent>& batch) {
            // Batches are joined in order of arrival, so a test compares the whole job's captions
            // and not how they were split.
            events.insert(events.end(), batch.begin(), batch.end());
        };
        engine->onPlaybackWaitChanged = [this](bool waiting) { waits.push_back(waiting); };
        engine->onFinished = [this](const std::optional<platform::Error>& error) {
            finished = error;
            ++finishedCount;
        };
        return engine;
    }

    // Gives false when the timeout passes first. The condition looks only at the finish record, so
    // one left over from an earlier job ends the wait immediately.
    bool runToEnd(std::chrono::microseconds timeout = 20s) {
        return loop.runUntil([&] { return finished.has_value(); }, timeout);
    }

    // A text job whose cues are given directly. The film is never created on disk; its URL is
    // needed because the caption file's name and folder come from it.
    CaptionEngine::Configuration cuesJob(std::vector<CaptionSRT::ParsedCue> cues) {
        CaptionEngine::Configuration c;
        c.mediaURL = Url::fileURL((dir.path() / "film.mkv").string());
        c.sourceLocale = CaptionLocale("en_US");
        c.targetLanguage = CaptionLanguage("fr");
        c.durationSeconds = 60;
        c.existingCues = std::move(cues);
        return c;
    }

    // A speech job on a scratch copy of a media fixture, so the caption files land beside the
    // copy. It has no target language, which makes it a plain transcription unless the test sets
    // one.
    CaptionEngine::Configuration audioJob(const char* fixture = "pcm.wav") {
        CaptionEngine::Configuration c;
        c.mediaURL = Url::fileURL(dir.copyOf(fixture).string());
        c.audioStreamIndex = 0;
        c.sourceLocale = CaptionLocale("en_US");
        c.durationSeconds = 2.0;
        return c;
    }

    std::vector<Kind> phases() const {
        std::vector<Kind> out;
        for (const auto& [fraction, phase] : progress) out.push_back(phase.kind);
        return out;
    }
    // Looks through the whole list and not just the last report, so a failure followed by
    // something else is still found.
    bool anyFailedReport() const {
        for (const auto& [fraction, phase] : progress)
            if (phase.kind == Kind::failed) return true;
        return false;
    }
};

TEST(CaptionEnginePhase, EqualityComparesTheCasePayload) {
    EXPECT_EQ(Phase::transcribing(30, std::nullopt), Phase::transcribing(30, std::nullopt));
    // An absent value and a present one must differ as well as two different numbers, although the
    // kind and the first value are the same.
    EXPECT_NE(Phase::transcribing(30, std::nullopt), Phase::transcribing(30, 5.0));
    EXPECT_NE(Phase::transcribing(30, 4.0), Phase::transcribing(30, 5.0));
    EXPECT_EQ(Phase::downloadingModel(0.5), Phase::downloadingModel(0.5));
    EXPECT_NE(Phase::downloadingModel(0.5), Phase::of(Kind::preparing));
    EXPECT_EQ(Phase::failed("x"), Phase::failed("x"));
    EXPECT_NE(Phase::failed("x"), Phase::failed("y"));
    EXPECT_EQ(Phase::of(Kind::saving), Phase::of(Kind::saving));
}

TEST_F(CaptionEngineTest, OutputNamesFollowTheJobKind) {
    auto c = audioJob();
    // The script part of a tag survives and the region does not: "zh-Hans-CN" becomes "zh-Hans",
    // and the source "en_US" becomes "en".
    c.targetLanguage = CaptionLanguage("zh-Hans-CN");
    const std::string media = c.mediaURL.path();
    auto translatedSpeech = CaptionEngine::make(c, services());
    EXPECT_EQ(translatedSpeech->sourceTag(), "en");
    EXPECT_EQ(translatedSpeech->targetTag(), std::optional<std::string>("zh-Hans"));
    // The target comes before the source in the name of a translated file. The transcript carries
    // the source tag alone, so the two files never share a name here.
    EXPECT_EQ(translatedSpeech->sidecarURL().path(), media + ".ai.zh-Hans.en.srt");
    ASSERT_TRUE(translatedSpeech->transcriptURL());
    EXPECT_EQ(translatedSpeech->transcriptURL()->path(), media + ".ai.en.srt");
    EXPECT_EQ(translatedSpeech->kind(), CaptionEngine::JobKind::audio);

    // Without a target the transcript is itself the result. It takes the plain ".ai.en.srt" name
    // as the sidecar, and there is no second file to name.
    c.targetLanguage.reset();
    auto plainSpeech = CaptionEngine::make(c, services());
    EXPECT_EQ(plainSpeech->sidecarURL().path(), media + ".ai.en.srt");
    EXPECT_FALSE(plainSpeech->transcriptURL());

    c.targetLanguage = CaptionLanguage("fr");
    // The audio stream index is still set from audioJob, so this also shows that an embedded
    // subtitle stream takes precedence over audio.
    c.embeddedSubtitleStream = 2;
    auto embedded = CaptionEngine::make(c, services());
    EXPECT_EQ(embedded->kind(), CaptionEngine::JobKind::embeddedTrack);
    EXPECT_FALSE(embedded->transcriptURL());
    // Given cues win over both the embedded stream and the audio, and an empty list still counts
    // as given.
    c.existingCues = std::vector<CaptionSRT::ParsedCue>{};
    auto existing = CaptionEngine::make(c, services());
    EXPECT_EQ(existing->kind(), CaptionEngine::JobKind::existingCues);
    EXPECT_FALSE(existing->transcriptURL());

    // The segmentation policy follows the language of the source: Japanese selects the cjk policy
    // although the target is French.
    c.sourceLocale = CaptionLocale("ja_JP");
    EXPECT_EQ(CaptionEngine::make(c, services())->policy(), CaptionSegmentationPolicy::forScript(CaptionScript::cjk));
    // Nothing touched the disk.
    EXPECT_FALSE(fs::exists(media + ".ai.en.srt"));
}

TEST_F(CaptionEngineTest, ExistingCuesAreTranslatedDeliveredAndSaved) {
    // The cues are passed out of order on purpose, the latest one first, to show that the job
    // sorts them by start time.
    auto engine = make(cuesJob({{3, 4, "Second one."}, {1, 2, "First one."}, {1, 1.5, "Same start"}}));
    engine->start();
    ASSERT_TRUE(runToEnd());
    EXPECT_EQ(*finished, std::nullopt);
    // Translating appears twice because it is reported once before the first batch and again after
    // each one; three cues fit in a single batch.
    EXPECT_EQ(phases(), (std::vector<Kind>{Kind::preparing, Kind::translating, Kind::translating, Kind::saving,
                                           Kind::finished}));
    EXPECT_EQ(progress.back().first, 1.0);
    // "First one." and "Same start" start together and keep their order.
    const std::vector<CaptionRenderEvent> expected = {
        {1, 2, "First one.", std::string("FR:First one.")},
        {1, 1.5, "Same start", std::string("FR:Same start")},
        {3, 4, "Second one.", std::string("FR:Second one.")},
    };
    EXPECT_EQ(events, expected);
    EXPECT_EQ(engine->committedEvents(), expected);
    EXPECT_EQ(readText(engine->sidecarURL().path()), CaptionSRT::srtText(expected));
    EXPECT_TRUE(engine->sidecarURL().path().ends_with("film.mkv.ai.fr.en.srt"));
    EXPECT_EQ(finishedCount, 1);
}

TEST_F(CaptionEngineTest, ExistingCuesAreTranslatedInBatchesOfAHundredSentences) {
    std::vector<CaptionSRT::ParsedCue> cues;
    // Each line ends with a full stop and is followed by a one-second pause, so the 250 cues stay
    // 250 separate sentences and the batches can be counted exactly.
    for (int i = 0; i < 250; ++i) cues.push_back({i * 2.0, i * 2.0 + 1, "Line " + std::to_string(i) + "."});
    auto engine = make(cuesJob(cues));
    engine->start();
    ASSERT_TRUE(runToEnd());
    EXPECT_EQ(*finished, std::nullopt);
    EXPECT_EQ(translator->batchSizes, (std::vector<std::size_t>{100, 100, 50}));
    std::vector<double> translating;
    for (const auto& [fraction, phase] : progress)
        if (phase.kind == Kind::translating) translating.push_back(fraction);
    // One report comes before any work and one after each batch: 0, then 100/250 = 0.4, 200/250 =
    // 0.8 and 250/250 = 1.0.
    EXPECT_EQ(translating, (std::vector<double>{0, 0.4, 0.8, 1.0}));
    EXPECT_EQ(events.size(), 250u);
}

TEST_F(CaptionEngineTest, TranslationIsRetriedOnceAfterAFailure) {
    translator->failuresLeft = 1;
    auto engine = make(cuesJob({{1, 2, "Hello."}}));
    engine->start();
    ASSERT_TRUE(runToEnd());
    EXPECT_EQ(*finished, std::nullopt);
    // The failed attempt is recorded too, so one failure and its successful retry make two
    // entries.
    EXPECT_EQ(translator->batchSizes.size(), 2u);
}

TEST_F(CaptionEngineTest, TranslationFailuresEndTheJob) {
    // The calls column tells the three endings apart. Two failures use up the first attempt and
    // its only retry, so the translator's own error comes out after two calls. A result list that
    // is one short fails at once, with no retry, and so does a cancellation.
    const struct {
        const char* name;
        int failures;
        bool dropOne;
        bool cancelled;
        const char* domain;
        std::int64_t code;
        std::size_t calls;
    } cases[] = {
        {"two failures", 2, false, false, "test.translation", 7, 2},
        {"one result missing", 0, true, false, "dev.brimloplayer.captions", 1, 1},
        {"a cancellation is not retried", 0, false, true, kCaptionCancelledErrorDomain, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new script has to be in place before make, which captures it; the call counts then
        // start from zero for each case.
        translator = std::make_shared<TranslatorScript>();
        translator->failuresLeft = c.failures;
        translator->dropOne = c.dropOne;
        translator->cancelWithError = c.cancelled;
        progress.clear();
        finished.reset();
        auto engine = make(cuesJob({{1, 2, "Hello."}, {3, 4, "Bye."}}));
        engine->start();
        ASSERT_TRUE(runToEnd());
        ASSERT_TRUE(*finished);
        EXPECT_EQ((*finished)->domain, c.domain);
        EXPECT_EQ((*finished)->code, c.code);
        EXPECT_EQ(translator->batchSizes.size(), c.calls);
        // A cancellation still ends the job with an error, but it must not be shown to the owner
        // as a failure.
        EXPECT_EQ(anyFailedReport(), !c.cancelled);
        EXPECT_FALSE(fs::exists(engine->sidecarURL().path()));
    }
}

TEST_F(CaptionEngineTest, TextJobsFailWithoutATargetOrContent) {
    auto noTarget = cuesJob({{1, 2, "Hello."}});
    noTarget.targetLanguage.reset();
    auto engine = make(noTarget);
    engine->start();
    ASSERT_TRUE(runToEnd());
    ASSERT_TRUE(*finished);
    EXPECT_EQ((*finished)->domain, CaptionTranslator::kErrorDomain);
    EXPECT_EQ((*finished)->code, static_cast<std::int64_t>(CaptionTranslator::TranslatorError::unsupported));
    // The missing target is noticed before a translator is even created.
    EXPECT_EQ(translator->made, 0);
    EXPECT_FALSE(fs::exists(engine->sidecarURL().path()));

    finished.reset();
    progress.clear();
    // The only cue starts and ends at 5 s. A cue without length is dropped, which leaves the job
    // with nothing to translate.
    auto empty = make(cuesJob({{5, 5, "no time"}}));
    empty->start();
    ASSERT_TRUE(runToEnd());
    ASSERT_TRUE(*finished);
    const auto noContent = CaptionNoContentError::from(**finished);
    ASSERT_TRUE(noContent);
    // This flag separates a text job without usable cues from a speech job in which nobody spoke.
    EXPECT_FALSE(noContent->speech);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().second.kind, Kind::failed);
    EXPECT_FALSE(fs::exists(empty->sidecarURL().path()));
}

TEST_F(CaptionEngineTest, AnUnwritableCaptionFileFailsTheJobBeforeAnyWork) {
    auto c = cuesJob({{1, 2, "Hello."}});
    // A folder standing where the caption file should go blocks the write whatever rights the test
    // runs with; file permissions would not stop a privileged user.
    fs::create_directory(dir.path() / "film.mkv.ai.fr.en.srt");
    auto engine = make(c);
    engine->start();
    ASSERT_TRUE(runToEnd());
    ASSERT_TRUE(*finished);
    const auto save = CaptionSaveError::from(**finished);
    ASSERT_TRUE(save);
    EXPECT_EQ(save->url, engine->sidecarURL());
    EXPECT_EQ(save->underlying.domain, CaptionSRT::kOutputErrorDomain);
    EXPECT_EQ(translator->made, 0) << "no work before the destinations are checked";
    // The failed job must leave what it found at the destination untouched.
    EXPECT_TRUE(fs::is_directory(dir.path() / "film.mkv.ai.fr.en.srt"));
}

// A caption file is written only directly beside its media.
TEST_F(CaptionEngineTest, CaptionPathsLeavingTheMediaFolderAreRefused) {
    // With this folder present, "sub/../film.mkv" leads back into the scratch folder itself. It is
    // refused all the same, so the path is judged as it is written and not by where it ends up.
    fs::create_directory(dir.path() / "sub");
    auto dotted = cuesJob({{1, 2, "Hello."}});
    dotted.mediaURL = Url::fileURL((dir.path() / "sub" / ".." / "film.mkv").string());
    auto slashTag = cuesJob({{1, 2, "Hello."}});
    // The source tag becomes part of the file name, so separators inside it would turn the name
    // into a path that climbs out of the media's folder.
    slashTag.sourceLocale = CaptionLocale("en/../../x");
    for (const auto& c : {dotted, slashTag}) {
        finished.reset();
        auto engine = make(c);
        engine->start();
        ASSERT_TRUE(runToEnd());
        ASSERT_TRUE(*finished);
        const auto save = CaptionSaveError::from(**finished);
        ASSERT_TRUE(save) << (*finished)->domain;
        EXPECT_EQ(save->underlying.code, EINVAL);
        EXPECT_EQ(translator->made, 0);
    }
    // The walk counts every entry at any depth below the scratch folder, so a caption file written
    // anywhere inside it would raise the count above one.
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(dir.path()), fs::recursive_directory_iterator()), 1)
        << "only the folder made by the test";
}

TEST_F(CaptionEngineTest, BusyPlaybackIsAnnouncedAfterOneSecondAndWithdrawn) {
    // 0.4 s stays under the one-second limit, so nothing is announced. 1.3 s passes it: true is
    // reported while the job waits and false once it may go on.
    for (const auto& [busyFor, expected] : {std::pair{0.4, std::vector<bool>{}}, std::pair{1.3, std::vector<bool>{true, false}}}) {
        SCOPED_TRACE(busyFor);
        finished.reset();
        waits.clear();
        auto engine = make(cuesJob({{1, 2, "Hello."}}));
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(busyFor);
        // The probe answers whether the job may proceed, so false means playback is busy. It must
        // be set before start, since the job's first wait asks it.
        engine->yieldProbe = [until] { return std::chrono::steady_clock::now() >= until; };
        engine->start();
        ASSERT_TRUE(runToEnd());
        EXPECT_EQ(*finished, std::nullopt);
        EXPECT_EQ(waits, expected);
    }
}

TEST_F(CaptionEngineTest, ASecondStartRunsNoSecondJob) {
    auto engine = make(cuesJob({{1, 2, "Hello."}}));
    engine->start();
    engine->start();
    ASSERT_TRUE(runToEnd());
    // Turns the loop a little longer after the end, so that a late finish from a second job would
    // still be counted.
    loop.runFor(50ms);
    EXPECT_EQ(finishedCount, 1);
    EXPECT_EQ(translator->made, 1);
}

TEST_F(CaptionEngineTest, SpeechIsTranscribedTranslatedAndSavedWithItsTranscript) {
    auto c = audioJob();
    c.targetLanguage = CaptionLanguage("fr");
    auto engine = make(c);
    engine->start();
    ASSERT_TRUE(runToEnd());
    // The message after the check is evaluated only when the check fails. On success there is no
    // error to dereference.
    ASSERT_EQ(*finished, std::nullopt) << (*finished)->localizedDescription;
    // The two-second file fits in one window, hence one transcription. The transcriber must also
    // be finished exactly once, or it would not be given back.
    EXPECT_EQ(transcriber->transcriptions, 1);
    EXPECT_EQ(transcriber->finishes, 1);
    // Two seconds of audio and the 1.5 s of silence after it.
    EXPECT_EQ(transcriber->lastSampleCount, 32000u + 24000u);
    const std::vector<CaptionRenderEvent> expected = {{0.2, 1.0, "Hello world.", std::string("FR:Hello world.")}};
    EXPECT_EQ(events, expected);
    EXPECT_EQ(readText(engine->sidecarURL().path()), CaptionSRT::srtText(expected));
    ASSERT_TRUE(engine->transcriptURL());
    // The transcript has the same times and text as the sidecar but no translation, so both files
    // can be derived from the same events.
    EXPECT_EQ(readText(engine->transcriptURL()->path()),
              CaptionSRT::srtText({{0.2, 1.0, "Hello world.", std::nullopt}}));
    const auto kinds = phases();
    EXPECT_EQ(kinds.front(), Kind::preparing);
    // The phases in between are only looked up, so the number of reports each one makes does not
    // matter here.
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), Kind::downloadingModel), kinds.end());
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), Kind::transcribing), kinds.end());
    EXPECT_EQ(kinds.back(), Kind::finished);
}

TEST_F(CaptionEngineTest, SilenceEndsWithNoSpeech) {
    // The audio is still read and transcribed; the fake just returns no text. The job must end in
    // an error instead of saving an empty caption file.
    transcriber->speak = false;
    auto engine = make(audioJob());
    engine->start();
    ASSERT_TRUE(runToEnd());
    ASSERT_TRUE(*finished);
    const auto noContent = CaptionNoContentError::from(**finished);
    ASSERT_TRUE(noContent);
    EXPECT_TRUE(noContent->speech);
    // Ending with nothing found is an error path, and the transcriber has to be released on it as
    // well.
    EXPECT_EQ(transcriber->finishes, 1);
}

TEST_F(CaptionEngineTest, AnUnreadableMediaFileFailsWithTheReadersError) {
    auto c = audioJob();
    {
        // Overwrites the copied fixture. The inner scope closes the stream, so the text is on disk
        // before the engine opens the file.
        std::ofstream out(c.mediaURL.path(), std::ios::trunc | std::ios::binary);
        out << "not media";
    }
    auto engine = make(c);
    engine->start();
    ASSERT_TRUE(runToEnd());
    ASSERT_TRUE(*finished);
    // The reader's error reaches the owner under its own domain, not wrapped in one of the
    // engine's.
    EXPECT_EQ((*finished)->domain, "QXCaptionAudioReader");
    EXPECT_TRUE(anyFailedReport());
}

TEST_F(CaptionEngineTest, AnEmbeddedTextTrackIsTranslated) {
    auto c = audioJob("h264_srt_ass.mkv");
    // Choosing a subtitle stream turns the speech configuration into an embedded track job, so no
    // transcript file is expected at the end.
    c.embeddedSubtitleStream = 2;
    c.targetLanguage = CaptionLanguage("fr");
    auto engine = make(c);
    engine->start();
    ASSERT_TRUE(runToEnd());
    ASSERT_EQ(*finished, std::nullopt) << (*finished)->localizedDescription;
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].source, "First line");
    EXPECT_EQ(events[1].source, "Second line");
    // Neither line ends a sentence, so the two cues are translated together and the first one
    // carries the translation of both.
    EXPECT_EQ(events[0].translation, std::optional<std::string>("FR:First line Second line"));
    EXPECT_NEAR(events[0].start, 0.2, 0.05);  // on the file's own clock (origin 0)
    EXPECT_TRUE(fs::exists(engine->sidecarURL().path()));
    EXPECT_FALSE(engine->transcriptURL());
}

// A cue goes out with its sentence's translation, so it waits until no cue of
// a later window can join that sentence.
TEST(CaptionEngineTrackSentences, ASentenceClosesOnceNoLaterCueCanJoinIt) {
    // Cells are 30 s long in these cases: 4 finished cells reach 120 s, 8 reach 240 s, and 10 of
    // 10 is the whole file. With a gap of 0.6 s, a cue ending at 119.5 s stays open at 120 s,
    // because one starting before 120.1 s could still join it. In "a shorter pause" only 0.3 s
    // separates 119.2 from 119.5, so "Wait." stays open although the next cue has a different
    // sentence number.
    const struct Case {
        const char* name;
        std::vector<CaptionSRT::ParsedCue> cues;
        std::vector<std::optional<std::int64_t>> sentenceOf;
        std::int64_t doneCells;
        std::vector<bool> closed;
    } cases[] = {
        {"a cue ending at 119.5 s after the first window", {{100, 119.5, "Hi there"}}, {0}, 4, {false}},
        {"the same cue after the second window", {{100, 119.5, "Hi there"}}, {0}, 8, {true}},
        {"a sentence running across the window end",
         {{117, 118.2, "We walked"}, {118.4, 119.9, "down to the"}}, {0, 0}, 4, {false}},
        {"a pause of the sentence gap inside the window",
         {{117, 118, "Done."}, {118.7, 119.9, "Next"}}, {0, 1}, 4, {true, false}},
        {"a shorter pause", {{117, 119.2, "Wait."}, {119.5, 119.9, "What"}}, {0, 1}, 4, {false, false}},
        {"a cue without a sentence is passed over",
         {{117, 119.1, "One."}, {119.2, 119.3, ""}, {119.7, 119.9, "Two."}}, {0, std::nullopt, 1}, 4, {true, false}},
        {"the last cell", {{290, 299.5, "The end."}}, {0}, 10, {true}},
        {"nothing read yet", {{1, 2, "Hello."}}, {0}, 0, {false}},
    };
    for (const auto& c : cases) {
        // The second argument is the number of sentences, taken from the expected list, so that
        // list needs one entry per sentence and not per cue.
        EXPECT_EQ(closedTrackSentences(c.cues, c.closed.size(), c.sentenceOf, 0.6, c.doneCells, 10), c.closed) << c.name;
    }
}

// A cancel in any phase ends the job promptly with the cancellation error:
// no failure report, nothing queued before the cancel reaches the owner, no
// file written, the transcriber given back.
TEST_F(CaptionEngineTest, ACancelInEachPhaseEndsTheJobCleanly) {
    // One phase to cancel in. The configuration is a function so that the job is built only when
    // its turn comes, arm sets the scripts to block, and reached tells when the job is inside the
    // phase. The probe is optional and replaces yieldProbe.
    struct Phase_ {
        const char* name;
        std::function<CaptionEngine::Configuration()> configuration;
        std::function<void()> arm;
        std::function<bool()> reached;
        CaptionEngine::Timing timing = fastTiming();
        std::function<bool()> probe;
    };
    std::atomic<int> probes{0};
    auto longTiming = fastTiming();
    // The job would sit in its pause for a minute, far beyond the 5 s allowed after the cancel, so
    // ending in time shows that the cancel cuts the pause short.
    longTiming.warmUp = 60s;
    auto longAudio = [this] {
        auto c = audioJob();
        // The file holds only two seconds, but the engine plans by this figure: 200 s is seven
        // cells of 30 s, so a second window follows the first and there is a pause to cancel in.
        c.durationSeconds = 200;  // two windows of 4 cells
        return c;
    };
    // The probes steer where a job gets stuck. One that is always false holds it at the first
    // wait. One that is true only on its first call lets the job begin and then holds it at the
    // next check; a count above 3 shows that it is being asked repeatedly there.
    const std::vector<Phase_> cases = {
        {"before start", [this] { return cuesJob({{1, 2, "Hello."}}); }, [] {}, [] { return true; }, fastTiming(), {}},
        {"waiting for playback", [this] { return cuesJob({{1, 2, "Hello."}}); }, [] {},
         [&] { return probes > 5; }, fastTiming(), [&] { ++probes; return false; }},
        {"opening the media", [this] { return audioJob(); }, [] {}, [&] { return probes > 3; }, fastTiming(),
         [&] { return ++probes == 1; }},
        {"installing the speech model", [this] { return audioJob(); }, [this] { transcriber->blockPrepare = true; },
         [this] { return transcriber->inPrepare.load(); }, fastTiming(), {}},
        {"transcribing", [this] { return audioJob(); }, [this] { transcriber->blockTranscribe = true; },
         [this] { return transcriber->inTranscribe.load(); }, fastTiming(), {}},
        {"translating", [this] { return cuesJob({{1, 2, "Hello."}}); }, [this] { translator->blockTranslate = true; },
         [this] { return translator->inTranslate.load(); }, fastTiming(), {}},
        {"pausing between windows", longAudio, [] {}, [this] { return transcriber->transcriptions > 0; }, longTiming, {}},
        {"reading an embedded track", [this] {
             auto c = audioJob("h264_srt_ass.mkv");
             c.embeddedSubtitleStream = 2;
             c.targetLanguage = CaptionLanguage("fr");
             return c;
         },
         [] {}, [&] { return probes > 3; }, fastTiming(), [&] { return ++probes == 1; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New scripts come first, then arm, then make. The arm functions look up the fixture's
        // current script when they run, and make captures that same one, so another order would
        // block a script the engine does not use.
        transcriber = std::make_shared<TranscriberScript>();
        translator = std::make_shared<TranslatorScript>();
        // The probes that let the first call through compare against 1, so the count has to start
        // again from zero for each case.
        probes = 0;
        progress.clear();
        events.clear();
        finished.reset();
        finishedCount = 0;
        c.arm();
        auto engine = make(c.configuration(), c.timing);
        if (c.probe) engine->yieldProbe = c.probe;
        const bool beforeStart = std::string(c.name) == "before start";
        if (!beforeStart) {
            engine->start();
            ASSERT_TRUE(loop.runUntil(c.reached, 10s));
        }
        // The loop does not turn between this count and the cancel. A report that was already
        // queued but not yet delivered would therefore show up as a larger count at the end.
        const auto progressAtCancel = progress.size();
        const auto began = std::chrono::steady_clock::now();
        EXPECT_TRUE(engine->cancel());
        EXPECT_LT(std::chrono::steady_clock::now() - began, 200ms) << "cancel never waits";
        // A job cancelled before its start must still report its end once it is started, otherwise
        // its owner would wait forever.
        if (beforeStart) engine->start();
        ASSERT_TRUE(runToEnd(5s));
        ASSERT_TRUE(*finished);
        EXPECT_TRUE(isCaptionCancellation(**finished)) << (*finished)->domain << " " << (*finished)->localizedDescription;
        EXPECT_EQ(progress.size(), progressAtCancel) << "nothing reaches the owner after the cancel";
        EXPECT_FALSE(anyFailedReport());
        EXPECT_FALSE(fs::exists(engine->sidecarURL().path()));
        loop.runFor(20ms);
        EXPECT_EQ(finishedCount, 1);
        // In these two cases the cancel lands inside a call to the transcriber, which must still
        // be finished, and only once.
        if (std::string(c.name) == "installing the speech model" || std::string(c.name) == "transcribing") {
            EXPECT_EQ(transcriber->finishes, 1);
        }
    }
}

TEST_F(CaptionEngineTest, ACancelWhileSavingIsRefused) {
    auto engine = make(cuesJob({{1, 2, "Hello."}}));
    // Stays empty if the saving phase is never reported, so the later check cannot pass by
    // accident with a default false.
    std::optional<bool> answer;
    // Replaces the recorder that make installed. Cancelling from inside the saving report is the
    // surest way to hit that phase, which is too short to catch from outside.
    engine->onProgress = [&](double, const Phase& phase) {
        if (phase.kind == Kind::saving) answer = engine->cancel();
    };
    engine->start();
    ASSERT_TRUE(runToEnd());
    ASSERT_EQ(answer, std::optional<bool>(false));
    // A refused cancel changes nothing: the job ends as a success and its file is kept.
    EXPECT_EQ(*finished, std::nullopt);
    EXPECT_TRUE(fs::exists(engine->sidecarURL().path()));
}

}  // namespace

namespace {

TEST(CaptionEngineSpeechSample, ReadsSixtySecondsOnTheGivenQueue) {
    brimlo::testing::ScratchDir dir;
    auto reader = std::make_shared<QXCaptionAudioReader>(dir.copyOf("pcm.wav").string(), 0);
    auto queue = platform::makeSerialQueue("dev.brimloplayer.captions.probe", platform::Qos::utility);
    // The answer arrives on the reader's queue and this test has no run loop, so a promise carries
    // it back to the test's thread. Fetching the future after the call is fine, because the
    // promise keeps a value that was set earlier.
    std::promise<std::optional<std::vector<std::int16_t>>> result;
    CaptionEngine::readSpeechSample(queue, reader, 0, [&](std::optional<std::vector<std::int16_t>> bytes) {
        EXPECT_TRUE(queue->isCurrent());
        result.set_value(std::move(bytes));
    });
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    const auto samples = future.get();
    ASSERT_TRUE(samples);
    // At 16,000 samples a second, two seconds give 32,000; a full window would hold 960,000. The
    // sample is neither padded nor rejected for being short.
    EXPECT_EQ(samples->size(), 32000u) << "a two-second file ends inside the 60 s window";
}

}  // namespace

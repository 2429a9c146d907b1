// Caption jobs from request to engine configuration: the automation commands
// and the language identifiers they may carry, the caption file read as
// bilingual or not, queueing with the question before another media's job is
// stopped, the spoken-language detection loop, the preparation of speech and
// subtitle jobs, and the generated track's hand-over with the player (the
// external-load race both ways, the menu item, a caption file loaded into it).
#include "captions/CaptionsController.hpp"

#include "CaptionControllerFixture.hpp"
#include "captions/CaptionSRT.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace {

using Center = CaptionTaskCenter;
using TaskPtr = Center::TaskPtr;
using Command = CaptionsController::AutomationCommand;

// Short texts the tests can compare exactly. The placeholders show what was filled in: "loading
// %@" becomes "loading film.mkv.ai.fr.en.srt". "captions.language.auto" has no entry here, and the
// sheet test expects the key itself as the label.
const caption_test::TextTable kTexts = {
    {"captions.status.preparing", "preparing"},
    {"captions.status.detecting", "detecting"},
    {"captions.status.detectingSample", "detecting %d%%"},
    {"captions.status.subtitleSameLanguage", "already %@"},
    {"captions.status.speechSameLanguage", "spoken %@"},
    {"captions.error.noSubtitleText", "no text"},
    {"captions.error.detectFailed", "not detected"},
    {"captions.error.readFailed", "unreadable %@"},
    {"captions.status.loadingExisting", "loading %@"},
    {"captions.track.generated", "captions %@"},
    {"captions.track.generatedBilingual", "bilingual %@"},
};

TEST(CaptionAutomation, CommandsBecomeJobs) {
    // The numbers are track indexes, not positions in the list: "sub:3" finds "English", while
    // "sub:7" finds nothing and is still accepted, with "#7" as its title.
    const std::vector<CaptionsController::EmbeddedTextTrack> tracks = {{3, "English"}, {5, "Deutsch"}};
    const auto embedded = [](int index, const char* title) {
        return CaptionsController::SubtitleSource(CaptionsController::EmbeddedTextTrack{index, title});
    };
    // An empty expected value means the command is refused. That differs from Command{}, which is
    // accepted with no source, no spoken language and no target chosen.
    struct Case {
        const char* command;
        std::optional<Command> expected;
    };
    // Spaces around a part are dropped, as in " auto > es !", but a space inside an identifier
    // refuses the whole command. A trailing "!" leaves no trace in the parsed command, and an
    // empty target, as in "auto>", counts as none. Identifiers come out in canonical form, so "iw"
    // is expected as "he" and "ja_JP" as "ja-JP".
    const std::vector<Case> cases = {
        {"sub:3>en", Command{embedded(3, "English"), std::nullopt, CaptionLanguage("en")}},
        {"sub:7>en", Command{embedded(7, "#7"), std::nullopt, CaptionLanguage("en")}},
        {"auto>fr", Command{std::nullopt, std::nullopt, CaptionLanguage("fr")}},
        {"auto", Command{}},
        {"auto!", Command{}},
        {" auto > es !", Command{std::nullopt, std::nullopt, CaptionLanguage("es")}},
        {"auto>", Command{}},
        {"ja_JP", Command{std::nullopt, CaptionLocale("ja-JP"), std::nullopt}},
        {"EN-us>ZH-hant-tw", Command{std::nullopt, CaptionLocale("en-US"), CaptionLanguage("zh-Hant-TW")}},
        {"iw>en", Command{std::nullopt, CaptionLocale("he"), CaptionLanguage("en")}},
        {"file:/m/a.srt>es", Command{CaptionsController::SubtitleSource(platform::Url::fileURL("/m/a.srt")),
                                     std::nullopt, CaptionLanguage("es")}},
        // Without a target, "file:" and "sub:" name a spoken language, which they are not.
        {"file:/m/a.srt", std::nullopt},
        {"sub:3", std::nullopt},
        {"sub:x>en", std::nullopt},
        // Identifiers end up in caption file names: only well-formed BCP 47.
        {"en>../../etc", std::nullopt},
        {"en>es/x", std::nullopt},
        {"../x", std::nullopt},
        {"en>es.srt", std::nullopt},
        {"en>e s", std::nullopt},
        {"toolongsubtagvalue", std::nullopt},
        {"", std::nullopt},
        {">", std::nullopt},
        {"!", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(CaptionsController::parseAutomationCommand(c.command, tracks), c.expected);
    }
}

TEST(CaptionAutomation, LanguageIdentifiersAreCanonicalTagsOfSafeCharacters) {
    // The result is a rewritten tag, not just a yes or no: underscores become hyphens, case is
    // normalised per subtag ("ZH-hans" gives "zh-Hans") and the old code "iw" gives "he". An empty
    // subtag, white space, a slash, dots alone or 80 letters give no value at all.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"en", "en"},           {"en_US", "en-US"},   {"ZH-hans", "zh-Hans"}, {"iw", "he"},
        {"yue-HK", "yue-HK"},   {"en--US", std::nullopt}, {"en\nUS", std::nullopt}, {"en US", std::nullopt},
        {"x/y", std::nullopt},  {"", std::nullopt},   {"..", std::nullopt},   {std::string(80, 'a'), std::nullopt},
    };
    for (const auto& [identifier, expected] : cases) {
        SCOPED_TRACE(identifier);
        EXPECT_EQ(CaptionsController::canonicalLanguageIdentifier(identifier), expected);
    }
}

TEST(CaptionSheetChoiceFile, ACaptionFileIsBilingualWithTheMediasNameAndTwoTags) {
    const platform::Url media = platform::Url::fileURL("/m/film.mkv");
    // The media's full name, extension included, has to come first, and two language tags have to
    // stand before ".srt". With film.mkv as the media, one tag is a plain caption file, and the
    // same two tags after other.mkv do not count.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"film.mkv.ai.fr.en.srt", true},
        {"film.mkv.ai.en.srt", false},
        {"other.mkv.ai.fr.en.srt", false},
        {"film.srt", false},
    };
    for (const auto& [name, bilingual] : cases) {
        SCOPED_TRACE(name);
        // The name is a plain C string, so the folder is made a std::string first; adding two
        // character pointers would not compile.
        EXPECT_EQ(CaptionsController::isBilingualCaptionFile(platform::Url::fileURL(std::string("/m/") + name), media),
                  bilingual);
    }
}

// ---- the detection loop ----

TEST(CaptionDetection, TheLoopKeepsTheFirstUnsureAnswerAndStopsWhenSure) {
    using Detection = CaptionTranscriber::Detection;
    // A full sample is 60 seconds at 16000 samples a second, 960000 samples. The shorter sizes in
    // the table use the same rate: 160000 is 10 seconds and 32000 is 2 seconds.
    constexpr std::size_t kFull = 60 * 16000;
    struct Case {
        const char* name;
        std::vector<std::size_t> sampleSizes;               // per read, in samples; 0: the read fails
        std::vector<std::optional<Detection>> answers;      // per analysed sample
        std::optional<std::string> expected;                // locale, or none
        bool fails = false;
        std::size_t reads;
    };
    // Together the rows fix the limits. A confidence of 0.40 does not end the loop and 0.45 does,
    // five reads are the most, and a later unsure answer does not replace an earlier one even when
    // its confidence is higher (0.40 after 0.30). Having no answer is a normal result without a
    // locale; only the failed read gives an error.
    const std::vector<Case> cases = {
        {"0.30 then 0.40 then nothing: the first answer stays",
         {kFull, kFull, kFull, kFull, kFull},
         {Detection{CaptionLocale("fr_FR"), 0.30}, Detection{CaptionLocale("de_DE"), 0.40}, std::nullopt, std::nullopt,
          std::nullopt},
         "fr_FR", false, 5},
        {"0.45 at the first sample ends it", {kFull}, {Detection{CaptionLocale("en_US"), 0.45}}, "en_US", false, 1},
        {"a 10 s sample is analysed", {160000}, {Detection{CaptionLocale("en_US"), 0.9}}, "en_US", false, 1},
        {"a 2 s sample ends the loop with the best so far",
         {kFull, 32000},
         {Detection{CaptionLocale("ja_JP"), 0.2}},
         "ja_JP", false, 2},
        {"no answer at all", {kFull, kFull, kFull, kFull, kFull}, {}, std::nullopt, false, 5},
        {"a sample that cannot be read", {0}, {}, std::nullopt, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t reads = 0, analysed = 0;
        // The start times the loop asks for, kept in order so the test can check that the samples
        // follow one another.
        std::vector<double> starts;
        CaptionsController::DetectionStep step;
        step.readSample = [&](double start) -> std::variant<std::vector<std::int16_t>, platform::Error> {
            starts.push_back(start);
            // at() throws when the loop reads more often than the row has sizes, so one read too
            // many fails the test instead of running past the end of the vector.
            const std::size_t size = c.sampleSizes.at(reads++);
            if (size == 0) return platform::Error{"reader", 3, "damaged", {}};
            return std::vector<std::int16_t>(size);
        };
        step.detect = [&](const std::vector<std::int16_t>&, double)
            -> std::variant<std::optional<Detection>, platform::Error> {
            // Answers are counted per analysed sample, not per read, so a sample the loop reads
            // but does not analyse uses up no answer. Past the end of the list the detector has no
            // answer, which lets a row leave its list empty.
            const std::size_t at = analysed++;
            return at < c.answers.size() ? c.answers[at] : std::nullopt;
        };
        const auto result = CaptionsController::runDetectionLoop(step, {});
        EXPECT_EQ(reads, c.reads);
        EXPECT_EQ(starts.front(), 0);
        // The second sample starts where the first 60 seconds end. Rows with a single read have no
        // second start to look at.
        if (starts.size() > 1) {
            EXPECT_EQ(starts[1], 60);
        }
        if (c.fails) {
            ASSERT_TRUE(std::holds_alternative<platform::Error>(result));
            EXPECT_EQ(std::get<platform::Error>(result).localizedDescription, "damaged");
            // The result holds an error here, so taking the locale out of it below would throw.
            continue;
        }
        // An unexpected error makes this get throw, which fails the row. An empty optional is a
        // valid outcome: the loop ran to its end and nobody recognised a language.
        const auto& locale = std::get<std::optional<CaptionLocale>>(result);
        EXPECT_EQ(locale ? std::optional(locale->identifier()) : std::nullopt, c.expected);
    }
    // 0.125 is 12.5 percent and is rounded up to 13. Values outside 0 to 1 are held at the ends.
    EXPECT_EQ(CaptionsController::detectionPercent(0.125), 13);
    EXPECT_EQ(CaptionsController::detectionPercent(7), 100);
    EXPECT_EQ(CaptionsController::detectionPercent(-1), 0);
    // NaN compares false with both limits, so a plain range check would let it through, and
    // converting it to an integer is undefined. It has to be caught on its own and count as 0.
    EXPECT_EQ(CaptionsController::detectionPercent(std::nan("")), 0);
}

TEST(CaptionDetection, TheLanguageOfATextNeedsTwentyCharactersAndChineseIsSimplified) {
    // Twelve characters, below the twenty needed, so no language is given although the words are
    // plainly English.
    EXPECT_EQ(CaptionsController::dominantTextLanguage("Hello there."), std::nullopt);
    EXPECT_EQ(CaptionsController::dominantTextLanguage(
                  "The quick brown fox jumps over the lazy dog while the children watch from the garden."),
              std::optional<std::string>("en"));
    // The expected tag names the script as well, so a bare "zh" would fail here.
    EXPECT_EQ(CaptionsController::dominantTextLanguage(
                  "我们今天去公园散步，天气很好，孩子们在草地上玩耍，老人们在树下聊天，大家都很开心。"),
              std::optional<std::string>("zh-Hans"));
    // 250 numbered cues, more than the sample takes, so the text of the last one included shows
    // where the cut falls.
    std::vector<CaptionSRT::ParsedCue> cues(250);
    for (std::size_t i = 0; i < cues.size(); ++i) cues[i].text = "w" + std::to_string(i);
    const std::string sample = CaptionsController::cueTextSample(cues);
    // The last four characters have to be "w199", the 200th cue counting from w0. The next check
    // shows that the texts are joined with single spaces.
    EXPECT_EQ(sample.rfind("w199"), sample.size() - 4) << "the first 200 cues";
    EXPECT_EQ(sample.substr(0, 6), "w0 w1 ");
}

// ---- the controller with a queue of its own ----

class CaptionJobStartTest : public CaptionControllerFixture {
protected:
    CaptionJobStartTest() : CaptionControllerFixture(kTexts) {}
    void SetUp() override {
        // The base set-up runs first, so the hooks assigned below are the ones in place when a
        // test body starts.
        CaptionControllerFixture::SetUp();
        // The presenter's callbacks only record what the controller asks to show. No dialog opens,
        // and nothing is answered unless a test does it.
        controller.presenter.showStatus = [this](const std::string& text, std::function<void()> handler,
                                                 const std::optional<std::string>&) {
            status = text;
            statusHandler = std::move(handler);
        };
        // Clearing the optional lets a test tell a hidden status from one shown with an empty
        // text.
        controller.presenter.hideStatus = [this] { status.reset(); };
        // Each dialog adds one line with its kind and the media's name, so comparing the whole
        // list checks which dialogs came, in what order, and that no other one did.
        controller.presenter.presentRunningDialog = [this](const TaskPtr& t) { dialogs.push_back("running " + t->mediaName); };
        controller.presenter.presentNotice = [this](const std::string& message) { dialogs.push_back("notice " + message); };
        controller.presenter.confirmSupersede = [this](const TaskPtr& running, std::function<void(bool)> answer) {
            dialogs.push_back("supersede " + running->mediaName);
            // The answer is kept instead of given at once, so a test can look at the queue while
            // the question is still open.
            supersedeAnswer = std::move(answer);
        };
        // Default services for a preparation: one installed speech locale and a detector that
        // answers en_US straight away. Tests that need something else replace these after the
        // set-up.
        controller.preparationServices.installedSpeechLocales = [] { return std::vector<std::string>{"en_US"}; };
        controller.preparationServices.detectSpokenLanguage = [](const CaptionEngine::Configuration&,
                                                                 const std::vector<CaptionLocale>&,
                                                                 std::function<void(double)>, std::stop_token) {
            // The inner optional marks a language that was found; the variant around it separates
            // that from an error.
            return std::variant<std::optional<CaptionLocale>, platform::Error>(std::optional(CaptionLocale("en_US")));
        };
        // Translation checks answer "installed" at once.
        controller.languageProbeServices.translationStatus = [](const CaptionLanguage&, const CaptionLanguage&) {
            return platform::translation::Status::installed;
        };
    }
    void TearDown() override {
        // The loop walks a copy, because stopping a job can change the queue it is iterating over.
        // Waiting jobs are stopped before the running one, so none of them is left to take over
        // its turn.
        for (const TaskPtr& t : std::vector<TaskPtr>(center->queue().begin(), center->queue().end())) center->stop(t);
        if (const TaskPtr running = center->running()) center->stop(running);
        CaptionControllerFixture::TearDown();
    }

    // Hides the fixture's method of the same name and adds a duration of 60 seconds. The call to
    // the base needs its qualifier, or this method would call itself without end.
    CaptionsController::MediaContext context(const std::string& name) const {
        CaptionsController::MediaContext c = CaptionControllerFixture::context(name);
        c.durationSeconds = 60;
        return c;
    }
    // The stream is a temporary, so the file is flushed and closed when the statement ends and can
    // be read on the next line.
    void write(const std::string& name, const std::string& text) const { std::ofstream(dir.path() / name) << text; }
    // Runs a preparation on a job that holds the queue's turn and waits for its answer.
    Center::PrepareResult prepare(const std::function<void(const TaskPtr&, const CaptionsController::PreparationHandle&,
                                                           Center::PrepareDone)>& run,
                                  TaskPtr* heldOut = nullptr) {
        TaskPtr held = caption_test::enqueueHeldJob(*center, media("held.mkv"));
        if (heldOut) *heldOut = held;
        // The preparation gets a fresh handle each time, shared so that it can outlive the call
        // that starts it.
        auto handle = std::make_shared<Center::PreparationTask>();
        std::optional<Center::PrepareResult> result;
        // The answer may arrive during this call or on a later turn of the main loop; storing it
        // in the optional covers both, and the wait below returns as soon as it is there.
        run(held, handle, [&](Center::PrepareResult r) { result = std::move(r); });
        EXPECT_TRUE(loop.runUntil([&] { return result.has_value(); }, std::chrono::seconds(20)));
        // After a timeout the caller gets a cancellation error instead of a read from an empty
        // optional, so its own checks fail in an ordinary way.
        return result ? *result : Center::PrepareResult(captionCancellationError());
    }

    // Empty while no status is shown.
    std::optional<std::string> status;
    std::function<void()> statusHandler;
    // The dialogs asked for so far, in order. Tests clear the list between steps to see just what
    // the next step adds.
    std::vector<std::string> dialogs;
    // Empty until the question has been asked, so tests check it before calling it. Answering
    // false means the new job waits behind the running one.
    std::function<void(bool)> supersedeAnswer;
};

TEST_F(CaptionJobStartTest, AJobIsQueuedAskingOnlyBeforeAStoppableJobOfAnotherMedia) {
    // The held job of another media keeps running through the whole test, so each later request
    // meets an occupied queue.
    const TaskPtr running = caption_test::enqueueHeldJob(*center, media("other.mkv"));
    controller.startSpeechJob(CaptionLocale("en_US"), CaptionLanguage("es"), context("film.mkv"), true);
    EXPECT_EQ(dialogs, std::vector<std::string>{"supersede other.mkv"});
    EXPECT_TRUE(center->queue().empty()) << "nothing queued before the answer";
    ASSERT_TRUE(supersedeAnswer);
    supersedeAnswer(false);  // wait for it
    ASSERT_EQ(center->queue().size(), 1u);
    const TaskPtr waiting = center->queue().front();
    EXPECT_EQ(waiting->mediaName, "film.mkv");
    // The job waits without an engine configuration; being queued does not yet settle one.
    EXPECT_EQ(waiting->config, std::nullopt);
    // The controller is attached to its job already while the job waits, not just once it runs.
    EXPECT_EQ(controller.task(), waiting);

    // A second request for the media shows the job it has.
    dialogs.clear();
    // The job of another media is still running, but the media's own job is looked at first: its
    // dialog appears instead of the question, and no second job is added.
    controller.startSpeechJob(std::nullopt, std::nullopt, context("film.mkv"), true);
    EXPECT_EQ(dialogs, std::vector<std::string>{"running film.mkv"});
    EXPECT_EQ(center->queue().size(), 1u);

    // The automation never asks; a job that cannot be stopped any more is not asked about.
    dialogs.clear();
    // The stoppable job of other.mkv is still running, the very situation that brought up the
    // question above, yet the command goes straight to the queue behind film.mkv.
    controller.start(context("third.mkv"), "auto>fr");
    EXPECT_TRUE(dialogs.empty());
    EXPECT_EQ(center->queue().size(), 2u);
    // Set by hand to put the running job in the state where it can no longer be stopped, so
    // fourth.mkv is queued as the third waiting job without a question.
    running->isStopping = true;  // cannot be stopped
    controller.startSpeechJob(std::nullopt, std::nullopt, context("fourth.mkv"), true);
    EXPECT_TRUE(dialogs.empty());
    EXPECT_EQ(center->queue().size(), 3u);
    // Put back so the tear-down meets an ordinary running job.
    running->isStopping = false;
}

TEST_F(CaptionJobStartTest, TheSheetsChoicesStartTheirJobsOrLoadTheFile) {
    // The first text line belongs to the first tag, fr, and the second to en. The event expected
    // further down therefore has "Hello." as its main text and "Bonjour." as the other language.
    write("film.mkv.ai.fr.en.srt", "1\n00:00:01,000 --> 00:00:02,000\nBonjour.\nHello.\n\n");
    CaptionSheetChoice speech{CaptionSheetChoice::Speech{}, CaptionLanguage("fr"), std::nullopt};
    CaptionSheetChoice untargeted{CaptionSheetChoice::Subtitle{media("a.srt")}, std::nullopt, std::nullopt};
    // The controller's current media session. A choice carries the number that was valid when its
    // sheet was opened and is dropped if the two differ.
    const std::int64_t generation = controller.sessionGeneration();
    controller.handleSheetChoice(untargeted, generation, context("film.mkv"));
    EXPECT_TRUE(center->queue().empty() && !center->running()) << "a subtitle source without a target starts nothing";
    controller.handleSheetChoice(speech, generation + 1, context("film.mkv"));
    EXPECT_FALSE(center->running()) << "an answer for an earlier media";
    controller.handleSheetChoice(speech, generation, context("film.mkv"));
    ASSERT_TRUE(center->running());
    // No spoken language was chosen, so the label is the one for automatic detection, seen here as
    // its bare key.
    EXPECT_EQ(center->running()->languageLabel, "captions.language.auto");
    if (const TaskPtr running = center->running()) center->stop(running);
    // Stopping need not be finished when the call returns. Waiting until nothing runs keeps this
    // job out of the display checks that follow.
    ASSERT_TRUE(loop.runUntil([&] { return !center->running(); }, std::chrono::seconds(10)));

    // The chosen file takes precedence over the speech source in the same choice: it is loaded and
    // no job is started for it.
    CaptionSheetChoice existing{CaptionSheetChoice::Speech{}, std::nullopt, media("film.mkv.ai.fr.en.srt")};
    controller.handleSheetChoice(existing, controller.sessionGeneration(), context("film.mkv"));
    EXPECT_EQ(status, std::optional<std::string>("loading film.mkv.ai.fr.en.srt"));
    ASSERT_TRUE(loop.runUntil([&] { return controller.displayActive; }, std::chrono::seconds(10)));
    ASSERT_EQ(core->generatedEvents.size(), 1u);
    // Times are start and length in microseconds: 00:00:01,000 to 00:00:02,000 gives 1000000 and
    // 1000000.
    EXPECT_EQ(core->generatedEvents[0],
              CaptionSRT::assEventText(0, "Hello.", std::string("Bonjour.")) + " @1000000+1000000")
        << "read as bilingual: the media's name and two tags";
    const auto item = controller.generatedTrackMenuItem();
    ASSERT_TRUE(item);
    // A loaded file is listed under its own file name, while a job's track gets a title made from
    // its language.
    EXPECT_EQ(item->title, "film.mkv.ai.fr.en.srt");
    EXPECT_TRUE(item->on);
    EXPECT_FALSE(status);

    // Another subtitle chosen: the item turns off; chosen again: the file's cues come back.
    controller.cancelInterfaceTask();
    EXPECT_FALSE(controller.generatedTrackMenuItem()->on);
    controller.reattachAction();
    EXPECT_TRUE(controller.generatedTrackMenuItem()->on);
    // Choosing the item starts a second track instead of resuming the first. The event list still
    // has one entry because it starts over with the new track.
    EXPECT_EQ(core->count("beginGeneratedSubtitleTrack"), 2);
    EXPECT_EQ(core->generatedEvents.size(), 1u) << "the file's cue again, after the new begin";

    // A file that gives no cue: the notice, and the display goes back.
    write("empty.srt", "");
    controller.loadExistingSidecar(media("empty.srt"), false, context("film.mkv"));
    ASSERT_TRUE(loop.runUntil([&] { return !dialogs.empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(dialogs.back(), "notice unreadable empty.srt");
    // The claim on the display taken for the load has to be given up again on failure; left set,
    // it would keep a job's cues off the screen.
    EXPECT_FALSE(controller.externalSelection);
}

TEST_F(CaptionJobStartTest, TheExternalLoadRaceBothWays) {
    const TaskPtr job = caption_test::enqueueHeldJob(*center, media("film.mkv"));
    // Attaches the controller to the job and registers the listener that the test calls by hand
    // below.
    controller.syncTaskDisplay(job, context("film.mkv"));
    EXPECT_FALSE(controller.generatedTrackMenuItem()) << "no cues, no item";

    // The player loads a file; the job's first cues must not take the display meanwhile.
    std::int64_t g = controller.beginExternalSelection();
    // The cue is stored on the job as well as announced to the listener, because a display that
    // starts later is filled from the job's own list.
    job->resultEvents = {{1, 2, "Hello.", std::nullopt}};
    job->listeners.begin()->second.onEvents(job->resultEvents);
    EXPECT_EQ(core->count("beginGeneratedSubtitleTrack"), 0);
    controller.applyExternalSelection(g, false);  // it failed: the cues come on the next turn
    // The track must not begin inside the call that reports the failure, so the count is still 0
    // here and becomes 1 once the loop has run.
    EXPECT_EQ(core->count("beginGeneratedSubtitleTrack"), 0);
    ASSERT_TRUE(loop.runUntil([&] { return core->count("beginGeneratedSubtitleTrack") == 1; }, std::chrono::seconds(5)));
    EXPECT_TRUE(controller.taskDisplayActive);
    auto item = controller.generatedTrackMenuItem();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->title, "captions English");
    EXPECT_TRUE(item->on);

    // The next load succeeds: the job stays attached but gives up the display until its item is chosen.
    g = controller.beginExternalSelection();
    controller.applyExternalSelection(g, true);
    EXPECT_FALSE(controller.wantsTaskDisplay);
    EXPECT_FALSE(controller.displayActive);
    EXPECT_FALSE(controller.generatedTrackMenuItem()->on);
    // Stored and announced as before, but with the display given up a new cue must not start a
    // track, so the count stays at 1.
    job->resultEvents.push_back({3, 4, "Bye.", std::nullopt});
    job->listeners.begin()->second.onEvents({job->resultEvents.back()});
    EXPECT_EQ(core->count("beginGeneratedSubtitleTrack"), 1);
    // A late answer for the older claim changes nothing.
    controller.applyExternalSelection(g - 1, false);
    // The condition never holds, so this spends the full 50 milliseconds. A wrongly accepted
    // failure would begin its track on a later turn of the loop, and checking at once would miss
    // it.
    loop.runUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(core->count("beginGeneratedSubtitleTrack"), 1);

    // Choosing the item begins the track within the call, with no turn of the loop needed. Both
    // cues arrive, including the one that came while the display was given up.
    controller.reattachAction();
    EXPECT_EQ(core->count("beginGeneratedSubtitleTrack"), 2);
    EXPECT_EQ(core->generatedEvents.size(), 2u) << "the whole list replayed after the new begin";
    EXPECT_TRUE(controller.generatedTrackMenuItem()->on);
    job->progressText = "40%";
    // The title is worked out from the job's present state each time it is asked for. A target
    // language switches it to the bilingual text, and the progress follows after a dot.
    job->config = CaptionEngine::Configuration{};
    job->config->targetLanguage = CaptionLanguage("es");
    EXPECT_EQ(controller.generatedTrackMenuItem()->title, "bilingual English \u00B7 40%");
}

TEST_F(CaptionJobStartTest, ASpeechJobWithAChosenLocaleNeverDetects) {
    int detections = 0;
    controller.preparationServices.installedSpeechLocales = [] { return std::vector<std::string>{"en_US"}; };
    controller.preparationServices.detectSpokenLanguage = [&](const CaptionEngine::Configuration&,
                                                              const std::vector<CaptionLocale>&,
                                                              std::function<void(double)>, std::stop_token) {
        // Counting the calls is what proves that a chosen locale skips the detection, since
        // detecting would give the same en_US.
        ++detections;
        return std::variant<std::optional<CaptionLocale>, platform::Error>(std::optional(CaptionLocale("en_US")));
    };
    TaskPtr held;
    std::vector<std::string> messages;
    auto config = CaptionsController::speechJobConfiguration(context("film.mkv"), CaptionLocale("en_US"), CaptionLanguage("es"));
    auto result = prepare(
        [&](const TaskPtr& job, const CaptionsController::PreparationHandle& handle, Center::PrepareDone done) {
            controller.prepareSpeechJob(job, config, CaptionLocale("en_US"), CaptionLanguage("es"), handle, done);
            // Read as soon as the call returns, so this catches the message set at the start of
            // the preparation, not one set on a later turn.
            if (job->preparationMessage) messages.push_back(*job->preparationMessage);
        },
        &held);
    ASSERT_TRUE(std::holds_alternative<Center::Prepared>(result));
    // A result is either an error or a prepared outcome, and that outcome is either ready or not
    // needed. This reference points into the result, so it must not be used once the result is
    // assigned again below.
    const auto& ready = std::get<Center::Ready>(std::get<Center::Prepared>(result));
    EXPECT_EQ(ready.configuration.sourceLocale.identifier(), "en_US");
    EXPECT_EQ(ready.configuration.targetLanguage, CaptionLanguage("es"));
    EXPECT_EQ(detections, 0);
    EXPECT_EQ(messages, std::vector<std::string>{"preparing"}) << "never \"detecting\"";

    // Detected as English with the English target: a transcription with its note, no pair looked for.
    controller.languageProbeServices.translationStatus = [](const CaptionLanguage&, const CaptionLanguage&) {
        ADD_FAILURE() << "no pair to check";
        return platform::translation::Status::unsupported;
    };
    messages.clear();
    result = prepare([&](const TaskPtr& job, const CaptionsController::PreparationHandle& handle, Center::PrepareDone done) {
        // The configuration still carries es and en_US from above. The arguments decide: with no
        // locale the detector runs, and its en_US matches the target en, so the target is taken
        // out of the result.
        controller.prepareSpeechJob(job, config, std::nullopt, CaptionLanguage("en"), handle, done);
        if (job->preparationMessage) messages.push_back(*job->preparationMessage);
    });
    ASSERT_TRUE(std::holds_alternative<Center::Prepared>(result));
    const auto& same = std::get<Center::Ready>(std::get<Center::Prepared>(result));
    EXPECT_EQ(detections, 1);
    EXPECT_EQ(messages, std::vector<std::string>{"detecting"});
    EXPECT_FALSE(same.configuration.targetLanguage);
    ASSERT_TRUE(same.note);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The language name after it depends on the interface language and is left open.
    EXPECT_EQ(same.note->rfind("spoken ", 0), 0u);

    // Nothing installed to detect with, or no answer: the detection failed.
    controller.preparationServices.installedSpeechLocales = [] { return std::vector<std::string>{}; };
    result = prepare([&](const TaskPtr& job, const CaptionsController::PreparationHandle& handle, Center::PrepareDone done) {
        controller.prepareSpeechJob(job, config, std::nullopt, std::nullopt, handle, done);
    });
    ASSERT_TRUE(std::holds_alternative<platform::Error>(result));
    EXPECT_EQ(std::get<platform::Error>(result).localizedDescription, "not detected");
}

// A job attached to a window shows its download panel over that window, and
// over none once the window is gone.
TEST_F(CaptionJobStartTest, TheDownloadPanelOpensOverTheJobsWindow) {
    // Only the address matters; it serves as a recognisable window pointer.
    int windowObject = 0;
    bool windowAlive = true;
    // Asked again at each call instead of being read once, so a window that closes after the job
    // was attached is reported as null.
    controller.presenter.window = [&]() -> void* { return windowAlive ? &windowObject : nullptr; };
    std::vector<void*> panels;
    controller.languageProbeServices.translationStatus = [](const CaptionLanguage&, const CaptionLanguage&) {
        // Supported but not installed is the state that leads to a download, and so to the panel.
        return platform::translation::Status::supported;
    };
    controller.languageProbeServices.downloadLanguages = [&](const CaptionLanguage&, const CaptionLanguage&,
                                                             void* window, std::stop_token,
                                                             std::function<void(std::optional<platform::Error>)> done) {
        panels.push_back(window);
        // The refusal is posted to the main loop, so it arrives after this call has returned. The
        // error ends the preparation, which lets each round finish without a real download.
        platform::postToMain([done = std::move(done)] { done(platform::Error{"dev.test", 1, "declined", {}}); });
    };
    auto config = CaptionsController::speechJobConfiguration(context("film.mkv"), CaptionLocale("en_US"),
                                                             CaptionLanguage("es"));
    for (const bool alive : {true, false}) {
        windowAlive = alive;
        const auto result = prepare(
            [&](const TaskPtr& job, const CaptionsController::PreparationHandle& handle, Center::PrepareDone done) {
                // Attaching the job is what gives it its window. The context names held.mkv
                // because that is the media of the job the helper creates.
                controller.syncTaskDisplay(job, context("held.mkv"));
                // A failure leaves this lambda only, not the test. No answer would come then, and
                // the helper would wait for its time limit and return the cancellation error.
                ASSERT_TRUE(job->presentationWindow);
                controller.prepareSpeechJob(job, config, CaptionLocale("en_US"), CaptionLanguage("es"), handle, done);
            });
        ASSERT_TRUE(std::holds_alternative<platform::Error>(result));
        // The helper queues a job for the same media in each round, so this one has to be gone
        // before the next begins.
        if (const TaskPtr running = center->running()) center->stop(running);
        ASSERT_TRUE(loop.runUntil([&] { return !center->running(); }, std::chrono::seconds(10)));
    }
    EXPECT_EQ(panels, (std::vector<void*>{&windowObject, nullptr}));
}

TEST_F(CaptionJobStartTest, ASubtitleFilesLanguageDecidesWhetherItIsTranslated) {
    // Two cues with well over twenty characters between them, enough for the language to be
    // recognised. The nine characters of "Hi there." in the other file are too few.
    write("english.srt",
          "1\n00:00:01,000 --> 00:00:03,000\nThe weather is lovely today in the old town.\n\n"
          "2\n00:00:04,000 --> 00:00:06,000\nWe walked along the river and talked for hours.\n\n");
    write("short.srt", "1\n00:00:01,000 --> 00:00:02,000\nHi there.\n\n");
    struct Case {
        const char* file;
        const char* target;
        // One string covers the three kinds of result, so a wrong kind and a wrong message show up
        // in the same comparison.
        std::string outcome;  // "ready <source>", "not needed ...", or the error
    };
    // The display name is built with the same function and interface locale as in the controller,
    // so the first row holds whatever language the interface runs in.
    const std::vector<Case> cases = {
        {"english.srt", "en", "not needed already " + captionLanguageDisplayName(CaptionLanguage("en"), captionInterfaceLocale())},
        {"english.srt", "es", "ready en"},
        {"short.srt", "es", "no text"},
        {"missing.srt", "es", "unreadable missing.srt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const CaptionsController::SubtitleSource source(media(c.file));
        const auto config = CaptionsController::subtitleJobConfiguration(context("film.mkv"), CaptionLanguage(c.target));
        const auto result = prepare([&](const TaskPtr& job, const CaptionsController::PreparationHandle& handle,
                                        Center::PrepareDone done) {
            controller.prepareSubtitleJob(job, config, source, CaptionLanguage(c.target), handle, done);
        });
        std::string outcome;
        if (const auto* error = std::get_if<platform::Error>(&result)) {
            outcome = error->localizedDescription;
        } else if (const auto* ready = std::get_if<Center::Ready>(&std::get<Center::Prepared>(result))) {
            outcome = "ready " + ready->configuration.sourceLocale.identifier();
            EXPECT_EQ(ready->configuration.sourceFileURL, std::optional(media(c.file)));
            // The parsed cues travel with the configuration, next to the file's address. Two is
            // the number of cues in english.srt, the one file here that gets this far.
            EXPECT_TRUE(ready->configuration.existingCues && ready->configuration.existingCues->size() == 2);
        } else {
            outcome = "not needed " + std::get<Center::NotNeeded>(std::get<Center::Prepared>(result)).message;
        }
        EXPECT_EQ(outcome, c.outcome);
        // The job is still held after its preparation has answered, so it is stopped and waited
        // for before the next row queues its own.
        if (const TaskPtr running = center->running()) center->stop(running);
        ASSERT_TRUE(loop.runUntil([&] { return !center->running(); }, std::chrono::seconds(10)));
    }
}

}  // namespace

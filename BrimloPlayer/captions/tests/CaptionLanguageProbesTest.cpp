// The captions controller's language probes: the text sample of an embedded
// track (the window rule over scripted reads, then real reads of a film's
// track, a failing track and a stop while a read waits for playback), the
// translation check with scripted states and downloads and once through the
// loader and a test download host, and the job label.
#include "captions/CaptionDownloadHostLoader.hpp"
#include "captions/CaptionModel.hpp"
#include "captions/CaptionProbeRegistry.hpp"
#include "captions/CaptionTaskCenter.hpp"
#include "captions/CaptionsController.hpp"

#include "FakeCaptionDownloadHost.hpp"
#include "BrimloPlayerZovudArod/QXCaptionSubtitleReader.hpp"
#include "brimlo/testing/Fixtures.hpp"
#include "doubles/FakeMediaStatus.hpp"
#include "doubles/ScopedTextLookup.hpp"
#include "platform/RunLoop.hpp"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <future>

namespace {

using namespace std::chrono_literals;
using Status = platform::translation::Status;
using SampleResult = CaptionsController::SampleResult;

// ---- the sample's windows -------------------------------------------------------

struct ScriptedTrack {
    // Cue texts by window start; a window not listed is empty.
    std::map<double, std::vector<std::string>> windows;
    // The start of the window whose read fails. Left unset, no read fails.
    std::optional<double> failAt;
    std::vector<double> starts;  // windows read, in order

    // The returned function writes through this object, so the track must stay alive and in place
    // until the sample is finished.
    CaptionsController::CueWindowRead reader() {
        return [this](double start, double duration) -> std::optional<std::vector<std::string>> {
            EXPECT_EQ(duration, 120.0);
            // Recorded before the failure check, so the window whose read fails still counts as
            // read.
            starts.push_back(start);
            // Comparing doubles exactly is fine here: window starts are whole multiples of 120,
            // which a double holds without rounding. The map lookup below relies on the same
            // thing.
            if (failAt && *failAt == start) return std::nullopt;
            const auto it = windows.find(start);
            return it == windows.end() ? std::vector<std::string>{} : it->second;
        };
    }
};

// Gives the starts of consecutive windows from zero, so a count of 3 yields 0, 120 and 240.
std::vector<double> windowStarts(int count) {
    std::vector<double> out;
    for (int i = 0; i < count; ++i) out.push_back(120.0 * i);
    return out;
}

// Two limits end a sample: ten windows of 120 seconds, or 300 characters collected. The recorded
// starts show which one applied, since the text alone would not reveal a needless extra read.
TEST(CaptionLanguageProbes, SampleReadsTwentyMinutesAtMostAndStopsAfterEnoughText) {
    const std::string hundred(100, 'a');
    // 160 three-byte characters: 480 bytes, but 161 characters with the space.
    std::string kana;
    // The three bytes are one character in UTF-8. Counted as bytes the text would pass 300 in the
    // first window; counted as characters it stays at 161, so all ten windows are read.
    for (int i = 0; i < 160; ++i) kana += "\xE3\x81\x82";
    struct Case {
        const char* name;
        ScriptedTrack track;
        std::optional<std::string> expected;  // none: a read failed
        std::vector<double> starts;
    };
    // The space added after a cue counts toward the limit. A cue of 298 characters makes 299, so
    // the second window is read and its "c " brings the total to 301, which stops the third read.
    // A cue of 299 makes exactly 300 and ends the sample at once. In the failing case the windows
    // at 0 and 120 succeed, the one at 240 fails, and the "Hello " already collected is given up.
    const std::vector<Case> cases = {
        {"first cue after 20 minutes", {{{1200.0, {"Too late"}}}, {}, {}}, "", windowStarts(10)},
        {"400 characters in the first window",
         {{{0.0, {hundred, hundred, hundred, hundred}}, {120.0, {"never read"}}}, {}, {}},
         hundred + " " + hundred + " " + hundred + " " + hundred + " ", windowStarts(1)},
        {"markup and sound notes add nothing",
         {{{0.0, {"{\\an8}", "<i></i>", "[MUSIC]", "   "}}, {240.0, {"<b>Hello</b> {\\i1}there{\\i0}"}}}, {}, {}},
         "Hello there ", windowStarts(10)},
        {"exactly 299 characters are not enough",
         {{{0.0, {std::string(298, 'b')}}, {120.0, {"c"}}, {240.0, {"never read"}}}, {}, {}},
         std::string(298, 'b') + " c ", windowStarts(2)},
        {"300 characters are", {{{0.0, {std::string(299, 'b')}}, {120.0, {"c"}}}, {}, {}},
         std::string(299, 'b') + " ", windowStarts(1)},
        {"characters, not bytes", {{{0.0, {kana}}}, {}, {}}, kana + " ", windowStarts(10)},
        {"a failed read ends the sample", {{{0.0, {"Hello"}}}, 240.0, {}}, std::nullopt, windowStarts(3)},
    };
    for (const auto& c : cases) {
        // A copy, because the cases are const while the reader appends to the starts. The reader
        // must come from this same copy, or the check of the starts below would see an empty list.
        ScriptedTrack track = c.track;
        const auto text = CaptionsController::collectCueTextSample(track.reader());
        EXPECT_EQ(text, c.expected) << c.name;
        EXPECT_EQ(track.starts, c.starts) << c.name;
    }
}

// ---- the sample of a real track -------------------------------------------------------

class CaptionLanguageProbesTest : public ::testing::Test {
protected:
    // The folder override is static, so it would outlive the test that set it. Clearing it here
    // also covers a test that an ASSERT ended early.
    void TearDown() override { CaptionDownloadHostLoader::setFrameworksFolderForTesting(std::nullopt); }

    // Turns the callback into a return value by running the loop until the answer arrives. The
    // result is empty if no answer came within 60 seconds, so callers test it before looking at
    // the variant.
    std::optional<SampleResult> sample(const std::filesystem::path& file, std::int32_t stream,
                                       std::stop_source stop = {}) {
        std::optional<SampleResult> result;
        int answers = 0;
        controller.embeddedSample(platform::Url::fileURL(file.string()), stream, 0, stop.get_token(),
                                  [&](SampleResult r) {
                                      ++answers;
                                      result = std::move(r);
                                  });
        EXPECT_FALSE(result) << "never answers inside the call";
        loop.runUntil([&] { return answers > 0; }, 60s);
        // Keeps the loop going a little longer so that a wrongly repeated answer would be counted
        // by the check below.
        loop.runFor(20ms);
        EXPECT_EQ(answers, 1);
        return result;
    }

    // Members are destroyed in reverse order, so the loop outlives the controller and the scratch
    // folder goes first.
    platform::RunLoop loop;
    CaptionsController controller;
    brimlo::testing::ScratchDir dir;
};

TEST_F(CaptionLanguageProbesTest, SampleOfAnEmbeddedTrackHoldsItsCleanedCueTexts) {
    const auto film = dir.copyOf("h264_srt_ass.mkv");
    for (std::int32_t stream : {2, 3}) {  // the SRT and the ASS track
        const auto result = sample(film, stream);
        ASSERT_TRUE(result && std::holds_alternative<std::optional<std::string>>(*result)) << stream;
        // The trailing space belongs to the expected text: a space follows each cue, the last one
        // included.
        EXPECT_EQ(std::get<std::optional<std::string>>(*result), std::optional<std::string>("First line Second line "))
            << stream;
    }
    // Not a subtitle track: the reader's own error.
    const auto video = sample(film, 0);
    // The variant tells a failure from a text. Checking the alternative first keeps std::get from
    // throwing when the sample took the other path.
    ASSERT_TRUE(video && std::holds_alternative<platform::Error>(*video));
    EXPECT_EQ(std::get<platform::Error>(*video).domain, QXCaptionSubtitleReaderErrorDomain);
    // A file that cannot be opened: the reader's error, not a cancellation.
    const auto missing = sample(dir.path() / "absent.mkv", 2);
    ASSERT_TRUE(missing && std::holds_alternative<platform::Error>(*missing));
    // A caller must be able to tell a broken file from a stop, so an open failure may not look
    // like a cancellation.
    EXPECT_FALSE(isCaptionCancellation(std::get<platform::Error>(*missing)));
}

TEST_F(CaptionLanguageProbesTest, AStopWhileAReadWaitsForPlaybackAbortsTheReader) {
    // A busy player holds every caption read; the stop must not wait for it.
    auto core = std::make_shared<FakeMediaStatus>();
    // Set before registration, so the first idle question already finds playback busy.
    core->backgroundIdle = false;
    CaptionProbeRegistry::shared().registerCore(core);

    std::stop_source stop;
    std::optional<SampleResult> result;
    controller.embeddedSample(platform::Url::fileURL(dir.copyOf("h264_srt_ass.mkv").string()), 2, 0, stop.get_token(),
                              [&](SampleResult r) { result = std::move(r); });
    loop.runFor(300ms);
    EXPECT_FALSE(result) << "the read waits while playback is busy";
    stop.request_stop();
    // The core is still busy here and is never set idle, so an answer can come from the stop
    // alone.
    loop.runUntil([&] { return result.has_value(); }, 10s);
    // Done before the asserts, which leave the test when they fail, so the shared registry does
    // not keep this core registered. It also means the second half runs without a busy core, and
    // its cancellation is due to the early stop.
    CaptionProbeRegistry::shared().unregisterCore(core.get());
    ASSERT_TRUE(result && std::holds_alternative<platform::Error>(*result));
    EXPECT_TRUE(isCaptionCancellation(std::get<platform::Error>(*result)));

    // Stopped before the call: no sample either.
    std::stop_source already;
    already.request_stop();
    const auto none = sample(dir.path() / "h264_srt_ass.mkv", 2, already);
    ASSERT_TRUE(none && std::holds_alternative<platform::Error>(*none));
    EXPECT_TRUE(isCaptionCancellation(std::get<platform::Error>(*none)));
}

// ---- translation availability -------------------------------------------------------------

struct ScriptedServices {
    // Guards the scripted states and the list of questions. The status question runs off the main
    // thread: a test below blocks inside it while the loop keeps running.
    std::mutex mutex;
    // Must hold at least one state before the first question, because the answer is read from the
    // front without a check.
    std::deque<Status> states;  // one per question; the last one repeats
    std::vector<std::string> asked;
    struct Download {
        std::string source, target;
        void* window = nullptr;
    };
    std::vector<Download> downloads;
    // What the download reports when it ends; unset stands for an end without an error.
    std::optional<platform::Error> downloadAnswer;
    // Runs inside the download call, before its answer is posted, so a test can change things
    // while the panel is supposed to be open.
    std::function<void()> duringDownload;

    // The functions capture this object, so it has to outlive any use the controller makes of
    // them.
    CaptionsController::LanguageProbeServices services() {
        CaptionsController::LanguageProbeServices s;
        s.translationStatus = [this](const CaptionLanguage& source, const CaptionLanguage& target) {
            std::lock_guard guard(mutex);
            asked.push_back(source.minimalIdentifier() + ">" + target.minimalIdentifier());
            const Status status = states.front();
            // Keeps the last state in place. With supported and installed the first question gets
            // supported and later ones installed; with supported alone every question gets
            // supported.
            if (states.size() > 1) states.pop_front();
            return status;
        };
        s.downloadLanguages = [this](const CaptionLanguage& source, const CaptionLanguage& target, void* window,
                                     std::stop_token, std::function<void(std::optional<platform::Error>)> done) {
            downloads.push_back({source.minimalIdentifier(), target.minimalIdentifier(), window});
            if (duringDownload) duringDownload();
            // Answers through the main loop instead of inside the call, as a panel closed by the
            // user would. The answer is copied now, so a later change to the script does not
            // affect it.
            platform::postToMain([answer = downloadAnswer, done = std::move(done)] { done(answer); });
        };
        return s;
    }
};

// The count is needed beside the error, since an empty error alone could mean either success or no
// answer yet.
struct Availability {
    int answers = 0;
    std::optional<platform::Error> error;
};

// Walks the check through its outcomes: ask for the state, offer the download if the pair is
// supported, then ask again. The counts of downloads and questions prove which steps ran, and the
// message shows how the check ended.
TEST_F(CaptionLanguageProbesTest, TranslationCheckOffersTheDownloadOfASupportedPair) {
    // The numbered placeholders take the source first and the target second, so swapped arguments
    // would show up as "pt-PT en" in the expected messages.
    const ScopedTextLookup texts{{"captions.error.translationStillMissing", "still missing %1$@ %2$@"},
                                 {"captions.error.translationUnsupported", "unsupported %1$@ %2$@"}};
    // Its address serves merely as a recognizable window pointer that must reach the download
    // unchanged.
    int window = 0;
    const platform::Error hostError{"dev.brimloplayer.translation", 9, "PackageKit refused", {}};
    struct Case {
        const char* name;
        std::deque<Status> states;
        std::optional<platform::Error> downloadAnswer;
        bool stopDuringDownload = false;
        int downloads;
        int questions;
        std::optional<std::string> message;  // none: no error; "cancel": the cancellation error
    };
    // Two questions mean one before and one after the panel. A host error or a stop ends the check
    // after the first. In the stopped case the next scripted state is installed, so a second
    // question would turn the expected cancellation into a success.
    const std::vector<Case> cases = {
        {"installed: no panel", {Status::installed}, {}, false, 0, 1, std::nullopt},
        {"supported, then installed", {Status::supported, Status::installed}, {}, false, 1, 2, std::nullopt},
        {"supported and still missing after the panel", {Status::supported}, {}, false, 1, 2,
         "still missing en pt-PT"},
        {"the host's error passes unchanged", {Status::supported}, hostError, false, 1, 1, "PackageKit refused"},
        {"stopped while the panel shows", {Status::supported, Status::installed}, {}, true, 1, 1, "cancel"},
        {"unsupported: both identifiers, source first", {Status::unsupported}, {}, false, 0, 1,
         "unsupported en pt-PT"},
    };
    for (const auto& c : cases) {
        ScriptedServices scripted;
        scripted.states = c.states;
        scripted.downloadAnswer = c.downloadAnswer;
        std::stop_source stop;
        // The stop is requested before the download's answer is posted, so that answer, which
        // carries no error, arrives when the check is already cancelled.
        if (c.stopDuringDownload) scripted.duringDownload = [&stop] { stop.request_stop(); };
        controller.languageProbeServices = scripted.services();
        Availability outcome;
        // The source "en-US" is reported as "en" and the target "pt-PT" keeps its region, which is
        // why the expected pair is "en>pt-PT".
        controller.ensureTranslationAvailable(CaptionLanguage("en-US"), CaptionLanguage("pt-PT"), &window,
                                              stop.get_token(), [&](std::optional<platform::Error> error) {
                                                  ++outcome.answers;
                                                  outcome.error = std::move(error);
                                              });
        EXPECT_EQ(outcome.answers, 0) << c.name << ": never answers inside the call";
        loop.runUntil([&] { return outcome.answers > 0; }, 10s);
        loop.runFor(20ms);
        EXPECT_EQ(outcome.answers, 1) << c.name;
        EXPECT_EQ(static_cast<int>(scripted.downloads.size()), c.downloads) << c.name;
        EXPECT_EQ(static_cast<int>(scripted.asked.size()), c.questions) << c.name;
        for (const auto& d : scripted.downloads) {
            EXPECT_EQ(d.source + ">" + d.target, "en>pt-PT") << c.name;
            EXPECT_EQ(d.window, &window) << c.name;
        }
        if (!c.message) {
            EXPECT_EQ(outcome.error, std::nullopt) << c.name;
        } else if (*c.message == "cancel") {
            ASSERT_TRUE(outcome.error) << c.name;
            // A message equal to the host's text selects the comparison of domain, code and
            // description, so wrapping the host's error in another one would fail here.
            EXPECT_TRUE(isCaptionCancellation(*outcome.error)) << c.name;
        } else if (*c.message == hostError.localizedDescription) {
            ASSERT_TRUE(outcome.error) << c.name;
            EXPECT_EQ(outcome.error->domain, hostError.domain) << c.name;
            EXPECT_EQ(outcome.error->code, hostError.code) << c.name;
            EXPECT_EQ(outcome.error->localizedDescription, hostError.localizedDescription) << c.name;
        } else {
            ASSERT_TRUE(outcome.error) << c.name;
            // Yields a value just for errors made by the check itself, which separates its own
            // messages from those passed on from the host.
            const auto preparation = CaptionsController::PreparationError::from(*outcome.error);
            ASSERT_TRUE(preparation) << c.name;
            EXPECT_EQ(preparation->message, *c.message) << c.name;
            EXPECT_EQ(outcome.error->localizedDescription, *c.message) << c.name;
        }
    }
}

TEST_F(CaptionLanguageProbesTest, AStopAnswersAtOnceWhileThePackageSystemIsAsked) {
    // If an assert ends the test early, destroying the promise also makes the future ready, so the
    // blocked question does not wait forever.
    std::promise<void> release;
    // Shared because the function that captures it may be copied, which a plain future does not
    // allow.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> asking{false};
    controller.languageProbeServices.translationStatus = [&asking, released](const CaptionLanguage&,
                                                                              const CaptionLanguage&) {
        asking = true;
        // Holds the question open until the test releases it, long enough to put the stop in the
        // middle of it.
        released.wait();
        return Status::supported;
    };
    controller.languageProbeServices.downloadLanguages = [](const CaptionLanguage&, const CaptionLanguage&, void*,
                                                            std::stop_token, auto) {
        ADD_FAILURE() << "no panel after a stop";
    };
    std::stop_source stop;
    Availability outcome;
    controller.ensureTranslationAvailable(CaptionLanguage("en"), CaptionLanguage("es"), nullptr, stop.get_token(),
                                          [&](std::optional<platform::Error> error) {
                                              ++outcome.answers;
                                              outcome.error = std::move(error);
                                          });
    // Waits until the question has really begun; a stop requested earlier would test a different
    // path.
    ASSERT_TRUE(loop.runUntil([&] { return asking.load(); }, 10s));
    stop.request_stop();
    ASSERT_TRUE(loop.runUntil([&] { return outcome.answers > 0; }, 10s)) << "the stop does not wait for the query";
    ASSERT_TRUE(outcome.error);
    EXPECT_TRUE(isCaptionCancellation(*outcome.error));
    // Lets the question return supported, the state that would normally open the panel. The
    // download function above then fails the test if the late result is still acted on.
    release.set_value();
    loop.runFor(100ms);
    EXPECT_EQ(outcome.answers, 1) << "the query's late answer is dropped";
}

// Scripts the status question alone and leaves the controller's own download function in place, so
// the request travels through the loader to the library.
TEST_F(CaptionLanguageProbesTest, TranslationCheckThroughTheDownloadHost) {
    // The loader opens the test host's panel; the host ends without an error,
    // but the pair is still not installed: a preparation error, not a silent stop.
    const std::filesystem::path frameworks = BRIMLO_TEST_CAPTION_HOST_FRAMEWORKS;
    CaptionDownloadHostLoader::setFrameworksFolderForTesting(frameworks / "whole");
    ScriptedServices scripted;
    // One state that repeats, so the question after the panel again finds the pair not installed.
    scripted.states = {Status::supported};
    // The temporary set of services may go at once: the copied function refers to the scripted
    // object, which lives until the end of the test.
    controller.languageProbeServices.translationStatus = scripted.services().translationStatus;

    Availability outcome;
    controller.ensureTranslationAvailable(CaptionLanguage("fr"), CaptionLanguage("es"), nullptr, {},
                                          [&](std::optional<platform::Error> error) {
                                              ++outcome.answers;
                                              outcome.error = std::move(error);
                                          });
    void* host = nullptr;
    FakeCaptionDownloadHostState* state = nullptr;
    const auto library = frameworks / "whole" / QX_CAPTION_DOWNLOAD_HOST_FILE;
    // The host's record is the process's: earlier tests may have left calls in it.
    ASSERT_TRUE(loop.runUntil(
        [&] {
            // With RTLD_NOLOAD the call yields a handle only if the library is already loaded. The
            // test therefore waits for the loader to load it, and then reads the same record the
            // loader's copy writes to.
            if (!host) host = ::dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
            if (!host) return false;
            state = reinterpret_cast<FakeHostStateFunction>(::dlsym(host, FAKE_HOST_STATE_SYMBOL))();
            // The newest call must be for this source and its request must still be pending, so a
            // call left by an earlier test, or one already completed, does not end the wait.
            return !state->calls.empty() && state->calls.back().source == "fr" &&
                   std::find(state->pending.begin(), state->pending.end(), state->calls.back().requestID) !=
                       state->pending.end();
        },
        10s));
    EXPECT_EQ(state->calls.back().target, "es");
    // Copied, so the identifier stays valid whatever completing the request does to the record.
    const std::string id = state->calls.back().requestID;
    EXPECT_EQ(outcome.answers, 0) << "waits for the panel";
    // The null error ends the request as a success from the host's side; the failure expected
    // below comes from the second status question.
    reinterpret_cast<FakeHostCompleteFunction>(::dlsym(host, FAKE_HOST_COMPLETE_SYMBOL))(id.c_str(), nullptr);
    loop.runUntil([&] { return outcome.answers > 0; }, 10s);
    ASSERT_EQ(outcome.answers, 1);
    ASSERT_TRUE(outcome.error);
    EXPECT_TRUE(CaptionsController::PreparationError::from(*outcome.error));
    // The same pair is asked about twice, once before the panel and once after it closed.
    EXPECT_EQ(scripted.asked, (std::vector<std::string>{"fr>es", "fr>es"}));
    ::dlclose(host);
}

// ---- job label ------------------------------------------------------------------------

TEST(CaptionLanguageProbesLabel, SpokenLanguageAndTargetJoinedByAnArrow) {
    // The last argument picks the language of the names, so the same kind of label reads Japanese
    // in one call and Japanisch in another.
    const CaptionLocale english("en"), german("de");
    EXPECT_EQ(captionJobLanguageLabel(CaptionLocale("ja"), std::nullopt, english), "Japanese");
    EXPECT_EQ(captionJobLanguageLabel(CaptionLocale("ja"), CaptionLanguage("en"), english),
              "Japanese \xE2\x86\x92 English");
    // A region in the spoken locale and a script in the target both stay visible in the label. The
    // escaped bytes are the UTF-8 form of the arrow.
    EXPECT_EQ(captionJobLanguageLabel(CaptionLocale("ja_JP"), CaptionLanguage("zh-Hant"), german),
              "Japanisch (Japan) \xE2\x86\x92 Chinesisch (Traditionell)");
    EXPECT_EQ(captionJobLanguageLabel(CaptionLocale("x1"), std::nullopt, english), "x1") << "no name: the identifier";

    // One label for the job's creation and for the queue's configuration.
    CaptionEngine::Configuration configuration;
    configuration.sourceLocale = CaptionLocale("ja_JP");
    configuration.targetLanguage = CaptionLanguage("en");
    // Both routes must build the same text; otherwise a job's label could change between its
    // creation and the queue.
    EXPECT_EQ(CaptionsController::jobLanguageLabel(configuration.sourceLocale, configuration.targetLanguage),
              CaptionTaskCenter::languageLabel(configuration));
    // Without a target the label has no arrow, and the names follow the interface language.
    EXPECT_EQ(CaptionsController::jobLanguageLabel(configuration.sourceLocale, std::nullopt),
              captionJobLanguageLabel(configuration.sourceLocale, std::nullopt, captionInterfaceLocale()));
}

}  // namespace

// What a person reads in a window, rendered under the offscreen platform with
// the program's own string tables: the welcome screen and the screen after a
// failed open show English words, never keys.
#include "ui/PlayerViewController.hpp"

#include "doubles/FakePlayerEngine.hpp"
#include "support/LocalizedText.hpp"
#include "ui/PlayerWindowController.hpp"
#include "ui/WelcomeWindow.hpp"

#include "BrimloPlayerZovudArod/QXPlayerErrors.hpp"
#include "brimlo/testing/Fixtures.hpp"
#include "brimlo/testing/HostBundle.hpp"
#include "platform/Bundle.hpp"
#include "platform/UserDefaults.hpp"

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

// Builds real player windows over a fake engine and compares the exact texts they show with the
// English ones expected. The fixture installs a text lookup before any window exists, and
// makeWindow hands the window a fake engine factory, defaults in a scratch folder, the real
// welcome window and an alert that is only recorded. The tests bring a window into a state, then
// renderedTexts collects the strings from its widgets and expectNoKeys looks for lookup keys left
// untranslated. The window's callbacks hold a pointer to the fixture, so a window must not outlive
// the test that made it.
class RenderedText : public ::testing::Test {
protected:
    RenderedText() {
        brimlo::testing::useEnglishHostBundle();
        // As the program does: texts from the string tables of the bundle it runs from.
        setTextLookup([](std::string_view key) { return platform::localizedString(std::string(key)); });
    }
    // An empty lookup replaces the one from the constructor, so this fixture's lookup does not
    // stay installed after the test.
    ~RenderedText() override { setTextLookup({}); }

    std::shared_ptr<PlayerWindowController> makeWindow() {
        PlayerViewController::Dependencies d;
        d.engineFactory = &factory;
        d.defaults = &defaults;
        // The root widget owns the welcome window as its Qt parent, so the shared pointer gets a
        // deleter that does nothing. An ordinary one would delete the window a second time.
        d.makeWelcome = [this](QWidget* root) -> std::shared_ptr<WelcomeScreen> {
            return std::shared_ptr<WelcomeScreen>(new WelcomeWindow(root, defaults), [](WelcomeScreen*) {});
        };
        // Only the title is looked up; the message is recorded as it arrives. The two parts are
        // joined with " / ", which the last expectation of the failure test spells out.
        d.presentAlert = [this](const std::string& titleKey, const std::string& message) {
            alerts.push_back(localizedText(titleKey) + " / " + message);
        };
        return PlayerWindowController::create(false, false, std::move(d));
    }

    // Renders the window into an image, as a screenshot does, and returns the
    // texts drawn in it, top to bottom: the welcome screen's, then the labels'.
    static std::vector<std::string> renderedTexts(QWidget& window) {
        // Lets pending show and layout events run first, so that the size and the label positions
        // read below are settled.
        QApplication::processEvents();
        QImage image(window.size(), QImage::Format_ARGB32);
        // A new QImage holds uninitialised pixels, so it is cleared before the window is drawn
        // over it.
        image.fill(Qt::transparent);
        window.render(&image);
        // A window of zero width or height would give a null image, and this reports it.
        EXPECT_FALSE(image.isNull());
        std::vector<std::string> texts;
        for (WelcomeWindow* welcome : window.findChildren<WelcomeWindow*>()) {
            // isVisibleTo asks whether the widget would show if the window did, so a welcome
            // screen hidden inside the window is left out.
            if (!welcome->isVisibleTo(&window)) continue;
            for (auto& text : welcome->welcomeView().visibleTexts()) texts.push_back(std::move(text));
        }
        std::vector<std::pair<int, std::string>> found;
        for (QLabel* label : window.findChildren<QLabel*>()) {
            if (!label->isVisibleTo(&window) || label->text().isEmpty()) continue;
            // A label's position is relative to its own parent; mapped to the window, labels from
            // different containers can be compared by height.
            const int y = label->mapTo(&window, QPoint(0, 0)).y();
            // A label of several lines gives one entry a line, all with the label's own y: "A\nB"
            // at y 40 becomes (40, A) and (40, B).
            for (const QString& line : label->text().split('\n')) found.emplace_back(y, line.toStdString());
        }
        // The sort must be stable: lines of one label share the same y and would otherwise be free
        // to change places.
        std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& [y, text] : found) texts.push_back(std::move(text));
        return texts;
    }

    static void expectNoKeys(const std::vector<std::string>& texts) {
        // A key starts with a small letter and has at least one dot between runs of letters and
        // digits: "error.openFailed" matches, while "Version 1.0 (0)" and "BrimloPlayer" do not. A
        // key without a dot would not be noticed here.
        static const QRegularExpression key("^[a-z][A-Za-z0-9]*(\\.[A-Za-z0-9]+)+$");
        for (const auto& text : texts) EXPECT_FALSE(key.match(QString::fromStdString(text)).hasMatch()) << text;
    }

    brimlo::testing::ScratchDir scratch;
    // Initialised from scratch, so it must stay declared after it.
    platform::UserDefaults defaults{scratch.path() / "defaults.json"};
    FakePlayerEngineFactory factory;
    std::vector<std::string> alerts;
};

TEST_F(RenderedText, TheWelcomeScreenSpeaksEnglish) {
    auto window = makeWindow();
    window->window()->show();
    window->playerVC().showWelcome();
    const auto texts = renderedTexts(*window->window());
    EXPECT_EQ(texts, (std::vector<std::string>{"No recent files yet. Drop a video here to play it.", "BrimloPlayer",
                                               "Version 1.0 (0)", "Open Video…", "Ctrl+O"}));
    expectNoKeys(texts);
    EXPECT_EQ(window->window()->windowTitle(), "") << "the welcome screen hides the window's title";
}

TEST_F(RenderedText, AFailedOpenSaysWhatWentWrongInWords) {
    struct Row {
        const char* diagnosis;
        const char* reason;
    };
    // Each diagnosis the engine can attach to its error, with the sentence the window must show
    // for it.
    const Row rows[] = {
        {"openFailed", "The file could not be opened."},
        {"zeroHead", "The file is incomplete or damaged."},
        {"noPlayableTrack", "The file has no video or sound that can be played."},
        {"decoderCreate", "This video format is not supported."},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.diagnosis);
        auto window = makeWindow();
        window->window()->show();
        window->playerVC().showWelcome();
        window->playerVC().open(platform::Url::fileURL("/m/broken.mkv"));
        // The factory is shared by the rows, so its last engine is fetched anew for each row's
        // window.
        FakePlayerEngine& engine = *factory.last();
        platform::Error error;
        error.domain = "QXDemuxerError";
        // The description is the same in each row, so the differing reasons expected below can
        // only come from the diagnosis in userInfo.
        error.localizedDescription = platform::localizedString("error.openFailed");
        error.userInfo[QXPlayerErrorPhaseKey] = std::string("open");
        error.userInfo[QXPlayerErrorDiagnosisKey] = std::string(r.diagnosis);
        error.userInfo[QXPlayerErrorTerminalKey] = true;
        if (auto d = engine.delegate.lock()) d->playerCoreDidFailWithError(engine, error);
        engine.report(PlayerEngineState::failed);
        const auto texts = renderedTexts(*window->window());
        EXPECT_EQ(texts, (std::vector<std::string>{"Can't play this file", r.reason, "BrimloPlayer", "Open…", "Retry",
                                                   "Version 1.0 (0)", "Open Video…", "Ctrl+O"}));
        expectNoKeys(texts);
    }
    // With the welcome screen up, the failures above were told in the window itself and raised no
    // alert.
    EXPECT_TRUE(alerts.empty());

    // A file the engine refuses at once, in a window that plays another: the alert, in words.
    auto window = makeWindow();
    window->playerVC().open(platform::Url::fileURL("/m/good.mkv"));
    window->playerVC().open(platform::Url::other("https", "//example.org/a.mp4"));
    // Stops the test here if no alert came, since front() on an empty vector is undefined.
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts.front(), "This file could not be played / refused");
}

}  // namespace

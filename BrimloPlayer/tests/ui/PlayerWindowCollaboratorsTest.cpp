// The collaborators over a scripted host instead of a view controller: they
// read the session the host publishes, reach the engine and the presentation
// only through it, and once the host is gone every callback they were handed
// does nothing.
#include "doubles/FakePlayerEngine.hpp"
#include "doubles/NullHostView.hpp"
#include "ui/PlayerView.hpp"
#include "ui/PlayerWindowCollaborators.hpp"

#include "BrimloPlayerZovudArod/QXPlayerErrors.hpp"
#include "brimlo/testing/Fixtures.hpp"
#include "platform/UserDefaults.hpp"

#include <gtest/gtest.h>

#include <QWidget>

#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace {

namespace pc = player_command;

// What the host was asked; kept outside it so it can be read after the host goes.
struct HostRecord {
    std::vector<PlayerPresentationEvent> presentations;
    std::vector<PlayerCommandEffect> changes;
    std::vector<platform::Url> opened;
};

// A host driven by its fields: tests set `published` and `engineValue` directly, and since
// session() returns a reference, the collaborators see a change the next time they ask. Calls that
// matter to the tests go to the record; the others do nothing.
class ScriptedHost : public PlayerWindowHost {
public:
    explicit ScriptedHost(HostRecord& record) : record(record) {}
    const PlayerWindowSession& session() const override { return published; }
    PlayerEngine* engine() const override { return engineValue; }
    QWidget* view() override { return &root; }
    QWidget* hostWindow() const override { return nullptr; }
    void open(const platform::Url& url) override { record.opened.push_back(url); }
    void applyPresentation(const PlayerPresentationEvent& event) override { record.presentations.push_back(event); }
    void refreshPresentation() override {}
    void presentationChanged(PlayerCommandEffect effect) override { record.changes.push_back(effect); }
    MotionPresentation motionPresentation() const override { return MotionPresentation::noMedia(); }
    void layoutViews() override {}
    bool keyReleasedAhead(std::uint16_t) const override { return false; }
    void confirmClearHistory() override {}

    // Held by reference, so the record must outlive the host; the fixture declares it first.
    HostRecord& record;
    PlayerWindowSession published;
    PlayerEngine* engineValue = nullptr;
    QWidget root;
};

// An error in the engine's own domain, with a diagnosis attached in its user info, as input for
// the failure handling.
platform::Error engineError() {
    platform::Error e;
    e.domain = "QXPlayerError";
    e.userInfo[QXPlayerErrorDiagnosisKey] = std::string("zeroHead");
    return e;
}

// Builds the collaborators around a scripted host, a fake engine and a real PlayerView. The host
// starts with no engine and a default session, so each test publishes just what it needs.
class PlayerWindowCollaboratorsTest : public ::testing::Test {
protected:
    PlayerWindowCollaboratorsTest() {
        deps.mainExecutor = platform::mainExecutor();
        deps.gate = nullptr;
        deps.defaults = &defaults;
        // Only the title is kept; the message text is not checked here.
        deps.presentAlert = [this](const std::string& title, const std::string&) { alerts.push_back(title); };
        host = std::make_shared<ScriptedHost>(record);
        parts = PlayerWindowCollaborators::create(host, deps, view);
    }
    // The collaborators were given the view, so they go first. The view has no parent and is
    // deleted by hand; if something else deleted it already, the QPointer is null and the delete
    // does nothing.
    ~PlayerWindowCollaboratorsTest() override {
        parts.reset();
        delete view.data();
    }

    brimlo::testing::ScratchDir scratch;
    // Initialised from the scratch directory's path, so `scratch` has to stay declared above it,
    // just as `hostView` has to stay above `engine`.
    platform::UserDefaults defaults{scratch.path() / "defaults.json"};
    NullHostView hostView;
    FakePlayerEngine engine{hostView};
    PlayerWindowDependencies deps;
    std::vector<std::string> alerts;
    HostRecord record;
    QPointer<PlayerView> view = new PlayerView;
    std::shared_ptr<ScriptedHost> host;
    std::shared_ptr<PlayerWindowCollaborators> parts;
};

TEST_F(PlayerWindowCollaboratorsTest, CommandsFollowThePublishedSessionAndReachTheEngineThroughTheHost) {
    // Media info needs both a published session and an engine. The three calls try the session
    // alone, the engine alone and then both, and only the last raises an alert.
    host->published.hasMediaSession = true;
    parts->commands().perform(pc::Simple{PlayerSimpleCommand::mediaInfo});
    EXPECT_TRUE(alerts.empty()) << "no engine yet: nothing to describe";

    host->engineValue = &engine;
    engine.mediaInfoRows = {{"Codec", "h264"}};
    host->published.hasMediaSession = false;
    parts->commands().perform(pc::Simple{PlayerSimpleCommand::mediaInfo});
    EXPECT_TRUE(alerts.empty()) << "no session published: the command is dropped";
    host->published.hasMediaSession = true;
    parts->commands().perform(pc::Simple{PlayerSimpleCommand::mediaInfo});
    EXPECT_EQ(alerts, std::vector<std::string>{"alert.mediaInfo.title"});

    parts->commands().perform(pc::SetRate{1.5});
    EXPECT_EQ(engine.playbackRateValue, 1.5);
    // The rate change is the only effect reported to the host, so the media info commands before
    // it reported none.
    EXPECT_EQ(record.changes, std::vector<PlayerCommandEffect>{PlayerCommandEffect::rate});
}

TEST_F(PlayerWindowCollaboratorsTest, AnEngineErrorMarksAWarningInTheHostsPresentation) {
    host->engineValue = &engine;
    parts->failures().engineFailed(engineError());
    // Stops the test here if nothing was presented, since the next line reads the first entry.
    ASSERT_EQ(record.presentations.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<presentation_event::RecoverableWarning>(record.presentations[0]));
}

TEST_F(PlayerWindowCollaboratorsTest, NothingReachesAHostThatIsGone) {
    // Engine and session are both in place before the host goes, so the silence below comes from
    // the missing host and not from a missing engine or session.
    host->engineValue = &engine;
    host->published.hasMediaSession = true;
    // The fixture drops its reference here. The collaborators must not hold one that keeps the
    // host alive, or the calls below would still reach it.
    host.reset();
    parts->failures().engineFailed(engineError());
    parts->commands().perform(pc::SetRate{1.5});
    parts->commands().perform(pc::Simple{PlayerSimpleCommand::mediaInfo});
    parts->showMediaInfo();
    parts->updateCursorHasVideo();
    EXPECT_TRUE(record.presentations.empty());
    EXPECT_TRUE(record.changes.empty());
    EXPECT_TRUE(alerts.empty());
    EXPECT_EQ(engine.playbackRateValue, 1.0) << "the engine is reached only through a living host";
}

}  // namespace

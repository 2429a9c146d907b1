// The failure presenter with the window's pieces as plain callbacks: the
// empty state offers the failed request again and retries it once, a waited
// download retries by itself only while its empty state shows, and a refused
// open alerts instead while a session plays on.
#include "doubles/FakeWelcomeScreen.hpp"
#include "ui/PlayerFailurePresenter.hpp"

#include "BrimloPlayerZovudArod/QXPlayerErrors.hpp"

#include <gtest/gtest.h>

namespace {

// The diagnosis goes in twice: in the description, which the tests read back as alert text
// ("failed: decoderCreate"), and under the diagnosis key. In the tests below zeroHead ends as the
// reason incomplete and decoderCreate as unsupported.
platform::Error terminalError(const char* diagnosis) {
    platform::Error e;
    e.domain = "QXPlayerError";
    e.code = -1;
    e.localizedDescription = std::string("failed: ") + diagnosis;
    e.userInfo[QXPlayerErrorDiagnosisKey] = std::string(diagnosis);
    e.userInfo[QXPlayerErrorTerminalKey] = true;
    return e;
}

class PlayerFailurePresenterTest : public ::testing::Test {
protected:
    // The callbacks capture this and record into the fields below, so a test reads what the
    // presenter asked of its window straight from those vectors.
    PlayerFailurePresenterTest() {
        PlayerFailurePresenter::Environment environment;
        environment.presentAlert = [this](const std::string& key, const std::string& message) {
            // Key and message are joined with a bar so that one string comparison checks both.
            alerts.push_back(key + "|" + message);
        };
        environment.emptyStateShown = [this](PlayerFailureReason reason) { emptyStates.push_back(reason); };
        environment.welcome = [this]() -> WelcomeScreen* { return &welcome; };
        // Reads the field at the moment of the call, so a test can change the request after a
        // failure and see which one the presenter kept.
        environment.openRequest = [this] { return request; };
        environment.open = [this](const platform::Url& url) { opened.push_back(url); };
        presenter = PlayerFailurePresenter::create(std::move(environment));
    }

    FakeWelcomeScreen welcome;
    std::optional<platform::Url> request = platform::Url::fileURL("/m/part.mp4");
    std::vector<std::string> alerts;
    std::vector<PlayerFailureReason> emptyStates;
    std::vector<platform::Url> opened;
    // Declared last, so this reference is dropped first, while the fields its callbacks write to
    // still exist.
    std::shared_ptr<PlayerFailurePresenter> presenter;
};

TEST_F(PlayerFailurePresenterTest, TheEmptyStateRetriesTheFailedRequestOnce) {
    // The failure alone shows nothing. The presenter holds it until showPendingEmptyState is
    // called, and the reason reaches the window then.
    presenter->engineFailed(terminalError("zeroHead"));
    EXPECT_TRUE(emptyStates.empty()) << "terminal before the failed state: remembered";
    presenter->showPendingEmptyState();
    ASSERT_EQ(emptyStates, std::vector<PlayerFailureReason>{PlayerFailureReason::incomplete});
    EXPECT_EQ(presenter->lastFailedOpenURL(), request);
    // Stops the test here if no retry was handed over, because it is called a few lines down.
    ASSERT_TRUE(welcome.retry);
    EXPECT_TRUE(welcome.retryEnabled);

    request = platform::Url::fileURL("/m/other.mp4");  // later requests do not change what is offered
    welcome.retry();
    EXPECT_FALSE(welcome.retryEnabled) << "a second press cannot start a second open";
    EXPECT_EQ(opened, std::vector<platform::Url>{platform::Url::fileURL("/m/part.mp4")});

    presenter->clear();
    EXPECT_EQ(presenter->shownFailureReason(), std::nullopt);
    // Called past the button, directly on the presenter: after clear there is no failed URL, so
    // the count of opens stays at 1.
    presenter->retryFailedOpen();
    EXPECT_EQ(opened.size(), 1u) << "nothing left to retry";
}

TEST_F(PlayerFailurePresenterTest, AWaitedDownloadRetriesOnlyWhileItsEmptyStateShows) {
    // Nothing has failed yet, so a ready source has no request to open.
    presenter->waitedSourceReady();
    EXPECT_TRUE(opened.empty());
    presenter->engineFailed(terminalError("zeroHead"));
    presenter->showPendingEmptyState();
    presenter->waitedSourceReady();
    EXPECT_TRUE(opened.empty()) << "an incomplete file does not wait for anything";

    // Drops the incomplete failure first, so that the second half starts with nothing shown or
    // pending.
    presenter->clear();
    presenter->engineFailed(terminalError("indexAtTailDownloading"));
    presenter->showPendingEmptyState();
    // Only the notice changes to its stalled wording; the wait goes on, as the retry after it
    // shows.
    presenter->stillWaitingForIndex(true);
    EXPECT_EQ(welcome.failureNotice, "emptyState.title.waitingForDownload / emptyState.reason.waitingForIndexStalled");
    presenter->waitedSourceReady();
    EXPECT_EQ(opened, std::vector<platform::Url>{*request});
}

TEST_F(PlayerFailurePresenterTest, ARefusedOpenAlertsWhileASessionPlaysOnElseShowsTheEmptyState) {
    // The second argument tells whether a session plays on: true leads to the alert, false to the
    // empty state.
    presenter->openRefused(terminalError("decoderCreate"), true);
    EXPECT_EQ(alerts, std::vector<std::string>{"alert.playFailed|failed: decoderCreate"});
    EXPECT_TRUE(emptyStates.empty());
    EXPECT_EQ(presenter->shownFailureReason(), std::nullopt) << "the alert leaves nothing pending";

    // The same error again with no session behind it. The alert count stays at 1, so the user is
    // told once, by the empty state.
    presenter->openRefused(terminalError("decoderCreate"), false);
    EXPECT_EQ(alerts.size(), 1u);
    EXPECT_EQ(emptyStates, std::vector<PlayerFailureReason>{PlayerFailureReason::unsupported});
}

}  // namespace

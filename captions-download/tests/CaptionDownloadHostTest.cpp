// The download host's requests with a preparation of the test's own: one
// request per id, every way of cancelling, where the panel opens.
#include "CaptionDownloadHost.hpp"
#include "DownloadHostView.hpp"
#include "PackageInstallPreparation.hpp"

#include "platform/TranslationPackages.hpp"

#include "CaptionDownloadHostEntry.h"

#include <dlfcn.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace {

// Does no work of its own: a test ends it through finish, reports progress through the stored
// context, and reads the two counters to see what the request asked of it.
struct FakePreparation : LanguagePreparation {
    PreparationContext context;
    Done done;
    int prepares = 0;
    int cancels = 0;

    void prepare(Done d) override {
        ++prepares;
        done = std::move(d);
    }
    void cancel() override {
        // Counted even before prepare, when done is still empty and there is nothing to end.
        ++cancels;
        // A running one reports its own end a moment later, as the package system does.
        if (!done) return;
        // The error is deliberately not the cancel error, so a test can see the request replace
        // it. The timer holds a bare pointer, which stays valid because the fixture's vector still
        // owns this object.
        QTimer::singleShot(0, qApp, [this] { finish(platform::Error{"dev.test", 9, "stopped", {}}); });
    }
    // Takes done out before calling it, so a second finish does nothing and a test can't cause a
    // double completion by itself.
    void finish(std::optional<platform::Error> result) {
        if (auto d = std::move(done)) {
            done = nullptr;
            d(std::move(result));
        }
    }
};

// What one completion received. Counting the calls lets a test tell "exactly once" from "at least
// once".
struct Outcome {
    int calls = 0;
    std::optional<platform::Error> error;
};

// Gives each test a host whose preparations it can inspect and end by hand. Requests live in the
// host's static map, so every test must have ended its own by TearDown.
class CaptionDownloadHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each new preparation is also kept here, so its counters can still be read after the
        // request has let go of it.
        QXCaptionDownloadHost::setPreparationFactory([this](const PreparationContext& context) {
            auto p = std::make_shared<FakePreparation>();
            p->context = context;
            preparations.push_back(p);
            return p;
        });
    }
    void TearDown() override {
        // The factory installed in SetUp captures this fixture and must not stay behind once the
        // fixture is gone.
        QXCaptionDownloadHost::setPreparationFactory({});
        spin();
        EXPECT_TRUE(QXCaptionDownloadHost::requests().empty());
    }
    // Several rounds, because handling one event can post another: a finished request closes its
    // panel, which is then deleted later still.
    static void spin() {
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            // Outside a running event loop processEvents doesn't carry out deleteLater, so those
            // deletions are sent explicitly. The checks that a panel is gone depend on it.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
    // For steps that wait on a worker thread, where a fixed number of rounds could be too few. The
    // condition is evaluated once more at the end, so one that comes true right at the time limit
    // still counts.
    static bool spinUntil(const std::function<bool()>& done, int ms = 5000) {
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return done();
    }
    // Keeps a reference, so the outcome must outlive its request.
    DownloadRequest::Completion recordInto(Outcome& outcome) {
        return [&outcome](std::optional<platform::Error> error) {
            ++outcome.calls;
            outcome.error = std::move(error);
        };
    }
    // Asks for exactly one call as well as the error, so a request that was answered twice fails
    // here too.
    static bool isCancel(const Outcome& o) {
        return o.calls == 1 && o.error && o.error->domain == "NSCocoaErrorDomain" && o.error->code == 3072;
    }
    // Null for an id that is not in flight. The QPointer turns null when the panel is deleted,
    // which is how the tests see it go.
    static QPointer<DownloadPanel> panelOf(const std::string& id) {
        auto it = QXCaptionDownloadHost::requests().find(id);
        return it == QXCaptionDownloadHost::requests().end() ? nullptr : it->second->panel;
    }

    std::vector<std::shared_ptr<FakePreparation>> preparations;
};

}  // namespace

TEST_F(CaptionDownloadHostTest, ASecondCallWithTheSameIdIsCancelledAndTheFirstGoesOn) {
    Outcome first, second;
    QXCaptionDownloadHost::downloadWithSource("en", "ca", nullptr, "r1", recordInto(first));
    QPointer<DownloadPanel> panel = panelOf("r1");
    ASSERT_TRUE(panel);
    QXCaptionDownloadHost::downloadWithSource("en", "ca", nullptr, "r1", recordInto(second));
    // Checked before any event is processed, so the refusal must come from inside the second call.
    EXPECT_TRUE(isCancel(second)) << "answered at once";
    spin();
    // Two calls but one preparation: the refused call never reached the factory.
    ASSERT_EQ(preparations.size(), 1u);
    EXPECT_EQ(preparations[0]->prepares, 1);
    EXPECT_EQ(preparations[0]->context.source, "en");
    EXPECT_EQ(preparations[0]->context.target, "ca");
    EXPECT_TRUE(panel && panel->isVisible());
    EXPECT_EQ(first.calls, 0);

    // A first percentage takes the view out of its busy state.
    preparations[0]->context.progress(40);
    auto* view = panel->findChild<DownloadHostView*>();
    ASSERT_NE(view, nullptr);
    EXPECT_FALSE(view->isBusy());
    preparations[0]->finish(std::nullopt);
    // No spin is needed, because the completion runs inside finish. Only the panel's deletion
    // waits for the event loop.
    EXPECT_EQ(first.calls, 1);
    EXPECT_FALSE(first.error);
    spin();
    EXPECT_FALSE(panel) << "closed and gone";
}

TEST_F(CaptionDownloadHostTest, ACancelBeforeThePreparationArrivesEndsAtOnceAndCancelsItLater) {
    Outcome outcome;
    QXCaptionDownloadHost::downloadWithSource("fr", "es", nullptr, "r2", recordInto(outcome));
    QPointer<DownloadPanel> panel = panelOf("r2");
    // No event has been processed since the download call, so the request has no running
    // preparation to wait for and can answer at once.
    QXCaptionDownloadHost::cancelWithRequestID("r2");
    EXPECT_TRUE(isCancel(outcome));
    EXPECT_TRUE(QXCaptionDownloadHost::requests().empty());
    spin();
    EXPECT_FALSE(panel);
    ASSERT_EQ(preparations.size(), 1u);
    // The preparation still arrives afterwards, but it is only cancelled and never started.
    EXPECT_EQ(preparations[0]->prepares, 0);
    EXPECT_EQ(preparations[0]->cancels, 1);
    // The id is no longer in flight, so this second cancel must find nothing to answer.
    QXCaptionDownloadHost::cancelWithRequestID("r2");
    EXPECT_EQ(outcome.calls, 1) << "exactly once";
}

TEST_F(CaptionDownloadHostTest, CancellingDuringThePreparationEndsOnceWithTheCancelError) {
    for (const bool byCloseButton : {false, true}) {
        SCOPED_TRACE(byCloseButton ? "close button" : "by id");
        // Lets each round expect exactly one preparation.
        preparations.clear();
        Outcome outcome;
        QXCaptionDownloadHost::downloadWithSource("es", "pt", nullptr, "r3", recordInto(outcome));
        QPointer<DownloadPanel> panel = panelOf("r3");
        spin();
        ASSERT_EQ(preparations.size(), 1u);
        ASSERT_EQ(preparations[0]->prepares, 1);
        if (byCloseButton) {
            // close returns false when the panel refuses its close event. It cancels the request
            // instead and goes away once that has ended.
            EXPECT_FALSE(panel->close()) << "the panel waits for the request";
        } else {
            QXCaptionDownloadHost::cancelWithRequestID("r3");
        }
        EXPECT_EQ(preparations[0]->cancels, 1);
        EXPECT_EQ(outcome.calls, 0) << "the running preparation reports first";
        spin();
        // The fake ended with "dev.test" 9, yet the caller sees "NSCocoaErrorDomain" 3072.
        EXPECT_TRUE(isCancel(outcome)) << "its own error became the cancel error";
        EXPECT_FALSE(panel);
        EXPECT_TRUE(QXCaptionDownloadHost::requests().empty());
    }
}

TEST_F(CaptionDownloadHostTest, AFailedPreparationIsHandedOnAndUnknownIdsAreIgnored) {
    Outcome outcome;
    QXCaptionDownloadHost::downloadWithSource("eo", "en", nullptr, "r4", recordInto(outcome));
    // A cancel for another id must leave r4 running, which the finish below then proves.
    QXCaptionDownloadHost::cancelWithRequestID("not-in-flight");
    spin();
    ASSERT_EQ(preparations.size(), 1u);
    preparations[0]->finish(platform::Error{"dev.test", 2, "no package system", {}});
    ASSERT_EQ(outcome.calls, 1);
    ASSERT_TRUE(outcome.error);
    // Without a cancel the preparation's error passes through with its code and text unchanged.
    EXPECT_EQ(outcome.error->code, 2);
    EXPECT_EQ(outcome.error->localizedDescription, "no package system");
}

TEST_F(CaptionDownloadHostTest, ThePanelOpensOverAVisibleParentElseCentredOnTheScreen) {
    QWidget parent;
    parent.setGeometry(100, 100, 800, 600);
    const QPoint screenCentre = QGuiApplication::primaryScreen()->availableGeometry().center();
    // The order matters: once shown, the parent stays visible, so the hidden case has to come
    // before it.
    for (const int mode : {0, 1, 2}) {  // absent, hidden, visible
        SCOPED_TRACE(mode);
        if (mode == 2) parent.show();
        Outcome outcome;
        QXCaptionDownloadHost::downloadWithSource("en", "es", mode == 0 ? nullptr : &parent, "r5", recordInto(outcome));
        QPointer<DownloadPanel> panel = panelOf("r5");
        ASSERT_TRUE(panel);
        const QPoint expected = mode == 2 ? parent.frameGeometry().center() : screenCentre;
        // The offset is half of the 300 by 84 panel, so a panel at (349, 357) has its centre at
        // (499, 399). Two pixels in total are allowed for rounding.
        EXPECT_LE((panel->pos() + QPoint(150, 42) - expected).manhattanLength(), 2);
        EXPECT_EQ(panel->size(), QSize(300, 84));
        // Ends the request while this round's outcome still exists, and frees the id r5 for the
        // next round.
        QXCaptionDownloadHost::cancelWithRequestID("r5");
        EXPECT_TRUE(isCancel(outcome));
        spin();
    }
}

// The package install itself: the package system is asked off the interface
// thread, the person is asked first, and without a package system on the
// bus the request fails naming the package and the command that installs it;
// that message stays over the window, whole and selectable, until dismissed.
TEST_F(CaptionDownloadHostTest, WithoutPackageKitTheFailureNamesThePackageAndItsCommand) {
    const std::thread::id mainThread = std::this_thread::get_id();
    // Atomic because the query runs on a pool thread while the test reads the counts on the main
    // one.
    std::atomic<int> queries{0};
    std::atomic<int> queriesOnMain{0};
    platform::translation::setPackageQuery([&](const std::vector<std::string>& names) {
        ++queries;
        if (std::this_thread::get_id() == mainThread) ++queriesOnMain;
        std::map<std::string, platform::translation::PackageState> known;
        for (const auto& name : names)
            if (name == "apertium-eng-cat") known[name] = {true, false};
        return known;
    });
    // Replaces the fake with the real preparation. No connection has this bus name, so the bus is
    // not connected and the install must fail whatever the machine has installed.
    QXCaptionDownloadHost::setPreparationFactory([](const PreparationContext& context) {
        return std::make_shared<PackageInstallPreparation>(context, QDBusConnection(QStringLiteral("no-such-bus")));
    });
    QWidget window;
    window.setGeometry(100, 100, 800, 600);
    window.show();
    // Finds the box by its object name, since a message box is a top-level window even with a
    // parent. The visibility test leaves out one that is closed but not yet deleted.
    const auto failureAlert = [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w);
                box && box->objectName() == PackageInstallPreparation::kFailureAlertName && box->isVisible())
                return box;
        return static_cast<QMessageBox*>(nullptr);
    };
    for (const bool consent : {false, true}) {
        SCOPED_TRACE(consent ? "install" : "declined");
        Outcome outcome;
        QXCaptionDownloadHost::downloadWithSource("ca", "en", &window, "r6", recordInto(outcome));
        QPointer<DownloadPanel> panel = panelOf("r6");
        ASSERT_TRUE(panel);
        QMessageBox* question = nullptr;
        // The question opens only after the worker has answered. It is looked for among the
        // panel's children, and the panel is tested each time because it may go meanwhile.
        ASSERT_TRUE(spinUntil([&] { return (question = panel ? panel->findChild<QMessageBox*>() : nullptr) != nullptr; }))
            << "asked before anything is installed";
        EXPECT_NE(question->text().indexOf(QStringLiteral("apertium-eng-cat")), -1);
        for (QAbstractButton* button : question->buttons()) {
            const bool install = question->buttonRole(button) == QMessageBox::AcceptRole;
            // With consent false the install button gives true and is passed over, and the cancel
            // button gives false and is clicked. With consent true it is the other way round.
            if (install == consent) {
                button->click();
                break;
            }
        }
        ASSERT_TRUE(spinUntil([&] { return outcome.calls > 0; }));
        ASSERT_EQ(outcome.calls, 1);
        ASSERT_TRUE(outcome.error);
        if (!consent) {
            EXPECT_TRUE(isCancel(outcome));
            EXPECT_EQ(failureAlert(), nullptr) << "a declined install is no failure to show";
            continue;
        }
        EXPECT_EQ(outcome.error->domain, kDownloadErrorDomain);
        EXPECT_NE(outcome.error->localizedDescription.find("sudo apt install apertium-eng-cat"), std::string::npos)
            << outcome.error->localizedDescription;
        // Lets the panel be deleted, which shows that the failure box does not depend on it.
        spin();
        EXPECT_FALSE(panel) << "closed with its request";
        QMessageBox* failure = failureAlert();
        ASSERT_NE(failure, nullptr) << "the failure stays up after the panel closed";
        EXPECT_EQ(failure->parentWidget(), &window) << "over the player window";
        EXPECT_EQ(failure->text().toStdString(), outcome.error->localizedDescription) << "whole";
        EXPECT_TRUE(failure->textInteractionFlags() & Qt::TextSelectableByMouse) << "the command can be copied";
        failure->close();
        spin();
        EXPECT_EQ(failureAlert(), nullptr) << "gone once dismissed";
    }
    // At least one query must have run, or the count of zero on the main thread would prove
    // nothing.
    EXPECT_GE(queries.load(), 1);
    EXPECT_EQ(queriesOnMain.load(), 0) << "the package system is never asked on the interface thread";

    // No package brings the pair: said over the window too.
    platform::translation::setPackageQuery(
        [](const std::vector<std::string>&) { return std::map<std::string, platform::translation::PackageState>{}; });
    Outcome outcome;
    // The query now knows no package at all, so the request ends without a question and nothing
    // has to be clicked.
    QXCaptionDownloadHost::downloadWithSource("ca", "en", &window, "r7", recordInto(outcome));
    ASSERT_TRUE(spinUntil([&] { return outcome.calls > 0; }));
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code, static_cast<std::int64_t>(DownloadErrorCode::noPackage));
    spin();
    QMessageBox* failure = failureAlert();
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->text().toStdString(), outcome.error->localizedDescription);
    failure->close();
    spin();
    // Takes the test's query out again so that it doesn't answer for later tests.
    platform::translation::setPackageQuery({});
}

// The shipped library through its C edge, as the application reaches it.
TEST(CaptionDownloadHostLibrary, ExportsItsTableAndAnswersThroughTheCEdge) {
    // RTLD_NOW resolves every function at load time, so an undefined one fails here and not at its
    // first call.
    void* handle = ::dlopen(BRIMLO_CAPTIONS_UI_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    const auto* entry = static_cast<const QXCaptionDownloadHostEntry*>(::dlsym(handle, QX_CAPTION_DOWNLOAD_HOST_SYMBOL));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->version, QX_CAPTION_DOWNLOAD_HOST_VERSION);
    // A table laid out differently from the header this test was built with shows up as another
    // size.
    EXPECT_EQ(entry->size, sizeof(QXCaptionDownloadHostEntry));
    // Holds a copy of the domain, because the error's strings are valid only during the completion
    // call.
    struct Seen {
        int calls = 0;
        std::string domain;
        std::int64_t code = 0;
    } seen;
    // Captures nothing, so it converts to the plain function pointer the C table takes. Its state
    // travels through the context pointer.
    const auto completion = [](void* context, const QXCaptionDownloadError* error) {
        auto* s = static_cast<Seen*>(context);
        ++s->calls;
        if (error) {
            s->domain = error->domain;
            s->code = error->code;
        }
    };
    entry->downloadWithSource("en", "ca", nullptr, "edge-1", completion, &seen);
    EXPECT_EQ(seen.calls, 0);
    entry->cancelWithRequestID("edge-1");
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.domain, "NSCocoaErrorDomain");
    EXPECT_EQ(seen.code, 3072);
    // Gives a wrongly repeated completion the chance to arrive before the count is checked again.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
    EXPECT_EQ(seen.calls, 1);
}

int main(int argc, char** argv) {
    // Must be set before QApplication picks its platform. The last argument, 0, keeps a value that
    // is already in the environment, so the tests can still be run on a real display.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

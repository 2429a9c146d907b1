// The format dialog's side of the default-player association against a
// scripted desktop: applying formats records only those whose request the
// desktop took and runs onApplied only then, with a notice when all took and
// an alert otherwise; the dialog's first box states come from one snapshot
// of the desktop's associations.
#include "ui/DefaultPlayerDialogs.hpp"

#include "doubles/ScriptedDesktop.hpp"
#include "support/LocalizedText.hpp"
#include "ui/QtTestSupport.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "platform/PluralFormat.hpp"
#include "platform/UserDefaults.hpp"
#include "platform/VirtualClock.hpp"

#include <QApplication>
#include <QMessageBox>

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// Checks what is stored, called back and shown after formats are applied, and where the initial
// ticks come from. The first test runs a table of outcomes, each with its own desktop, defaults
// and window, pumping the virtual scheduler until a notice or an alert appears. Alerts are looked
// up across the whole application, so each case must close its own before the next begins. The
// second test makes the live desktop and its snapshot disagree, so the result reveals which one
// was read.
const DefaultPlayerFormat& formatLabelled(std::string_view label) {
    for (const auto& format : defaultPlayerFormats())
        if (format.label == label) return format;
    // The function returns a reference and has nothing to refer to for an unknown label, so a
    // mistyped one ends the test here.
    throw std::logic_error("no such format");
}

// Returns the first visible message box of the application, whichever window it belongs to, or
// null. Hidden boxes still awaiting deletion are passed over.
QMessageBox* shownAlert() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box;
    return nullptr;
}

void closeAlerts() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w)) {
            // Hiding takes effect at once, so shownAlert() ignores the box even while its deferred
            // deletion is pending.
            box->hide();
            box->deleteLater();
        }
    drainEvents();
}

// A desktop whose snapshots are counted, each answering from the scripted state.
class SnapshottingDesktop : public ScriptedDesktop {
public:
    std::unique_ptr<const QXDefaultPlayer::Associations> snapshot() const override {
        ++snapshots;
        // Copies the whole scripted state, types included, and then replaces only the defaults, so
        // live and snapshot answers differ in just that one respect.
        auto copy = std::make_unique<ScriptedDesktop>(*this);
        copy->defaults = snapshotDefaults;
        return copy;
    }
    std::map<std::string, std::string> snapshotDefaults;
    mutable int snapshots = 0;
};

}  // namespace

TEST(DefaultPlayerDialogs, ApplyingRecordsTheFormatsThatTookAndRunsOnAppliedOnlyThen) {
    struct Case {
        const char* name;
        // Holds MIME types, while recorded below holds file extensions; desktop->types links the
        // two.
        std::set<std::string> refused;
        std::optional<std::vector<std::string>> recorded;  // qx.defaultPlayer.appliedExts; none: nothing written
        bool onApplied;
        bool notice;  // a notice in the window; else an alert
    };
    // In the middle row audio/flac is refused, so only mkv is recorded. One success is enough to
    // run onApplied, and one refusal is enough to turn the notice into an alert.
    const std::vector<Case> cases = {
        {"all taken", {}, std::vector<std::string>{"mkv", "flac"}, true, true},
        {"some taken", {"audio/flac"}, std::vector<std::string>{"mkv"}, true, false},
        {"none taken", {"video/x-matroska", "audio/flac"}, std::nullopt, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        brimlo::testing::ScratchDir scratch;
        platform::UserDefaults defaults(scratch.path() / "defaults.json");
        platform::ManualScheduler scheduler;
        scheduler.installAsMainExecutor();
        auto desktop = std::make_shared<ScriptedDesktop>();
        desktop->types = {{"mkv", "video/x-matroska"}, {"flac", "audio/flac"}};
        desktop->refused = c.refused;
        QWidget window;
        window.show();
        std::vector<std::string> notices;
        DefaultPlayerDialogContext context;
        context.associations = desktop;
        context.defaults = &defaults;
        // Fetched after installAsMainExecutor(), so the context gets this case's scheduler.
        context.executor = platform::mainExecutor();
        context.window = &window;
        context.showNotice = [&](const std::string& text) { notices.push_back(text); };
        int applied = 0;
        default_player_dialogs::applyFormats({formatLabelled("MKV"), formatLabelled("FLAC")}, context,
                                             [&] { ++applied; });
        ASSERT_TRUE(waitUntil([&] {
            // Work posted to the virtual scheduler runs only when asked to, so without this call
            // the wait could time out with no result shown.
            scheduler.runDue();
            return !notices.empty() || shownAlert() != nullptr;
        })) << "the result shows";

        // The requests come in the order of the type names, not in the order MKV, FLAC passed in,
        // and a refused type is listed too.
        EXPECT_EQ(desktop->requests, (std::vector<std::string>{"audio/flac", "video/x-matroska"}));
        // The comparison is between optionals: a missing key differs from an empty list, so the
        // last case proves that nothing was written.
        EXPECT_EQ(defaults.stringArrayForKey(QXDefaultPlayer::kAppliedExtsKey), c.recorded);
        EXPECT_EQ(defaults.boolForKey(QXDefaultPlayer::kAppliedKey), c.recorded ? std::optional<bool>(true) : std::nullopt);
        EXPECT_EQ(applied, c.onApplied ? 1 : 0);
        EXPECT_EQ(notices.size(), c.notice ? 1u : 0u);
        if (!c.notice) {
            QMessageBox* alert = shownAlert();
            ASSERT_NE(alert, nullptr);
            EXPECT_EQ(alert->icon(), QMessageBox::Warning);
            // The message is pluralised by the number of refused types, 1 in the second case and 2
            // in the third. It need only occur within the alert's text.
            EXPECT_NE(alert->text().toStdString().find(platform::formatPluralLocalized(
                          localizedText("defaultPlayer.fail.message"), static_cast<std::int64_t>(c.refused.size()))),
                      std::string::npos)
                << alert->text().toStdString();
        }
        // An alert left open by "some taken" would end the wait of "none taken" before its own
        // result arrived.
        closeAlerts();
    }
}

TEST(DefaultPlayerDialogs, TheFirstBoxStatesComeFromOneSnapshotOfTheDesktop) {
    SnapshottingDesktop desktop;
    // Gives every format a type through its first extension, for example mp4 becomes type/mp4,
    // which the snapshot's entries then refer to.
    for (const auto& format : defaultPlayerFormats())
        desktop.types[std::string(format.exts.front())] = "type/" + std::string(format.exts.front());
    // The live answers say nothing is ours; the snapshot says MP4 and MP3 are.
    desktop.snapshotDefaults = {{"type/mp4", ScriptedDesktop::kSelf}, {"type/mp3", ScriptedDesktop::kSelf}};
    const std::vector<bool> boxes = default_player_dialogs::initialBoxStates(std::nullopt, desktop);
    EXPECT_EQ(desktop.snapshots, 1) << "one reading of the desktop for the whole scan";
    const auto& formats = defaultPlayerFormats();
    // Fatal, because the loop below indexes both lists with the same i.
    ASSERT_EQ(boxes.size(), formats.size());
    for (std::size_t i = 0; i < formats.size(); ++i) {
        const bool ours = formats[i].label == "MP4 / M4V" || formats[i].label == "MP3";
        // A recommended format is ticked whoever owns it; any other is ticked only if the snapshot
        // names this player for its type.
        EXPECT_EQ(boxes[i], formats[i].recommended || ours) << formats[i].label;
    }
}

// The program entry of the player: launch timing and warm-ups, the single
// instance on the session bus, the application delegate with its first window,
// and the one quit path that SIGTERM and SIGINT take too.
#include "engine/PlayerEngineBinding.hpp"
#include "shell/LaunchHint.hpp"
#include "shell/LaunchMilestones.hpp"
#include "shell/OpenPanelWarmer.hpp"
#include "recents/RecentPlays.hpp"
#include "recents/RecentPlaysWarmer.hpp"
#include "recents/ResumeSaveQueue.hpp"
#include "support/LocalizedText.hpp"
#include "ui/AppDelegate.hpp"
#include "ui/ApplicationBus.hpp"
#include "ui/QtMainExecutor.hpp"
#include "ui/QuitSignals.hpp"
#include "ui/ScreenSaverSleepAssertion.hpp"
#include "ui/ScreenSessionSignals.hpp"
#include "ui/PlayerViewController.hpp"
#include "ui/WelcomeWindow.hpp"
#include "ui/WindowPresentation.hpp"
#include "ui/XdgMimeAssociations.hpp"

#include "BrimloPlayerZovudArod/QXRendererLaunch.hpp"
#include "BrimloPlayerZovudArod/QXVideoDecoders.hpp"

#include "platform/AudioHardware.hpp"
#include "platform/Bundle.hpp"
#include "platform/Log.hpp"
#include "platform/PackageKitClient.hpp"
#include "platform/UserDefaults.hpp"

#include <QApplication>
#include <QDBusConnection>
#include <QLibraryInfo>
#include <QLocale>
#include <QPalette>
#include <QProcess>
#include <QScreen>
#include <QStyleFactory>
#include <QTranslator>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Every argument that names an existing file, made absolute: what a launch
// hands to an instance that already runs.
std::vector<std::string> existingFileArguments(int argc, char** argv) {
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const char* arg[] = {argv[0], argv[i]};
        if (auto path = commandLineFilePath(2, arg)) files.push_back(*path);
    }
    return files;
}

void applyDarkAppearance(QApplication& app) {
    app.setStyle(QStyleFactory::create("Fusion"));
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(30, 30, 30));
    dark.setColor(QPalette::WindowText, QColor(220, 220, 220));
    dark.setColor(QPalette::Base, QColor(20, 20, 20));
    dark.setColor(QPalette::AlternateBase, QColor(40, 40, 40));
    dark.setColor(QPalette::Text, QColor(220, 220, 220));
    dark.setColor(QPalette::Button, QColor(45, 45, 45));
    dark.setColor(QPalette::ButtonText, QColor(220, 220, 220));
    dark.setColor(QPalette::Highlight, QColor(60, 110, 200));
    dark.setColor(QPalette::HighlightedText, Qt::white);
    app.setPalette(dark);
}

// The backing scale of the main screen; 2 without a screen.
double mainScreenScale() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->devicePixelRatio() : 2.0;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread starts: what the sound libraries read from the environment.
    platform::prepareAudioProcessEnvironment();
    platform::log::redirectStderrFromEnvironment();
    takeProcessStartTime();
    logLaunchMilestone("入口");

    QApplication app(argc, argv);
    app.setApplicationName("BrimloPlayer");
    app.setApplicationVersion(BRIMLO_VERSION);  // the About box shows it
    app.setDesktopFileName(ApplicationBus::kApplicationId);
    app.setQuitOnLastWindowClosed(false);  // closing the last window never quits
    // Every subsystem reaches the main thread through this from here on.
    const InstalledQtMainExecutor mainExecutor;

    // A second launch hands its files to the running instance and ends here.
    ApplicationBus bus;
    const std::vector<std::string> launchFiles = existingFileArguments(argc, argv);
    if (bus.claim(launchFiles) == ApplicationBus::Claim::forwarded) return 0;

    // Before the device exists: on X11 it opens its display on Qt's server.
    prepareWindowPresentation();
    QXPlaybackSleepController::installDefaultOperations(screenSaverSleepOperations());
    // Which translation packages exist: PackageKit's answer where it runs.
    platform::translation::setPackageQuery(platform::translation::systemPackageQuery);
    QXPrewarmMetalDevice();
    const std::optional<std::string> commandLineFile = commandLineFilePath(argc, argv);
    platform::UserDefaults& defaults = platform::UserDefaults::standard();
    switch (launchWarmupFor(commandLineFile.has_value(), defaults)) {
    case LaunchWarmup::videoDecoders: QXPrewarmVideoDecoders(); break;
    case LaunchWarmup::welcome:
        // The first welcome screen's texture and the recent files' volumes,
        // while the window is still being made.
        WelcomeView::prewarm(platform::Qos::userInitiated, mainScreenScale());
        RecentPlaysWarmer::shared()->warmAtLaunch();
        break;
    case LaunchWarmup::none: break;
    }

    applyDarkAppearance(app);
    // Qt's own texts (shortcut names in the menus, the buttons of the file and
    // message dialogs) in the language the string tables use.
    QTranslator qtTexts;
    if (qtTexts.load(QLocale(QString::fromStdString(platform::Bundle::main().localization())), "qtbase", "_",
                     QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        app.installTranslator(&qtTexts);
    // Texts come from the program's string tables (the key itself when a table lacks it).
    setTextLookup([](std::string_view key) { return platform::localizedString(std::string(key)); });

    PlayerEngineBindingFactory engineFactory;
    AppDelegate::Dependencies deps;
    deps.window.engineFactory = &engineFactory;
    deps.window.makeWelcome = [&defaults](QWidget* root) -> std::shared_ptr<WelcomeScreen> {
        WelcomeView::Dependencies welcomeDeps;
        welcomeDeps.shortVersion = BRIMLO_VERSION;
        welcomeDeps.warmOpenPanelLane = [](bool includeVolumes) { OpenPanelWarmer::shared().warmLane(includeVolumes); };
        // The root view owns the welcome window; the window's pointer never deletes it.
        auto* welcome = new WelcomeWindow(root, defaults, std::move(welcomeDeps));
        return std::shared_ptr<WelcomeScreen>(welcome, [](WelcomeScreen*) {});
    };
    // The open panel's folder and granted volumes, touched ahead of the panel (File menu, welcome button, player view).
    deps.window.warmOpenPanelLane = [](bool includeVolumes) { OpenPanelWarmer::shared().warmLane(includeVolumes); };
    deps.window.defaultPlayerAssociations =
        std::make_shared<XdgMimeAssociations>(std::string(ApplicationBus::kApplicationId) + ".desktop");
    deps.window.recentWarmer = RecentPlaysWarmer::shared();
    deps.window.showPlaybackNotice = [](const std::string& text) {
        if (platform::log::debugEnabled()) platform::log::debug("[UI] notice: %s", text.c_str());
    };
    deps.defaults = &defaults;
    deps.commandLineFile = commandLineFile;
    // A new interface language takes a new instance, started once this one has let go of the bus name.
    bool relaunch = false;
    deps.relaunchAfterQuit = [&relaunch] { relaunch = true; };
    auto delegate = AppDelegate::create(std::move(deps));

    std::weak_ptr<AppDelegate> weak = delegate;
    bus.onOpen = [weak](const std::vector<platform::Url>& urls) {
        if (auto d = weak.lock()) {
            d->applicationOpenURLs(urls);
            if (QWidget* window = d->activeWindow()) window->activateWindow();
        }
    };
    bus.onActivate = [weak] {
        if (auto d = weak.lock()) d->applicationShouldHandleReopen();
    };
    const QuitSignals quitSignals([weak] {
        if (auto d = weak.lock()) d->terminate();
    });
    // Screen locks and sleeps pause the recent-volume heartbeat.
    const ScreenSessionSignals screenSignals;

    delegate->applicationWillFinishLaunching();
    // The command-line file opened in the first window; every other file
    // named arrives as one open request before launching has finished and is
    // routed as forwarded files are (each into a window of its own).
    std::vector<platform::Url> moreFiles;
    bool commandLineFileSkipped = false;
    for (const std::string& file : launchFiles) {
        if (commandLineFile && !commandLineFileSkipped && file == *commandLineFile) {
            commandLineFileSkipped = true;
            continue;
        }
        moreFiles.push_back(platform::Url::fileURL(file));
    }
    delegate->applicationOpenURLs(moreFiles);
    if (!commandLineFile) delegate->applicationOpenUntitledFile();
    mainExecutor.executor()->post([weak] {
        if (auto d = weak.lock()) d->applicationDidFinishLaunching();
    });

    logLaunchMilestone("应用对象就绪");
    const int status = app.exec();
    // Windows and their cores go while the application object still exists.
    delegate.reset();
    // Every resume write has landed before the process ends.
    resumeSaveQueue()->sync([] {});
    if (relaunch) {
        QDBusConnection::sessionBus().unregisterService(QString::fromUtf8(ApplicationBus::kApplicationId));
        QProcess::startDetached(QCoreApplication::applicationFilePath(), {});
    }
    std::fflush(nullptr);
    // Background GPU work the engine started (shader compiles of the software
    // rasterizer, the device warm-up) may still run on its own threads: the
    // graphics stack's static destructors must not run underneath it, so the
    // process ends here, without them. Everything of ours was written above.
    std::_Exit(status);
}

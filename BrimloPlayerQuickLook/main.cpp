// The preview program: `BrimloPlayerQuickLook FILE...` shows a playing preview
// of the first file in a small window, as the desktop's file-manager preview
// would, with the engine in preview mode. Arrow keys move between the files
// named; Escape or Space close the preview. The exit status is 0 when the
// preview played, 1 when it could not, 2 for a wrong command line.
//
// The preview writes nothing: neither the player's settings nor any file.
#include "QuickLookHost.hpp"

#include "ui/QtMainExecutor.hpp"
#include "ui/QuitSignals.hpp"
#include "ui/ScreenSaverSleepAssertion.hpp"
#include "ui/WindowPresentation.hpp"

#include "platform/AudioHardware.hpp"
#include "platform/Bundle.hpp"
#include "platform/Log.hpp"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    platform::prepareAudioProcessEnvironment();
    platform::log::redirectStderrFromEnvironment();
    QApplication app(argc, argv);
    app.setApplicationName("BrimloPlayerQuickLook");
    app.setQuitOnLastWindowClosed(false);  // the host ends the loop with its status
    const InstalledQtMainExecutor mainExecutor;

    std::vector<platform::Url> files;
    for (int i = 1; i < argc; ++i) files.push_back(QuickLookHost::urlForArgument(argv[i]));
    if (files.empty()) {
        std::fprintf(stderr, "%s\n", platform::localizedString("quicklook.usage").c_str());
        return 2;
    }

    // Pictures go into the window's own surface as in the player, the control
    // bar composited over them on the GPU; the offscreen platform and
    // QX_PRESENT=readback read them back.
    prepareWindowPresentation();
    QXPlaybackSleepController::installDefaultOperations(screenSaverSleepOperations());

    int status = 0;
    {
        QuickLookHost host(std::move(files));
        const QuitSignals quitSignals([&host] { host.close(); });
        host.start();
        status = app.exec();
    }
    std::fflush(nullptr);
    // The GPU device's threads may still finish work of their own: the
    // graphics stack's static destructors must not run underneath them.
    std::_Exit(status);
}

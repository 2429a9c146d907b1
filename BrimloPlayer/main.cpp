#include "ui/QtMainExecutor.hpp"

#include "platform/Log.hpp"

#include <QApplication>

#include <cstdio>

int main(int argc, char** argv) {
    platform::log::redirectStderrFromEnvironment();
    QApplication app(argc, argv);
    // Every subsystem reaches the main thread through this from here on.
    const InstalledQtMainExecutor mainExecutor;
    std::fputs("BrimloPlayer: the application cannot play files yet in this build.\n", stderr);
    return 2;
}

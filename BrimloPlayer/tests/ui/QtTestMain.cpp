// The window tests run inside one QApplication on Qt's offscreen platform, with
// Qt's event loop as the main executor as in the program (a test may put a
// manual scheduler in its place for a while).
#include "ui/QtMainExecutor.hpp"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // The control bar's particle strip would start the GPU device and compile
    // its program in the background in every window that opens a file; the
    // tests end long before that and the drawn track serves them all.
    setenv("QX_UI_DUST", "0", 0);
    // Windows that write resume positions through the standard defaults
    // write into a folder of this run, never the user's.
    std::string config = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/brimlo-ui-tests-XXXXXX";
    const bool madeConfig = mkdtemp(config.data()) != nullptr;
    if (madeConfig) setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    QApplication app(argc, argv);
    const InstalledQtMainExecutor mainExecutor;
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    if (madeConfig) {
        std::error_code ignored;
        std::filesystem::remove_all(config, ignored);
    }
    return result;
}

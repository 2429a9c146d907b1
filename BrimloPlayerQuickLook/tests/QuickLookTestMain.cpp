// The preview's tests run inside one QApplication on Qt's offscreen platform,
// with Qt's event loop as the main executor as in the program (a test may put
// a manual scheduler in its place for a while).
#include "ui/QtMainExecutor.hpp"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    const InstalledQtMainExecutor mainExecutor;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// The open panel's presentation: told once when it is visible and active,
// never when it never is; kept above the window that opened it.
#include "ui/OpenPanelPresentation.hpp"

#include <QApplication>
#include <QDialog>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

namespace {

void activate(QWidget* window) {
    window->show();
    QApplication::setActiveWindow(window);
    QApplication::processEvents();
}

}  // namespace

TEST(OpenPanelPresentation, FiresOnceWhenThePanelIsVisibleAndActive) {
    QWidget parent;
    activate(&parent);
    QDialog panel;
    int calls = 0;
    auto observation = QXOpenPanelPresentationObservation::observe(&panel, [&] { ++calls; });
    EXPECT_EQ(calls, 0);
    activate(&panel);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(observation->isObserving());
    // Active a second time: no second call.
    activate(&parent);
    activate(&panel);
    EXPECT_EQ(calls, 1);
}

TEST(OpenPanelPresentation, ANeverActivePanelOrACancelledObservationNeverFires) {
    QDialog panel;
    int calls = 0;
    auto observation = QXOpenPanelPresentationObservation::observe(&panel, [&] { ++calls; });
    observation->fireIfPresented();  // not visible
    QApplication::processEvents();
    EXPECT_EQ(calls, 0);

    observation->cancel();
    activate(&panel);
    EXPECT_EQ(calls, 0);

    // The window's own check right after showing an already active panel.
    auto again = QXOpenPanelPresentationObservation::observe(&panel, [&] { ++calls; });
    again->fireIfPresented();
    EXPECT_EQ(calls, 1);

    // The panel going away first ends the watch quietly.
    auto gone = std::make_unique<QDialog>();
    auto watch = QXOpenPanelPresentationObservation::observe(gone.get(), [&] { ++calls; });
    gone.reset();
    watch->fireIfPresented();
    watch.reset();
    EXPECT_EQ(calls, 1);
}

TEST(OpenPanelPresentation, AttachedPanelBecomesAChildWindowOfItsParent) {
    QWidget first, second;
    QDialog panel;
    attachPanelAsChildWindow(&panel, &first);
    EXPECT_EQ(panel.parentWidget(), &first);
    EXPECT_TRUE(panel.isWindow());
    attachPanelAsChildWindow(&panel, &second);  // moved from the first window
    EXPECT_EQ(panel.parentWidget(), &second);
    EXPECT_TRUE(panel.isWindow());
    attachPanelAsChildWindow(&panel, &second);  // already there: nothing
    EXPECT_EQ(panel.parentWidget(), &second);
    attachPanelAsChildWindow(&second, &second);
    EXPECT_EQ(second.parentWidget(), nullptr);
}

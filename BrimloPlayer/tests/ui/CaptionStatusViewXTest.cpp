// The captions status pill in a real window: a private X server (Xvfb), Qt on
// its xcb platform, the pill and its button native windows over a native
// picture, as the player view makes everything stacked over its picture. A
// click given through the server's test extension on the pill's button runs
// its handler, also after the pill was raised again; and the pill shows only
// what it shows now, not what it showed before.
#include "ui/CaptionStatusView.hpp"

#include "brimlo/testing/XServer.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

std::string gDisplay;

void settle(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

bool settleUntil(const std::function<bool()>& done, int ms = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

// The picture as the player view is over its window surface: a native window
// whose own painting leaves its pixels alone (the GPU draws the film), so
// nothing repaints what lies under the pill between two paints of the pill.
class Picture final : public QWidget {
public:
    explicit Picture(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_OpaquePaintEvent);
        setAttribute(Qt::WA_NoSystemBackground);
        setAttribute(Qt::WA_NativeWindow);
    }

protected:
    void paintEvent(QPaintEvent*) override {}
};

class PictureWindow {
public:
    PictureWindow() {
        window.resize(800, 450);
        picture = new Picture(&window);
        picture->setGeometry(0, 0, 800, 450);
        window.show();
        settle(300);
    }

    // A pill over the picture, it and its button native windows.
    CaptionStatusView* makePill() {
        auto* pill = new CaptionStatusView(picture);
        pill->setAttribute(Qt::WA_NativeWindow);
        pill->cancelButton()->setAttribute(Qt::WA_NativeWindow);
        return pill;
    }

    QWidget window;
    QWidget* picture = nullptr;
};

// What the server shows of the pill, its rounded corners left out.
std::vector<std::uint8_t> pillPixels(const CaptionStatusView& pill) {
    const auto grab = brimlo::testing::grabWindow(gDisplay, static_cast<std::uint32_t>(pill.winId()));
    std::vector<std::uint8_t> pixels;
    if (!grab) return pixels;
    for (int y = 0; y < grab->height; ++y)
        for (int x = 12; x < grab->width - 12; ++x) pixels.insert(pixels.end(), grab->at(x, y), grab->at(x, y) + 3);
    return pixels;
}

TEST(CaptionStatusViewX, AClickOnThePillsButtonRunsItsHandlerWhateverRaisedThePill) {
    PictureWindow w;
    CaptionStatusView* pill = w.makePill();
    int cancels = 0;
    pill->setText("Making subtitles: 42% done");
    pill->setCancelHandler([&] { ++cancels; }, std::string("Cancel"));
    pill->placeInParent();
    pill->raise();  // its owner raises it again after placing it
    settle(300);
    QPushButton* button = pill->cancelButton();
    ASSERT_TRUE(button->isVisible());
    brimlo::testing::XTestInput input(gDisplay);
    ASSERT_TRUE(input.connected());
    const QPoint centre = button->geometry().center();
    ASSERT_TRUE(input.click(static_cast<std::uint32_t>(w.picture->winId()), centre.x(), centre.y()));
    EXPECT_TRUE(settleUntil([&] { return cancels == 1; })) << "the click reached the button";

    // A new text and title, the pill raised by its window: the button still takes the click.
    pill->setText("Waiting for another film");
    pill->setCancelHandler([&] { cancels += 10; }, std::string("Dequeue"));
    pill->placeInParent();
    pill->raise();
    settle(300);
    const QPoint moved = button->geometry().center();
    ASSERT_TRUE(input.click(static_cast<std::uint32_t>(w.picture->winId()), moved.x(), moved.y()));
    EXPECT_TRUE(settleUntil([&] { return cancels == 11; })) << cancels;

    // Beside the button, a click goes through the pill to the picture: no handler runs.
    ASSERT_TRUE(input.click(static_cast<std::uint32_t>(w.picture->winId()), pill->x() + 8, pill->y() + pill->height() / 2));
    settle(300);
    EXPECT_EQ(cancels, 11);
}

TEST(CaptionStatusViewX, APillWhoseShortTextReplacedALongOneShowsWhatAFreshOneShows) {
    PictureWindow w;
    const std::string shortText = "Done";
    QPointer<CaptionStatusView> pill = w.makePill();
    pill->setText("Making subtitles for a film with a long name: 42% done");
    pill->placeInParent();
    settle(300);
    pill->setText(shortText);
    pill->placeInParent();
    settle(300);
    const std::vector<std::uint8_t> replaced = pillPixels(*pill);
    ASSERT_FALSE(replaced.empty());
    const QRect where = pill->geometry();
    delete pill.data();
    settle(300);

    CaptionStatusView* fresh = w.makePill();
    fresh->setText(shortText);
    fresh->placeInParent();
    settle(300);
    ASSERT_EQ(fresh->geometry(), where);
    const std::vector<std::uint8_t> shown = pillPixels(*fresh);
    ASSERT_EQ(shown.size(), replaced.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < shown.size(); ++i) differing += shown[i] != replaced[i];
    EXPECT_EQ(differing, 0u) << "the long text shows through the short one";
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return brimlo::testing::runOnXvfb(1280, 800, false, [&](const std::string& display) {
        gDisplay = display;
        QApplication app(argc, argv);
        return RUN_ALL_TESTS();
    });
}

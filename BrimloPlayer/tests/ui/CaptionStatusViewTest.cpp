// The captions status pill: its size follows its text and button, it sits in
// its window's top right corner, and a click anywhere on it but the button
// reaches the widget beneath.
#include "ui/CaptionStatusView.hpp"

#include "support/LocalizedText.hpp"

#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace {

class Surface : public QWidget {
public:
    using QWidget::QWidget;
    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent*) override { ++presses; }
};

class CaptionStatusViewTest : public ::testing::Test {
protected:
    CaptionStatusViewTest() {
        window.resize(800, 450);
        surface = new Surface(&window);
        surface->setGeometry(0, 0, 800, 450);
        pill = new CaptionStatusView(&window);
        window.show();
    }
    int textWidth(const std::string& text) const {
        return QFontMetrics(pill->label()->font()).horizontalAdvance(QString::fromStdString(text));
    }

    QWidget window;
    Surface* surface = nullptr;
    CaptionStatusView* pill = nullptr;
};

TEST_F(CaptionStatusViewTest, TheSizeFollowsTheTextAndTheButton) {
    const std::string text = "Making subtitles: 42% done";
    pill->setText(text);
    pill->placeInParent();
    const int labelHeight = QFontMetrics(pill->label()->font()).height();
    EXPECT_EQ(pill->size(), QSize(textWidth(text) + 24, labelHeight + 10));
    EXPECT_FALSE(pill->cancelButton()->isVisible());
    EXPECT_EQ(pill->pos(), QPoint(800 - pill->width() - 16, 16));

    int cancels = 0;
    pill->setCancelHandler([&] { ++cancels; }, std::string("Dequeue"));
    pill->placeInParent();
    QPushButton* button = pill->cancelButton();
    ASSERT_TRUE(button->isVisible());
    EXPECT_EQ(button->text(), "Dequeue");
    const QRect b = button->geometry().translated(-pill->pos());
    EXPECT_EQ(pill->width() - b.right() - 1, 12) << "12 points from the right edge";
    EXPECT_LE(std::abs((pill->height() - b.height()) - 2 * b.top()), 1) << "vertically centred";
    EXPECT_EQ(pill->label()->geometry().right() + 1, b.left() - 12) << "the label ends 12 points before it";
    EXPECT_EQ(pill->pos(), QPoint(800 - pill->width() - 16, 16)) << "placed again with its new width";
    EXPECT_EQ(pill->label()->text().toStdString(), text);

    // Cleared: the button goes and the pill shrinks on the spot, keeping its text.
    const int wide = pill->width();
    pill->setCancelHandler(nullptr);
    EXPECT_FALSE(button->isVisible());
    EXPECT_LT(pill->width(), wide);
    EXPECT_EQ(pill->label()->text().toStdString(), text);
    EXPECT_EQ(button->text().toStdString(), localizedText("captions.button.cancel"));

    // A very long text: 460 wide, the middle elided.
    const std::string longText(300, 'x');
    pill->setText(longText + "END");
    EXPECT_EQ(pill->width(), CaptionStatusView::kMaxWidth);
    const QString shown = pill->label()->text();
    EXPECT_TRUE(shown.endsWith("END") && shown.contains(QChar(0x2026))) << shown.toStdString();
}

TEST_F(CaptionStatusViewTest, ClicksReachTheWidgetBeneathExceptOnTheButton) {
    int cancels = 0;
    pill->setText("Waiting in the queue");
    pill->placeInParent();
    const QPoint onLabel = pill->geometry().topLeft() + QPoint(14, pill->height() / 2);
    // Through the window, as the platform delivers a click.
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, onLabel);
    EXPECT_EQ(surface->presses, 1) << "the pill is transparent to the mouse";

    pill->setCancelHandler([&] { ++cancels; }, std::nullopt);
    pill->placeInParent();
    QPushButton* button = pill->cancelButton();
    const QPoint onButton = button->geometry().center();
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, onButton);
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(surface->presses, 1) << "the button's click is the button's alone";
    const QPoint onWiderLabel = pill->geometry().topLeft() + QPoint(14, pill->height() / 2);
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, onWiderLabel);
    EXPECT_EQ(surface->presses, 2);

    // The window grows: the pill keeps its corner, and the button its place on it.
    window.resize(1000, 600);
    QCoreApplication::processEvents();
    EXPECT_EQ(pill->pos(), QPoint(1000 - pill->width() - 16, 16));
    EXPECT_TRUE(pill->geometry().contains(button->geometry()));
}

}  // namespace

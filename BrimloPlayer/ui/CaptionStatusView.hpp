// The small dark status pill a player window shows in its top right corner
// while captions are prepared, queued, made or saved: one line of text and,
// while the shown state can be stopped, a small button that cancels or
// dequeues the job.
//
// The pill never takes a click, so the picture and the controls below it stay
// usable: it is transparent to the mouse, and its button is a separate widget,
// a sibling placed above it (in Qt an ignored click goes to the parent, not to
// a sibling beneath, so a button inside the pill would make the pill's parent
// the only receiver). The pill moves, shows, hides and dies with its button,
// and whatever raises the pill raises the button above it again.
//
// Main thread only. Owned by its parent widget (Qt's tree).
#pragma once

#include <QPointer>
#include <QPushButton>  // complete: QPointer converts to it in this header
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class QLabel;

class CaptionStatusView final : public QWidget {
public:
    static constexpr int kMaxWidth = 460;
    static constexpr int kHorizontalInset = 12;  // label and button from the pill's sides
    static constexpr int kVerticalPadding = 10;  // added to the content's height
    static constexpr int kButtonGap = 12;        // between the label and the button
    static constexpr int kCornerMargin = 16;     // from the parent's top and right edges

    explicit CaptionStatusView(QWidget* parent);
    ~CaptionStatusView() override;

    // Shows text (elided in the middle when the pill would be wider than
    // kMaxWidth) and lays the pill out: it keeps its position.
    void setText(const std::string& text);
    // The button's action and title ("captions.button.cancel" when none); no
    // handler hides the button. Lays the pill out again with its text.
    void setCancelHandler(std::function<void()> handler, const std::optional<std::string>& title = std::nullopt);
    // Lays out, moves the pill to the parent's top right corner, kCornerMargin
    // from both edges, and shows it. Again after each change of text or handler.
    void placeInParent();

    const std::string& text() const { return text_; }
    QLabel* label() const { return label_; }
    QPushButton* cancelButton() const { return cancelButton_; }
    bool hasCancelHandler() const { return static_cast<bool>(onCancel_); }

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void layOut();
    void syncButton();

    std::string text_;
    QLabel* label_ = nullptr;
    QPointer<QPushButton> cancelButton_;  // a sibling: parent-owned, deleted with the pill
    std::function<void()> onCancel_;
    QPoint buttonOffset_;  // the button's position inside the pill
};

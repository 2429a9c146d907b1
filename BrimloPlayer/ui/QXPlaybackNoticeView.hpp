// The small rounded pill near the top of a player window that shows one line
// of text over the picture. It holds two notices: a sticky one that stays until
// its owner clears it (searching a file for content, waiting for a download)
// and a transient one that goes by itself after 3 s (a command's result, a
// skipped stretch). The transient notice wins while it lasts; the sticky one
// comes back when it expires. The pill fades in and out, never takes mouse
// events, and is laid out by its window, which knows the title bar's height.
//
// Main thread only. Owned by the window's root view (Qt's tree); the window's
// controller creates it on first use. Its expiry timer runs on the main
// executor, so tests drive it on virtual time.
#pragma once

#include <QRect>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>

class QLabel;
class QVariantAnimation;
namespace platform {
class MainTimer;
}

class QXPlaybackNoticeView final : public QWidget {
public:
    explicit QXPlaybackNoticeView(QWidget* parent = nullptr);
    ~QXPlaybackNoticeView() override;

    // Shows the text for kTransientSeconds, replacing a transient text that
    // shows now and restarting the time.
    void showTransient(const std::string& text);
    // The owner sets or clears the sticky text, then calls refresh().
    void setStickyText(std::optional<std::string> text) { stickyText_ = std::move(text); }
    // Visibility and layout brought up to date with the texts.
    void refresh();
    // Drops both texts and the expiry timer, and fades out (between sessions).
    void clearAll();
    // Places the pill in a container of the given bounds whose top inset
    // points are covered by the title bar. Remembered for later refreshes.
    void layoutIn(const QRect& containerBounds, double topInset);

    // The transient text when there is one, else the sticky text.
    std::optional<std::string> displayedText() const;
    // The pill's opacity, 0 to 1 (animated on fades).
    double alpha() const { return alpha_; }
    // A fade-in or fade-out runs.
    bool isFading() const;
    // The label's text as drawn (elided in the middle when too wide).
    QString labelText() const;

    static constexpr double kTransientSeconds = 3.0;
    static constexpr int kFadeMilliseconds = 150;
    static constexpr int kHeight = 30;
    static constexpr int kTopGap = 24;
    static constexpr int kSidePadding = 14;
    static constexpr int kMinimumWidth = 80;
    static constexpr int kContainerMargin = 16;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void transientExpired();
    void fadeTo(double target);
    void setAlpha(double alpha);

    QLabel* label_;
    std::optional<std::string> stickyText_;
    std::optional<std::string> transientText_;
    std::unique_ptr<platform::MainTimer> transientTimer_;
    QVariantAnimation* fade_ = nullptr;  // child; runs one fade at a time
    double fadeTarget_ = 0;
    double alpha_ = 0;
    QRect lastBounds_;
    double lastTopInset_ = 0;
};

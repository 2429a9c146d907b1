// The welcome screen a player window shows without media until the welcome
// window of the recents subsystem exists: the product name, the recent plays
// (newest first, with the finished mark or the time left), a transient notice
// line and, after a failed open, the failure text. It fills its parent view.
//
// Main thread. Owned by the parent widget (Qt's tree); the window holds it
// through a shared pointer whose deleter leaves deletion to the tree.
#pragma once

#include "player/WelcomeScreen.hpp"
#include "platform/UserDefaults.hpp"

#include <QWidget>

class QLabel;
class QPushButton;
class QTimer;

class WelcomePlaceholder final : public QWidget, public WelcomeScreen {
public:
    WelcomePlaceholder(QWidget* parent, platform::UserDefaults& defaults);

    bool isHidden() const override { return QWidget::isHidden(); }
    void setHidden(bool hidden) override { QWidget::setHidden(hidden); }
    void reloadEntries() override;
    void showNotice(const std::string& text) override;
    void removeFailureNotice() override;
    void showFailureNotice(const std::string& title, const std::string& detail) override;
    void showFailureNotice(const std::string& title, const std::string& detail, bool canRetry,
                           std::function<void()> retry) override;
    void setRetryEnabled(bool enabled) override;
    bool hasFailureNotice() const override;

    QString recentText() const;
    QString noticeText() const;
    QString failureText() const;

    // How long a notice stays.
    static constexpr int kNoticeMilliseconds = 2200;
    // Rows shown; the store keeps at most this many.
    static constexpr int kMaxRows = 10;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    platform::UserDefaults& defaults_;
    QLabel* recent_;
    QLabel* notice_;
    QLabel* failure_;
    QPushButton* retry_;
    std::function<void()> retryAction_;
    QTimer* noticeTimer_;
};

// The welcome window in a player window without media: the welcome view
// (welcome/WelcomeView) hosted in a widget of its own that fills the window's
// root view. While it shows it prepares its background texture, keeps the
// volumes of the recent files awake (the recent-volume heartbeat) and shows
// the rows' context menus.
//
// Main thread. Owned by the parent widget (Qt's tree); the window holds it
// through a shared pointer whose deleter leaves deletion to the tree.
#pragma once

#include "player/WelcomeScreen.hpp"
#include "recents/WelcomeHeartbeatState.hpp"
#include "welcome/WelcomeView.hpp"

#include "platform/ui/qt/UiHostWidget.hpp"

#include <memory>

namespace platform {
class UserDefaults;
}
class QShortcut;

class WelcomeWindow final : public platform::ui::qt::UiHostWidget, public WelcomeScreen {
    Q_OBJECT
public:
    WelcomeWindow(QWidget* parent, platform::UserDefaults& defaults, WelcomeView::Dependencies dependencies = {});
    ~WelcomeWindow() override;

    WelcomeView& welcomeView() const { return *view_; }

    // WelcomeScreen
    bool isHidden() const override { return QWidget::isHidden(); }
    void setHidden(bool hidden) override;
    void reloadEntries() override;
    void showNotice(const std::string& text) override;
    void removeFailureNotice() override;
    void showFailureNotice(const std::string& title, const std::string& detail) override;
    void showFailureNotice(const std::string& title, const std::string& detail, bool canRetry,
                           std::function<void()> retry) override;
    void setRetryEnabled(bool enabled) override;
    bool hasFailureNotice() const override;
    void playMostRecent() override;
    void setWindowActions(WelcomeScreenActions actions) override;
    void setDefaultLinkVisible(const std::string& title) override;
    void hideDefaultLink() override;

    // What the heartbeat hears from this screen.
    WelcomeHeartbeatState heartbeatState() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void fitParent();
    void showContextMenu(platform::ui::Point at, std::vector<WelcomeView::MenuItem> items);

    std::shared_ptr<WelcomeView> view_;
    // The heartbeat's handle on this screen: it lives as long as the screen.
    std::shared_ptr<int> heartbeatOwner_ = std::make_shared<int>(0);
    QShortcut* returnKey_ = nullptr;
};

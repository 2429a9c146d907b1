// The controller of one player window: makes the window (its style, initial
// size and place), hosts its PlayerViewController, sizes and places it before
// it is first shown for a file, brings it back on a dock click and reports its
// closing. The application creates, reuses and drops these controllers.
//
// Main thread only. The window is hidden when closed, never deleted, so a
// closed last window can come back.
#pragma once

#include "player/PlayerWindowGeometry.hpp"
#include "platform/Url.hpp"
#include "ui/PlayerView.hpp"
#include "ui/PlayerViewController.hpp"

#include <QWidget>

#include <functional>
#include <memory>

class PlayerWindowController;

// The top-level widget of a player window.
class PlayerWindow : public QWidget {
public:
    explicit PlayerWindow(PlayerWindowController& owner);

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    PlayerWindowController& owner_;
};

class PlayerWindowController : public std::enable_shared_from_this<PlayerWindowController> {
public:
    // Created with its window centred and not shown.
    static std::shared_ptr<PlayerWindowController> create(bool deferCoreCreation, bool sizeForScreen,
                                                          PlayerViewController::Dependencies dependencies);
    ~PlayerWindowController();
    PlayerWindowController(const PlayerWindowController&) = delete;
    PlayerWindowController& operator=(const PlayerWindowController&) = delete;

    static WindowSize defaultContentSize(double visibleWidth, double visibleHeight) {
        return ::defaultContentSize(visibleWidth, visibleHeight);
    }

    PlayerWindow* window() const { return window_.get(); }
    PlayerViewController& playerVC() const { return *playerVC_; }

    // Called when the window is about to close; set once by the application.
    std::function<void(PlayerWindowController&)> onWillClose;

    // Sizes and places the hidden window for the file about to open.
    void prepareToShow(const platform::Url& url);
    // Brings the window back on screen (dock click, application-level panel).
    void reopenAndShow();

    // The window's delegate callbacks.
    void windowWillClose();
    void windowDidShow();

    static constexpr const char* kWindowTitle = "Brimlo";

private:
    PlayerWindowController() = default;
    WindowSize contentSize() const;
    void setContentSize(WindowSize size);
    void center();
    void resizeKeepingCentre(WindowSize target);
    bool anotherWindowVisible() const;

    // The view controller goes before the window: its core stops drawing and its
    // views leave the window first.
    std::unique_ptr<PlayerWindow> window_;
    std::shared_ptr<PlayerViewController> playerVC_;
};

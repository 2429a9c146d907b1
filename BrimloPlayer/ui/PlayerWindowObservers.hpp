// What a player window watches around it: its root view's size, the
// top-level window's activation, minimising and exposure, the screens, and
// the recent plays list. It tells the engine directly what concerns the
// picture (whether the window is visible for rendering, a screen change,
// timeline previews paused while another window of the program is active)
// and the window the rest through its environment.
//
// One per window, owned by its PlayerViewController; it reaches the engine
// through the picture and thumbnails roles. The top-level window is watched
// from the first appearance in one for the window's life. Main thread; the
// work it posts holds it weakly.
#pragma once

#include "engine/PlayerPicture.hpp"
#include "engine/PlayerThumbnails.hpp"

#include "platform/MainExecutor.hpp"
#include "platform/NotificationCenter.hpp"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

class PlayerView;

class PlayerWindowObservers : public QObject, public std::enable_shared_from_this<PlayerWindowObservers> {
public:
    struct Environment {
        // The posted refresh of the timeline previews' pause; null: none.
        std::shared_ptr<platform::MainExecutor> executor;
        // The window's engine roles; null while the window has none.
        std::function<PlayerPicture*()> picture;
        std::function<PlayerThumbnails*()> thumbnails;
        // The root view changed size: the views inside follow.
        std::function<void()> resized;
        // The window stopped being the key window: keys released elsewhere never arrive.
        std::function<void()> resignedKey;
        // The window became visible for rendering again.
        std::function<void()> shown;
        // The recent plays changed; windowVisible: the top-level window is visible.
        std::function<void(bool windowVisible)> recentPlaysChanged;
    };

    static std::shared_ptr<PlayerWindowObservers> create(Environment environment);
    ~PlayerWindowObservers() override;
    PlayerWindowObservers(const PlayerWindowObservers&) = delete;
    PlayerWindowObservers& operator=(const PlayerWindowObservers&) = delete;

    // Watches the root view's size.
    void watchRoot(QWidget* root);
    // Watches the top-level window holding `view` and the screens; tells the
    // engine of the screen once. Does nothing after the first time.
    void install(QWidget* window, PlayerView* view);
    bool installed() const { return installed_; }
    // How many observers stand (signal connections and the recent plays observer).
    std::size_t count() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit PlayerWindowObservers(Environment environment) : env_(std::move(environment)) {}
    void becameKey();
    void resignedKey();
    void visibleForRendering(bool visible);
    void screenChanged();
    void postTimelinePreviewSuspension();
    PlayerPicture* picture() const { return env_.picture ? env_.picture() : nullptr; }

    Environment env_;
    QPointer<QWidget> root_;
    QPointer<QWidget> window_;  // the top-level window, once installed
    bool installed_ = false;
    std::vector<QMetaObject::Connection> connections_;
    platform::NotificationCenter::Registration recentPlaysObserver_;  // "qx.recentPlaysChanged"
};

// The Qt widget that hosts a view tree: a transparent child widget stacked
// above the picture that paints the tree's layers with QPainter and feeds it
// pointer input, tooltips, accessibility (with spoken announcements), the
// backing scale and whether the application is active.
//
// Frames: the host's display link ticks only while the tree needs frames (a
// change or a running animation); each tick advances the animations to the
// tick's target time and repaints only the areas that changed. An idle tree
// keeps the link paused and costs nothing.
//
// Painting: the tree is drawn into a cached image of the host at device
// pixels; a frame redraws only the damaged parts of the cache, and a paint
// event (the picture below repainting every video frame repaints its children
// too) only copies the cache, without walking the tree.
//
// Input: a press on a view (as the tree's hit test finds it) is taken; a
// press elsewhere is ignored, so Qt hands it to the parent widget (the
// picture's view), and so are moves while no view holds the mouse.
//
// Main thread only.
#pragma once

#include "platform/DisplayLink.hpp"
#include "platform/ui/ViewHost.hpp"
#include "platform/ui/qt/AnnouncementSink.hpp"

#include <QImage>
#include <QMouseEvent>
#include <QRegion>
#include <QWidget>

#include <functional>
#include <memory>

namespace platform::ui::qt {

class UiHostWidget : public QWidget {
    Q_OBJECT
public:
    using LinkFactory = std::function<std::shared_ptr<platform::DisplayLink>(platform::DisplayLink::Callback)>;

    // makeLink creates the display link on first need (null: a 60 Hz timer).
    explicit UiHostWidget(LinkFactory makeLink = {}, QWidget* parent = nullptr);
    ~UiHostWidget() override;

    ViewHost& viewHost() { return host_; }
    View& contentView() { return host_.contentView(); }

    // Told after each redraw of the cache, with the cache (device pixels) and
    // the redrawn region (widget coordinates): for a window where something
    // drawn over this widget (a GPU surface) shows the tree instead of it.
    std::function<void(const QImage& cache, const QRegion& region)> onCacheRedrawn;
    const QImage& cache() const { return cache_; }

    // Pointer input that reached another widget first (in a window whose GPU
    // surface lies over this widget, the widget under it gets the pointer):
    // handled as if it had come here, in this widget's coordinates; answers
    // whether a view took it.
    bool takePointerEvent(QMouseEvent* event);
    void takePointerLeave();

    // Where the views' spoken announcements go; until set, the accessibility
    // bus (taken on the first announcement).
    void setAnnouncementSink(std::shared_ptr<AnnouncementSink> sink) { announcer_ = std::move(sink); }

    // One frame at `time` (media seconds): what a link tick runs.
    void runFrame(double time);
    // Whether the link is running (false while the tree is idle).
    bool isTicking() const;

    struct Stats {
        std::uint64_t frames = 0;
        std::uint64_t paints = 0;       // paint events (cache copies)
        std::uint64_t treePaints = 0;   // redraws of the tree into the cache
        double lastRepaintArea = 0;  // points², the union of the last frame's damaged areas
    };
    const Stats& stats() const { return stats_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    bool event(QEvent* event) override;

private:
    void wake();
    MouseEvent toModel(const QMouseEvent& event) const;
    void syncScale();
    // Redraws these host-space rectangles of the cache (all of it when it is new).
    void redrawCache(const QRegion& region);

    QImage cache_;

    ViewHost host_;
    LinkFactory makeLink_;
    std::shared_ptr<platform::DisplayLink> link_;
    std::shared_ptr<AnnouncementSink> announcer_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    Stats stats_;
};

}  // namespace platform::ui::qt

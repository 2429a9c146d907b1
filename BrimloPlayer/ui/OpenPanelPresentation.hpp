// The open panel of a player window on screen: QXOpenPanelPresentationObservation
// tells the window once that its panel is visible and the active window (the
// moment the user can act in it), and attachPanelAsChildWindow keeps a panel
// above the window that opened it.
//
// Threads: main thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

class QXOpenPanelPresentationObservation : public QObject {
public:
    // Watches the panel (weakly: a panel that goes away ends the watch) and
    // calls onPresented at most once, when the panel becomes the active
    // window while visible. The observation lives as long as its owner keeps it.
    static std::unique_ptr<QXOpenPanelPresentationObservation> observe(QWidget* panel,
                                                                       std::function<void()> onPresented);
    ~QXOpenPanelPresentationObservation() override;

    // Drops onPresented and stops watching.
    void cancel();
    bool isObserving() const { return registered_; }

    // For the window's check right after it shows the panel: when the panel
    // is already visible and active, cancel, then call onPresented.
    void fireIfPresented();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QXOpenPanelPresentationObservation(QWidget* panel, std::function<void()> onPresented);

    QPointer<QWidget> panel_;
    std::function<void()> onPresented_;
    bool registered_ = false;
};

// Makes the panel a child window of parent, kept above it. Nothing when the
// panel is the parent or already its child window.
void attachPanelAsChildWindow(QWidget* panel, QWidget* parent);

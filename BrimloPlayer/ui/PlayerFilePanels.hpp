// A player window's file panels. The open panel is slow to build the first
// time, so each window keeps one, shows it modelessly above the window (a
// child window, so it stays above and moves with it) and shows the same
// panel again on the next request; a generation number makes a late answer
// of an earlier showing harmless. The subtitle panel is made for every
// request and is modal to the window. What the person chooses goes back to
// the window through the environment's callbacks.
//
// One per window, owned by its PlayerViewController. Main thread; the
// closures it hands out hold it weakly.
#pragma once

#include "platform/MainExecutor.hpp"
#include "platform/Url.hpp"

#include <QFileDialog>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>

class QWidget;
class QXOpenPanelPresentationObservation;
namespace platform {
class UserDefaults;
}

class PlayerFilePanels : public std::enable_shared_from_this<PlayerFilePanels> {
public:
    struct Environment {
        // Where the request is carried out: after the event being handled.
        std::shared_ptr<platform::MainExecutor> executor;
        // The window's view, which the open panel is parented to (it goes with the window).
        std::function<QWidget*()> view;
        // The top-level window, null while the view is in none.
        std::function<QWidget*()> window;
        // Remembers the open panel's folder; must outlive the panels.
        platform::UserDefaults* defaults = nullptr;
        // A media file chosen in the open panel, after the window came forward.
        std::function<void(const platform::Url& url)> openFile;
        // A subtitle file chosen in the subtitle panel.
        std::function<void(const platform::Url& url)> subtitleChosen;
    };

    static std::shared_ptr<PlayerFilePanels> create(Environment environment);
    ~PlayerFilePanels();
    PlayerFilePanels(const PlayerFilePanels&) = delete;
    PlayerFilePanels& operator=(const PlayerFilePanels&) = delete;

    // The window's open panel, made on first use.
    QFileDialog* reusableOpenPanel();
    QFileDialog* openPanel() const { return reusableOpenPanel_; }
    // Shows the open panel on a later turn (again, when it is already up).
    void presentOpenPanel();
    // The showing ends: its answer opens nothing.
    void endOpenPanelPresentation();
    // Ends the showing and drops the panel; the next request builds a new one.
    void dismissOpenPanel();
    void presentSubtitlePanel();
    QFileDialog* subtitlePanel() const { return subtitlePanel_; }
    bool openPanelPresentationScheduled() const { return presentationScheduled_; }
    bool openPanelPresentationActive() const { return presentationActive_; }
    std::int64_t openPanelPresentationGeneration() const { return presentationGeneration_; }
    // The panel's answer (tests drive the panel through these as a person would).
    void openPanelDidEnd(bool accepted, QFileDialog* panel, std::int64_t generation);
    void subtitlePanelDidEnd(bool accepted, QFileDialog* panel);

private:
    explicit PlayerFilePanels(Environment environment);
    void runScheduledPresentation(std::int64_t generation);
    void beginPresentation(bool existedBefore);

    Environment env_;
    QPointer<QFileDialog> reusableOpenPanel_;  // owned by the window's view
    QPointer<QFileDialog> subtitlePanel_;      // owned by Qt: deleted when it closes
    std::unique_ptr<QXOpenPanelPresentationObservation> presentationObservation_;
    bool presentationScheduled_ = false;
    bool presentationActive_ = false;
    std::int64_t presentationGeneration_ = 0;
    double presentationStartedAt_ = 0;  // uptime seconds, debug timing
};

// A player window's side of captions: while the window has a media session
// its engine is registered with the captions probe registry (caption work
// pauses while the window opens or plays); the window's captions controller
// hears of every media change; the window's media is described to the
// captions side on demand (the media context); the captions command and its
// menu item; a caption job already running for the file is attached once per
// session; and the captions automation script (QX_CAPTIONS_AUTO) is handed to
// the controller once per window. The controller shows its status pill and
// the job dialogs on this window through the presenter made here.
//
// Every hook does nothing when captions are not available in this build.
// One per window, owned by PlayerWindowCollaborators. Main thread; delayed
// work holds it weakly.
#pragma once

#include "captions/CaptionTaskCenter.hpp"
#include "captions/CaptionsController.hpp"
#include "engine/PlayerEngine.hpp"
#include "ui/CaptionStatusView.hpp"  // complete: QPointer converts to it in this header

#include "platform/MainExecutor.hpp"
#include "platform/Url.hpp"

#include <QDialog>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace platform {
class UserDefaults;
}

class PlayerCaptionsHooks : public std::enable_shared_from_this<PlayerCaptionsHooks> {
public:
    struct Environment {
        std::shared_ptr<platform::MainExecutor> executor;
        std::function<bool()> hasMediaSession;
        // The window (null while the view is in none) and its content view.
        std::function<QWidget*()> window;
        std::function<QWidget*()> contentView;
        // The folder playlist: its files and the current one's index.
        std::function<std::vector<platform::Url>()> mediaList;
        std::function<int()> currentMediaIndex;
        std::function<std::vector<platform::Url>()> externalSubtitleCandidates;
        std::function<std::optional<platform::Url>()> activeExternalSubtitle;
        // The window's captions controller: made on first use, or only when it exists.
        std::function<CaptionsController&()> controller;
        std::function<CaptionsController*()> existingController;
        platform::UserDefaults* defaults = nullptr;
        // QX_CAPTIONS_AUTO as read for the process (tests give their own).
        std::optional<std::string> automationScript;
        // The caption job queue; the process's when null (tests give their own).
        CaptionTaskCenter* center = nullptr;
    };

    static std::shared_ptr<PlayerCaptionsHooks> create(Environment environment);
    PlayerCaptionsHooks(const PlayerCaptionsHooks&) = delete;
    PlayerCaptionsHooks& operator=(const PlayerCaptionsHooks&) = delete;

    // ---- the moments of a session ----

    // An open the flow accepted, before the engine is asked: the engine is registered.
    void openAttempted(const std::shared_ptr<PlayerEngine>& engine);
    // The engine took the open: a new session looks for its job again.
    void openAccepted();
    // The session ended (closed, failed, or an open refused with no earlier
    // session): the engine leaves the registry and the controller forgets the media.
    void sessionEnded();
    // The window goes: the engine leaves the registry before it is let go.
    void windowGoing();
    // Every position report: the job of the file attached once per session,
    // and the automation script run once per window.
    void positionReported();

    // ---- the captions command ----

    // The window's media now; none without a session, a window or a current playlist entry.
    std::optional<CaptionsController::MediaContext> makeMediaContext() const;
    // The captions menu command: the controller's dialog for this media, else
    // the dialog of the queue's active job.
    void presentCaptions();
    // The item's title (the queue's state for the current file) and whether it is enabled.
    std::string menuTitle() const;
    bool menuEnabled() const;
    // The file the window plays now (the playlist's current entry).
    std::optional<platform::Url> currentMedia() const;

    // The controller's presenter over this window (the window binds it at the controller's creation).
    CaptionsController::Presenter makePresenter();
    CaptionStatusView* statusView() const { return statusView_.data(); }
    QDialog* captionSheet() const { return captionSheet_.data(); }

    // The interface language for captions: the language chosen in the
    // application, else the first of the system's, else "en".
    static std::string interfaceLanguage(const platform::UserDefaults& defaults);
    // One track of the engine's list as the captions side lists it: its
    // title, or for a track without one the subtitle menu's numbered name
    // ("track.subtitleFmt") of its position (from 1) in the list.
    static CaptionsController::EmbeddedTextTrack embeddedTextTrack(const PlayerTrackEntry& entry, std::size_t position);

    bool attachChecked() const { return attachChecked_; }
    bool automationFired() const { return automationFired_; }

private:
    explicit PlayerCaptionsHooks(Environment environment);
    CaptionTaskCenter& center() const;
    void attachTaskIfAny();
    void runAutomation();
    void runDelayedStart(const std::string& selection);
    void showStatus(const std::string& text, std::function<void()> handler, const std::optional<std::string>& title);
    // Whether another media's running job may be stopped for a new one (see the presenter).
    void confirmSupersede(const CaptionTaskCenter::TaskPtr& running, std::function<void(bool stopPrevious)> answer);
    void hideStatus();

    Environment env_;
    std::weak_ptr<PlayerEngine> engine_;  // the window's engine, since its first open
    bool attachChecked_ = false;
    bool automationFired_ = false;
    QPointer<CaptionStatusView> statusView_;  // owned by the content view
    QPointer<QDialog> captionSheet_;           // the open caption sheet, owned by the window
};

// The one queue of caption jobs of the process. Every captions request of every
// player window becomes a Task; the center runs one at a time, first in first
// out, runs the task's preparation, creates and wires its CaptionEngine, keeps
// the job's progress, phase and time left, tells the windows that watch it
// through listeners, keeps the cues of a job whose caption file could not be
// written (so the save can be tried again) and remembers how the last job
// nobody watched ended, for the captions menu item.
//
// It also builds what the interface says about the queue: the captions menu
// item's title, the welcome screen's line, the progress dialog of a job and
// the quit confirmation's texts, and coalesces every change into one refresh
// of the menus per turn of the main loop. A kept job's files are written
// again on request (save recovery), one write at a time on the serial
// recovery queue.
//
// Threads: the center and its tasks live on the main thread; every operation
// checks it. The only state crossing threads is the engine's (its commit flag
// and committed cues, read through the engine's own thread-safe accessors);
// the yield probe handed to the engine is the thread-safe
// CaptionProbeRegistry::allIdle. Engine callbacks and the preparation's answer
// arrive on the main thread; each holds the center and the task weakly.
#pragma once

#include "captions/CaptionEngine.hpp"
#include "captions/CaptionModel.hpp"

#include "platform/DispatchQueue.hpp"
#include "platform/Error.hpp"
#include "platform/Url.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

class CaptionTaskCenter : public std::enable_shared_from_this<CaptionTaskCenter> {
public:
    class Task;
    using TaskPtr = std::shared_ptr<Task>;

    // The identity under which a client listens to a task. A client makes one
    // and keeps it while it listens; its id is never given to another token,
    // so a new client cannot take over an old client's entry.
    class ListenerOwner {
    public:
        static std::shared_ptr<ListenerOwner> make();
        std::uint64_t id() const { return id_; }

    private:
        explicit ListenerOwner(std::uint64_t id) : id_(id) {}
        const std::uint64_t id_;
    };

    // What a client is told about a task. A listener whose owner is gone is skipped.
    struct Listener {
        std::weak_ptr<const ListenerOwner> owner;
        std::function<void(const std::vector<CaptionRenderEvent>&)> onEvents;
        std::function<void(const TaskPtr&)> onProgress;
        std::function<void(const TaskPtr&, const std::optional<platform::Error>&)> onFinished;
    };

    // What a preparation answers.
    struct Ready {
        CaptionEngine::Configuration configuration;
        std::optional<std::string> note;
    };
    struct NotNeeded {
        std::string message;
    };
    using Prepared = std::variant<Ready, NotNeeded>;

    // The handle of a running preparation: cancelled by a stop. The
    // preparation may register what to do on a cancel (called at once when it
    // is already cancelled). Main thread.
    class PreparationTask {
    public:
        void cancel();
        bool isCancelled() const { return cancelled_; }
        void onCancel(std::function<void()> action);

    private:
        bool cancelled_ = false;
        std::vector<std::function<void()>> onCancel_;
    };

    // A task's preparation: runs on the main thread and answers exactly once,
    // on the main thread, now or later, with its result or a failure. After
    // a cancel of its handle it should answer soon (a failure will do): the
    // job finishes as stopped only when it has answered.
    using PrepareResult = std::variant<Prepared, platform::Error>;
    using PrepareDone = std::function<void(PrepareResult)>;
    using Prepare =
        std::function<void(const TaskPtr&, const std::shared_ptr<PreparationTask>&, PrepareDone done)>;

    // A file a save retry still has to write: the caption file, or the
    // source-language transcript (every cue without its translation).
    struct PendingSave {
        platform::Url url;
        bool transcript = false;
        bool operator==(const PendingSave&) const = default;
    };

    struct Outcome {
        std::string name;
        std::optional<platform::Error> error;
    };

    class Task : public std::enable_shared_from_this<Task> {
    public:
        static TaskPtr make(platform::Url mediaURL, std::string languageLabel, Prepare prepare = nullptr);

        const platform::Url mediaURL;
        const std::string mediaName;  // last path component
        const std::string mediaKey;   // standardized path: equal keys, same media

        std::optional<CaptionEngine::Configuration> config;
        std::string languageLabel;
        std::shared_ptr<CaptionEngine> engine;
        double progress = 0;
        std::string progressText;
        CaptionEngine::Phase phase;
        std::optional<double> eta;  // seconds left
        bool isFinished = false;
        bool isStopping = false;
        bool isWaitingForPlayback = false;
        std::optional<platform::Error> error;
        bool hasStarted = false;
        std::optional<std::string> completionMessage;
        std::optional<std::string> supersededByName;
        std::optional<std::string> note;
        std::optional<std::string> preparationMessage;
        Prepare prepare;
        std::shared_ptr<PreparationTask> preparationTask;
        std::map<std::uint64_t, Listener> listeners;  // by owner id
        std::vector<CaptionRenderEvent> resultEvents;
        std::optional<platform::Url> resultSidecarURL;
        std::optional<platform::Url> resultTranscriptURL;
        std::optional<std::string> resultSourceTag;
        std::optional<std::string> resultTargetTag;
        std::vector<PendingSave> pendingSaves;
        bool isRetryingSave = false;
        // The window the job's dialogs and panels show on (the player's
        // top-level QWidget), asked afresh each time: null once it is gone.
        // Set by the window's captions controller when it attaches the job.
        std::function<void*()> presentationWindow;

        // Writing its output (or retrying a save).
        bool isSaving() const;
        // Not finished, not stopping, not retrying a save and not committing.
        bool canStop() const;
        // The target language's tag: from the configuration while there is
        // one, else what the finished job kept.
        std::optional<std::string> targetTag() const;
        // Stores the listener under its owner, replacing the owner's earlier entry.
        void setListener(Listener listener);
        void removeListener(const ListenerOwner& owner);

    private:
        Task(platform::Url url, std::string label, Prepare prepareOperation);
    };

    // The process's center, made on first use and kept for the process's life.
    static CaptionTaskCenter& shared();
    // A center of its own (tests).
    static std::shared_ptr<CaptionTaskCenter> make();

    // Makes the engine of a ready job; the standard services when not set.
    std::function<std::shared_ptr<CaptionEngine>(const CaptionEngine::Configuration&)> makeEngine;
    // Updates every menu holding the captions item (the application installs
    // it); without it a refresh does nothing.
    std::function<void()> refreshMenus;

    // Queue operations. A task goes in by value where the call may take it
    // out of the queue or end the running job: the caller may hand over the
    // queue's own entry (queue().front(), running()), which would die inside.
    TaskPtr enqueue(const TaskPtr& task, bool jumpAhead);
    void startNext();
    void jumpAhead(TaskPtr task);
    void stop(TaskPtr task);
    void finish(TaskPtr task, const std::optional<platform::Error>& error);
    void setPreparationMessage(const TaskPtr& task, const std::string& message);

    // The running or queued job of a media, else none.
    TaskPtr queuedTask(const platform::Url& url) const;
    // The newest retained job of a media, else none.
    TaskPtr runningTask(const platform::Url& url) const;
    // The running job, else the one whose save is retried, else the newest retained one.
    TaskPtr activeTask() const;

    // The source language's name in the interface language, and " → " with
    // the target's when there is one.
    static std::string languageLabel(const CaptionEngine::Configuration& configuration);
    // 0 to 100; 0 for a fraction that is negative or not finite.
    static int progressPercent(double fraction);

    // State, read by the interface and by save recovery.
    const TaskPtr& running() const { return running_; }
    const std::deque<TaskPtr>& queue() const { return queue_; }
    const std::optional<Outcome>& lastOutcome() const { return lastOutcome_; }
    const std::vector<TaskPtr>& recoverableSaves() const { return recoverableSaves_; }
    const TaskPtr& savingRecovery() const { return savingRecovery_; }
    bool menuUpdatePending() const { return menuUpdatePending_; }

    // ---- status texts and menu refresh (CaptionTaskCenterStatusTexts.cpp) ----

    // The captions item's title: its base title and the state suffix for the
    // media (none: the application's item).
    std::string menuTitle(const std::optional<platform::Url>& url) const;
    // The suffix of a started job; other: it belongs to another media.
    std::string menuStateText(const Task& task, bool other) const;
    // The welcome screen's line while a job runs or a save is retried.
    std::optional<std::string> welcomeStatusText() const;
    // One refresh of the menus per turn of the main loop, however many changes.
    void scheduleMenuUpdate();
    void refreshCaptionsMenu();

    // ---- dialogs (CaptionTaskCenterDialogs.cpp) ----

    // What an alert about a job says; its second button is hidden when absent.
    struct DialogContent {
        std::string title;    // the alert's message text
        std::string message;  // its informative text
        std::string primaryTitle;
        std::optional<std::string> secondaryTitle;
        bool secondaryEnabled = false;
        bool secondaryDestructive = false;
        bool operator==(const DialogContent&) const = default;
    };
    // The progress dialog of a job: retrying a save, finished, running, or
    // queued (behind another media's job, or otherwise).
    DialogContent dialogContent(const TaskPtr& task) const;
    // What a job waiting behind another media's running job is told
    // (asBehind), or a request for captions while that job runs (not
    // asBehind); notFirst: the waiting job is not at the front of the queue.
    DialogContent behindDialogContent(const Task& running, bool asBehind, bool notFirst) const;
    // The save error's description and, after one space, a hint for a
    // permission or full-disk failure of the underlying error.
    static std::string saveErrorMessage(const CaptionSaveError& error);
    // The time left of an estimate of at least 60 s, in the interface
    // language's abbreviated units (hours and minutes from an hour on,
    // minutes below); none otherwise.
    static std::optional<std::string> timeLeftText(const std::optional<double>& eta);

    // Keeps an open progress dialog of task in step with its job: update
    // after every progress report (and at the finish), end when the dialog
    // should close by itself (the job it waits behind finished, or another
    // job started first). Returns the other media's running job that is
    // observed as well (the dialog waits behind it), else none. The dialog's
    // owner keeps `owner` alive while it shows.
    TaskPtr observeForDialog(const TaskPtr& task, const std::shared_ptr<ListenerOwner>& owner,
                             std::function<void()> update, std::function<void()> end);
    // A progress dialog closed: its listeners go; its second button (stop,
    // dequeue or stop the previous job) acts on the queue.
    // keptRunning: the job observeForDialog returned, none when it returned none.
    void dialogEnded(const TaskPtr& task, const ListenerOwner& owner,
                     const std::optional<std::weak_ptr<Task>>& keptRunning, bool secondButton);

    // ---- save recovery (CaptionTaskCenterSaveRecovery.cpp) ----

    // Why a retry was refused: another retry runs, a job for the same media
    // runs or waits, or nothing is left to write (busy); the job was replaced
    // or saved already (superseded).
    enum class RecoveryError : std::int64_t { busy = 1, superseded = 2 };
    static constexpr const char* kRecoveryErrorDomain = "dev.brimloplayer.captions.recovery";
    static platform::Error recoveryError(RecoveryError kind);
    // The serial queue the retried writes run on, made on first use.
    static const platform::QueuePtr& recoveryQueue();

    // Writes one caption file (runs on the recovery queue); the atomic write when not set.
    using CaptionFileWriter =
        std::function<std::optional<platform::Error>(const std::vector<CaptionRenderEvent>&, const platform::Url&)>;
    CaptionFileWriter writeCaptionFile;

    // Writes the pending saves of a retained job, in place, or (destination)
    // the first one to that file only. completion (main thread, once) gets
    // none on success, the refusal or the write's CaptionSaveError otherwise.
    void retrySave(const TaskPtr& task, const std::optional<platform::Url>& destination,
                   std::function<void(const std::optional<platform::Error>&)> completion);

    // ---- quit check (CaptionTaskCenterQuitCheck.cpp) ----

    // What the quit confirmation says while a job runs, writes or retries a
    // save, or captions that could not be written are kept; none otherwise.
    std::optional<DialogContent> quitDialogContent() const;
    // True when the application may quit: nothing to ask, or `ask` (shows the
    // content, true for its second button) answered true.
    bool confirmQuit(const std::function<bool(const DialogContent&)>& ask) const;
    // Once the person chose to quit: stops the running job (one that has not
    // begun writing its output never begins), then calls `then` once no
    // caption file is being written: at once, or when the write under way
    // ends, so no half-written temporary file is left beside a media file.
    void prepareForQuit(std::function<void()> then);

private:
    CaptionTaskCenter() = default;
    static void checkMainThread(const char* operation);

    void notify(const TaskPtr& task);
    void startPreparation(const TaskPtr& task);
    void prepared(const TaskPtr& task, const std::shared_ptr<PreparationTask>& handle, PrepareResult result);
    void startEngine(const TaskPtr& task);
    void engineProgress(const TaskPtr& task, double fraction, const CaptionEngine::Phase& phase);
    void engineEvents(const TaskPtr& task, const std::vector<CaptionRenderEvent>& events);
    void engineWaiting(const TaskPtr& task, bool waiting);
    void retryNext(const TaskPtr& task, std::optional<platform::Url> destination,
                   std::function<void(const std::optional<platform::Error>&)> completion);
    void endRetry(const TaskPtr& task);

    TaskPtr running_;
    std::deque<TaskPtr> queue_;
    std::optional<Outcome> lastOutcome_;
    std::vector<TaskPtr> recoverableSaves_;
    TaskPtr savingRecovery_;
    bool menuUpdatePending_ = false;
};

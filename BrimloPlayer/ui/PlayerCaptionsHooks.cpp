/*
 * Connects one player window to the caption jobs. openAttempted supplies the engine, held weakly;
 * later position reports attach a job already queued or running for the media and then run the
 * automation script once. Commands and script entries start from a fresh makeMediaContext
 * snapshot, which exists only while engine, session, window and media are all present. In the
 * other direction, the controller reaches the window through the closures of makePresenter.
 */
#include "ui/PlayerCaptionsHooks.hpp"

#include "captions/CaptionProbeRegistry.hpp"
#include "captions/CaptionsAvailability.hpp"
#include "ui/CaptionSheet.hpp"
#include "ui/CaptionJobDialogs.hpp"
#include "ui/CaptionStatusView.hpp"
#include "ui/MenuRouter.hpp"

#include "captions/CaptionTextRules.hpp"
#include "support/LocalizedText.hpp"

#include "platform/LocalizedFormat.hpp"
#include "platform/Log.hpp"

#include <QWidget>

#include <charconv>
#include <chrono>
#include <cmath>
#include <utility>

namespace {

// Cuts spaces, tabs and line ends from both sides; text of nothing else gives an empty string. For
// "  a b " first is 2 and last is 4, so three characters remain: "a b".
std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// "+seconds:selection": the seconds and the selection; none for any other piece.
std::optional<std::pair<double, std::string>> delayedEntry(const std::string& piece) {
    if (piece.empty() || piece.front() != '+') return std::nullopt;
    const auto colon = piece.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const std::string number = trimmed(std::string_view(piece).substr(1, colon - 1));
    double seconds = 0;
    const char* end = number.data() + number.size();
    const auto [at, error] = std::from_chars(number.data(), end, seconds);
    // The whole number must be consumed: "+5s:x" and "+:x" are no delayed entries. from_chars also
    // accepts "inf" and "nan", hence the finite test. "+2.5:en" gives 2.5 and "en".
    if (number.empty() || error != std::errc() || at != end || !std::isfinite(seconds)) return std::nullopt;
    return std::pair{seconds, piece.substr(colon + 1)};
}

// Later automation entries wait at most a day.
constexpr double kLongestAutomationDelaySeconds = 86400;

}  // namespace

// The hooks must be owned by a shared_ptr: weak_from_this feeds the delayed entries and the
// presenter closures, which do nothing when it cannot be locked.
std::shared_ptr<PlayerCaptionsHooks> PlayerCaptionsHooks::create(Environment environment) {
    return std::shared_ptr<PlayerCaptionsHooks>(new PlayerCaptionsHooks(std::move(environment)));
}

PlayerCaptionsHooks::PlayerCaptionsHooks(Environment environment) : env_(std::move(environment)) {}

CaptionTaskCenter& PlayerCaptionsHooks::center() const {
    return env_.center ? *env_.center : CaptionTaskCenter::shared();
}

// ---------------------------------------------------------------------------
// The moments of a session

void PlayerCaptionsHooks::openAttempted(const std::shared_ptr<PlayerEngine>& engine) {
    if (!captionsAvailable() || !engine) return;
    engine_ = engine;
    CaptionProbeRegistry::shared().registerCore(engine);
}

void PlayerCaptionsHooks::openAccepted() {
    if (!captionsAvailable()) return;
    // Makes the next position report look for a job of the new media. Only a controller that
    // already exists is reset; none is created for this.
    attachChecked_ = false;
    if (CaptionsController* controller = env_.existingController()) controller->resetForMediaChange();
}

void PlayerCaptionsHooks::sessionEnded() {
    if (!captionsAvailable()) return;
    attachChecked_ = false;
    // engine_ itself is kept, so after the end it is hasMediaSession that stops makeMediaContext,
    // not a missing engine.
    if (auto engine = engine_.lock()) CaptionProbeRegistry::shared().unregisterCore(engine.get());
    if (CaptionsController* controller = env_.existingController()) controller->resetForMediaChange();
}

void PlayerCaptionsHooks::windowGoing() {
    // Whatever the build says now: a registered engine must not outlive its window there.
    if (auto engine = engine_.lock()) CaptionProbeRegistry::shared().unregisterCore(engine.get());
}

// Runs on every position report, so each step guards itself with a flag: attachChecked_ is cleared
// for each new session, automationFired_ stays set for the life of the object.
void PlayerCaptionsHooks::positionReported() {
    if (!captionsAvailable()) return;
    attachTaskIfAny();
    runAutomation();
}

void PlayerCaptionsHooks::attachTaskIfAny() {
    if (attachChecked_ || !env_.hasMediaSession() || !env_.window()) return;
    // Set only once session and window exist, so earlier reports try again, but before the lookup,
    // so media without a job is not searched for at every report.
    attachChecked_ = true;
    const std::optional<platform::Url> media = currentMedia();
    if (!media) return;
    // A queued job wins over a running one for the same media.
    CaptionTaskCenter::TaskPtr job = center().queuedTask(*media);
    if (!job) job = center().runningTask(*media);
    if (!job) return;
    if (auto context = makeMediaContext()) env_.controller().syncTaskDisplay(job, *context);
}

void PlayerCaptionsHooks::runAutomation() {
    if (automationFired_) return;
    if (!env_.automationScript) {
        automationFired_ = true;
        return;
    }
    // The script waits for the window's media.
    if (!makeMediaContext()) return;
    // Set before any entry runs, so a position report that arrives while an entry starts cannot
    // run the script a second time.
    automationFired_ = true;
    const std::string& script = *env_.automationScript;
    std::size_t from = 0;
    // Splits at semicolons. In "a;+5:b" the first piece ends at 1 and from becomes 2; no further
    // semicolon is found, so the second piece ends at the size, 6, and from = 7 ends the loop. A
    // trailing semicolon yields an empty piece, which is skipped.
    while (from <= script.size()) {
        const std::size_t to = std::min(script.find(';', from), script.size());
        const std::string piece = trimmed(std::string_view(script).substr(from, to - from));
        from = to + 1;
        if (piece.empty()) continue;
        const auto delayed = delayedEntry(piece);
        // A piece that delayedEntry turns down runs at once as a selection, with its text
        // unchanged; "+0:x" runs at once too, as "x".
        const double seconds = delayed ? delayed->first : 0;
        const std::string selection = delayed ? delayed->second : piece;
        if (seconds <= 0) {
            runDelayedStart(selection);
            continue;
        }
        std::weak_ptr<PlayerCaptionsHooks> weak = weak_from_this();
        // 2.5 seconds become 2500000 microseconds. The cap comes before the rounding, so a huge
        // number in the script cannot overflow the integer.
        const auto delay = std::chrono::microseconds(std::llround(std::min(seconds, kLongestAutomationDelaySeconds) * 1e6));
        if (env_.executor) {
            // The task holds the hooks weakly, so a waiting entry does not keep them alive;
            // without an executor, delayed entries are not run.
            env_.executor->postAfter(delay, [weak, selection] {
                if (auto self = weak.lock()) self->runDelayedStart(selection);
            });
        }
    }
}

// An entry that comes due with no session, window or media is dropped, not retried.
void PlayerCaptionsHooks::runDelayedStart(const std::string& selection) {
    // The context of the moment the entry runs, not of the moment it was read.
    if (auto context = makeMediaContext()) env_.controller().start(*context, selection);
}

// ---------------------------------------------------------------------------
// The media context

std::optional<platform::Url> PlayerCaptionsHooks::currentMedia() const {
    const std::vector<platform::Url> list = env_.mediaList();
    const int index = env_.currentMediaIndex();
    // An index outside the list means no media: -1, or 3 in a list of three.
    if (index < 0 || static_cast<std::size_t>(index) >= list.size()) return std::nullopt;
    return list[static_cast<std::size_t>(index)];
}

// The entry keeps its own index for selection, while the position only serves the substitute
// title: the second track in the list with index 5 is numbered 2 but still selected by 5. A title
// of only white space counts as missing.
CaptionsController::EmbeddedTextTrack PlayerCaptionsHooks::embeddedTextTrack(const PlayerTrackEntry& entry,
                                                                            std::size_t position) {
    // A track without a title is still a caption source: it goes by its number.
    if (!caption_text::trimmed(entry.title).empty()) return {entry.index, entry.title};
    return {entry.index, platform::formatLocalized(localizedText("track.subtitleFmt"), static_cast<long long>(position))};
}

// The override chosen in the application comes first, then the first system language, then
// English, so the result is never empty unless the override is.
std::string PlayerCaptionsHooks::interfaceLanguage(const platform::UserDefaults& defaults) {
    if (auto chosen = MenuRouter::preferredLanguageOverride(defaults)) return *chosen;
    const std::vector<std::string> system = MenuRouter::systemLanguages();
    if (!system.empty() && !system.front().empty()) return system.front();
    return "en";
}

// Collects the window's state at the moment of the call. Playhead, tracks and displayed subtitle
// change during playback, so callers build a new context for each command instead of keeping one.
std::optional<CaptionsController::MediaContext> PlayerCaptionsHooks::makeMediaContext() const {
    std::shared_ptr<PlayerEngine> engine = engine_.lock();
    QWidget* window = env_.window();
    if (!engine || !env_.hasMediaSession() || !window) return std::nullopt;
    std::optional<platform::Url> media = currentMedia();
    if (!media) return std::nullopt;

    CaptionsController::MediaContext context;
    context.core = engine;
    context.window = window;
    context.mediaURL = std::move(*media);
    context.audioStreamIndex = engine->currentAudioTrackIndex();
    context.durationSeconds = engine->duration();
    context.timelineOriginUs = engine->timelineOriginUs();
    context.playhead = engine->position();
    context.externalSubtitleFiles = env_.externalSubtitleCandidates();
    const std::vector<PlayerTrackEntry> tracks = engine->subtitleTrackList();
    // Positions count from 1, for the titles of untitled tracks.
    for (std::size_t i = 0; i < tracks.size(); ++i) context.embeddedTextTracks.push_back(embeddedTextTrack(tracks[i], i + 1));
    context.displayedExternalSubtitle = env_.activeExternalSubtitle();
    // At most one subtitle is reported as displayed: an external one sets the embedded index to
    // -1, whatever the engine has selected.
    context.displayedEmbeddedSubtitle = context.displayedExternalSubtitle ? -1 : engine->currentSubtitleTrackIndex();
    context.uiLanguage = env_.defaults ? interfaceLanguage(*env_.defaults) : "en";
    return context;
}

// ---------------------------------------------------------------------------
// The captions command and its item

void PlayerCaptionsHooks::presentCaptions() {
    if (!captionsAvailable()) return;
    if (auto context = makeMediaContext()) {
        env_.controller().presentTaskDialog(*context);
        return;
    }
    // No media here: the queue's active job, whichever file it is for.
    const CaptionTaskCenter::TaskPtr task = center().activeTask();
    if (!task) return;
    QWidget* window = env_.window();
    // A finished job whose save is being retried still gets the running dialog. The regenerate
    // callback is empty, as there is no media context here to start a new job from.
    if (task->isFinished && !task->isRetryingSave) presentCaptionSaveResult(task, window, {}, center());
    else presentCaptionRunningDialog(task, window, center());
}

std::string PlayerCaptionsHooks::menuTitle() const { return center().menuTitle(currentMedia()); }

// An active job keeps the item enabled without a session, because presentCaptions can then show
// that job's dialog.
bool PlayerCaptionsHooks::menuEnabled() const {
    return captionsAvailable() && (env_.hasMediaSession() || center().activeTask() != nullptr);
}

// ---------------------------------------------------------------------------
// The presenter: the status pill and the dialogs on this window

CaptionsController::Presenter PlayerCaptionsHooks::makePresenter() {
    // Every closure captures a weak pointer, so a presenter kept by the controller does not extend
    // the life of the hooks.
    std::weak_ptr<PlayerCaptionsHooks> weak = weak_from_this();
    CaptionsController::Presenter presenter;
    presenter.showStatus = [weak](const std::string& text, std::function<void()> handler,
                                  const std::optional<std::string>& title) {
        if (auto self = weak.lock()) self->showStatus(text, std::move(handler), title);
    };
    presenter.hideStatus = [weak] {
        if (auto self = weak.lock()) self->hideStatus();
    };
    presenter.presentRunningDialog = [weak](const CaptionTaskCenter::TaskPtr& task) {
        if (auto self = weak.lock()) presentCaptionRunningDialog(task, self->env_.window(), self->center());
    };
    presenter.presentSaveResult = [weak](const CaptionTaskCenter::TaskPtr& task,
                                         std::function<void(const CaptionTaskCenter::TaskPtr&)> regenerate) {
        if (auto self = weak.lock()) presentCaptionSaveResult(task, self->env_.window(), std::move(regenerate), self->center());
    };
    presenter.presentCaptionSheet = [weak](const CaptionSheetOptions& options,
                                           std::function<void(std::optional<CaptionSheetChoice>)> completion) {
        auto self = weak.lock();
        if (!self) {
            // Without the hooks no sheet can appear, so the caller gets its answer, no choice,
            // right away.
            if (completion) completion(std::nullopt);
            return;
        }
        self->captionSheet_ = CaptionSheet::present(CaptionSheet::make(options), self->env_.window(), std::move(completion));
    };
    presenter.showsSheet = [weak] {
        auto self = weak.lock();
        // A sheet that is still referenced but hidden does not count as shown.
        return self && self->captionSheet_ && self->captionSheet_->isVisible();
    };
    presenter.presentNotice = [weak](const std::string& message) {
        if (auto self = weak.lock()) CaptionSheet::presentNotice(message, self->env_.window());
    };
    presenter.confirmSupersede = [weak](const CaptionTaskCenter::TaskPtr& running, std::function<void(bool)> answer) {
        if (auto self = weak.lock()) self->confirmSupersede(running, std::move(answer));
    };
    presenter.window = [weak]() -> void* {
        auto self = weak.lock();
        // Receivers see an untyped pointer; it must be cast back to QWidget* and to no other type.
        return self && self->env_.window ? static_cast<void*>(self->env_.window()) : nullptr;
    };
    return presenter;
}

void PlayerCaptionsHooks::confirmSupersede(const CaptionTaskCenter::TaskPtr& running, std::function<void(bool)> answer) {
    presentCaptionSupersedeQuestion(running, env_.window(), center(), std::move(answer));
}

void PlayerCaptionsHooks::showStatus(const std::string& text, std::function<void()> handler,
                                     const std::optional<std::string>& title) {
    QWidget* content = env_.contentView ? env_.contentView() : nullptr;
    if (!content) return;
    // The pill is a child of the content view and is reused while that view stays the same; a
    // different content view gets its own.
    if (!statusView_ || statusView_->parentWidget() != content) statusView_ = new CaptionStatusView(content);
    // Compared before setText, so a status repeated with the same text is logged once.
    if (platform::log::debugEnabled() && text != statusView_->text()) {
        platform::log::debug("[Captions] 状态：%s", text.c_str());
    }
    statusView_->setText(text);
    statusView_->setCancelHandler(std::move(handler), title);
    statusView_->placeInParent();  // above its siblings, its button above it
}

void PlayerCaptionsHooks::hideStatus() {
    if (!statusView_) return;
    // Drops the handler and what it captured now, since the view itself lives on until the event
    // loop deletes it.
    statusView_->setCancelHandler(nullptr);
    // Removed from the view; the next status makes a new pill.
    CaptionStatusView* view = statusView_.data();
    // Cleared before the deferred deletion, so a showStatus in between makes a new pill and does
    // not reuse the one about to go. deleteLater also lets this be called from the pill's own
    // button.
    statusView_.clear();
    view->hide();
    view->deleteLater();
}

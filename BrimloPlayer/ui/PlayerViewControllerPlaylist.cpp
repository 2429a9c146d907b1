// The folder playlist and the subtitles found beside the playing file: once a
// file plays, the window asks the folder index (folders/QXDirectoryMediaIndex)
// for its folder's media files and subtitle names, steps through the media
// with previous and next (wrapping around), and loads the best-ranked sibling
// subtitle by itself unless the person chose one.
//
// The listing never competes with the start of playback: it is asked for only
// once the window is on screen, the first picture is out (or the file is
// audio only), no interaction happened in the last 0.8 s and the engine says
// background reads will not disturb it. Every step carries the window's
// playlistScanGeneration_, so what arrives for an earlier file is dropped.
// Main thread.
#include "ui/PlayerViewController.hpp"

#include "ui/PlayerView.hpp"

#include "folders/QXDirectoryMediaIndex.hpp"
#include "folders/SiblingSubtitleRanking.hpp"
#include "shell/DefaultPlayerFormats.hpp"

#include "platform/Bundle.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"

#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace {

// Turns a folder listing into the previous and next list and into subtitle candidates, in steps
// that each may be dropped. prepareDirectoryScan applies a listing at hand and leaves a pending
// scan; admitPendingDirectoryScan starts the real request when its conditions hold, or schedules a
// poll of itself. The answer goes through applyDirectorySnapshot to the ranking, whose result
// updates the candidates and may start an automatic load. Failed candidates fall through to the
// next one. Asynchronous answers compare their generation with playlistScanGeneration_ before
// touching state, so that counter must be current before a scan is prepared.
constexpr double kAdmissionCheckSpacingSeconds = 0.1;
constexpr double kMinimumPollSeconds = 0.01;

double now() { return platform::clock::uptimeSeconds(); }

// Lexically normal, without a trailing separator (a folder's URL may carry one).
std::string standardizedPath(const std::string& path) {
    // Works on the text alone, without touching the disk or resolving links: "/films/a/../b/"
    // becomes "/films/b". The size test in the loop keeps the root "/" from becoming empty.
    std::string normal = std::filesystem::path(path).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal;
}

std::string folderOf(const platform::Url& url) {
    return standardizedPath(std::filesystem::path(url.path()).parent_path().string());
}

std::string interfaceLanguage() {
    const std::string language = platform::Bundle::main().localization();
    return language.empty() ? "en" : language;
}

// Spelling differences such as "/a/./x.srt" and "/a/x.srt" compare equal; a link and its target do
// not.
bool sameFile(const platform::Url& a, const platform::Url& b) {
    return standardizedPath(a.path()) == standardizedPath(b.path());
}

}  // namespace

// An index supplied through deps_ takes precedence over the shared one.
std::shared_ptr<QXDirectoryMediaIndex> PlayerViewController::directoryIndex() const {
    return deps_.directoryIndex ? deps_.directoryIndex : QXDirectoryMediaIndex::shared();
}

const std::set<std::string>& PlayerViewController::directoryMediaExtensions() {
    return defaultPlayerMediaExtensions();
}

// ---- Listing ----------------------------------------------------------------------

std::shared_ptr<const QXDirectoryMediaSnapshot> PlayerViewController::usableDirectorySnapshot(
    const platform::Url& url) const {
    // The window's own snapshot is reused only if it is of the same folder and lists this file. A
    // file missing from it sends the caller to the index instead.
    if (!directorySnapshot_) return nullptr;
    if (standardizedPath(directorySnapshot_->directory.path()) != folderOf(url)) return nullptr;
    if (!directorySnapshot_->indexOfMedia(url)) return nullptr;
    return directorySnapshot_;
}

// Expects playlistScanGeneration_ and openMediaPath_ to belong to url already; otherwise
// applyDirectorySnapshot refuses the listing at hand.
void PlayerViewController::prepareDirectoryScan(const platform::Url& url) {
    withdrawDirectoryRequest();
    if (subtitleRanking_) subtitleRanking_->cancel();

    const std::uint64_t generation = playlistScanGeneration_;
    const std::string language = interfaceLanguage();
    auto listing = usableDirectorySnapshot(url);
    // Becomes the pending scan's forceRefresh. It is true whenever a listing was found, even one
    // that lacks url, so the later request does not settle for that same listing.
    bool cached = listing != nullptr;
    if (!listing) {
        listing = directoryIndex()->cachedSnapshot(platform::Url::fileURL(folderOf(url)), directoryMediaExtensions());
        cached = listing != nullptr;
    }
    // Previous and next work at once from a listing already at hand.
    if (listing && listing->indexOfMedia(url)) applyDirectorySnapshot(listing, url, generation, language);
    // A listing at hand is always refreshed from the disk.
    pendingDirectoryScan_ = PendingDirectoryScan{url, generation, language, cached};
    resetDirectoryScanPoll();
}

void PlayerViewController::resetDirectoryScanPoll() {
    directoryScanPollScheduledFor_.reset();
    directoryScanPollDeadline_ = 0;
    // Running timers are not cancelled; a changed sequence number makes them return without effect
    // when they fire.
    directoryScanPollSequence_ += 1;
    directoryScanPollAttempt_ = 0;
    // Also lifts the quiet time left by an interaction with the previous file.
    directoryScanNotBefore_ = 0;
    directoryStorageAdmissionNextCheck_ = 0;
}

void PlayerViewController::withdrawDirectoryRequest() {
    if (!directorySnapshotRequest_) return;
    // Taken out of the receipt first: calling it clears the receipt's copy.
    std::function<void()> cancelAction = std::move(directorySnapshotRequest_->cancelAction);
    // Emptied before the action runs, so anything the action calls back into already sees no
    // request.
    directorySnapshotRequest_.reset();
    if (cancelAction) cancelAction();
}

bool PlayerViewController::windowOnScreenForBackgroundWork() const {
    QWidget* window = hostWindow();
    if (!window || !window->isVisible() || window->isMinimized()) return false;
    // Exposure is this platform's occlusion state.
    const QWindow* handle = window->windowHandle();
    // The handle is null until the window has a native window, which counts as not on screen.
    return handle && handle->isExposed();
}

void PlayerViewController::admitPendingDirectoryScan() {
    // The pending scan stays set while its request runs, so the request itself is what prevents a
    // second start. After a withdrawal the same scan can be admitted again.
    if (!pendingDirectoryScan_ || !core_ || pendingDirectoryScan_->generation != playlistScanGeneration_ ||
        directorySnapshotRequest_) {
        return;
    }
    // A later visibility change asks again.
    if (!windowOnScreenForBackgroundWork()) return;
    const std::uint64_t generation = pendingDirectoryScan_->generation;
    const double t = now();
    // The quiet time is set by postponeDirectoryScan and applies before the engine is asked
    // anything.
    if (t < directoryScanNotBefore_) {
        scheduleDirectoryScanPoll(generation, directoryScanNotBefore_ - t);
        return;
    }
    if (core_->hasEverPresentedThisSession() || core_->audioOnlySession()) {
        // Limits how often the engine is asked. If it was asked at 20.00, a call at 20.03
        // schedules a poll 0.07 s later.
        if (t < directoryStorageAdmissionNextCheck_) {
            scheduleDirectoryScanPoll(generation, directoryStorageAdmissionNextCheck_ - t);
            return;
        }
        // Set before asking, so a refusal counts towards the spacing too.
        directoryStorageAdmissionNextCheck_ = t + kAdmissionCheckSpacingSeconds;
        // Not ready: the next position report asks again.
        if (!core_->backgroundDirectoryScanReady()) return;
        // Polls still outstanding are voided here, since the request now takes over.
        resetDirectoryScanPoll();
        // Copied because the completion clears pendingDirectoryScan_, possibly before request
        // returns.
        const PendingDirectoryScan scan = *pendingDirectoryScan_;
        const platform::Url folder = platform::Url::fileURL(folderOf(scan.mediaURL));
        if (platform::log::debugEnabled())
            platform::log::debug("[SubScan] 同目录扫描放行: %s", folder.lastPathComponent().c_str());
        std::weak_ptr<PlayerViewController> weak = weak_from_this();
        // The index may answer from its cache before returning: the receipt is
        // kept only when the completion has not run yet.
        auto answered = std::make_shared<bool>(false);
        auto receipt = directoryIndex()->request(
            folder, directoryMediaExtensions(), scan.forceRefresh,
            [weak, scan, answered](std::shared_ptr<const QXDirectoryMediaSnapshot> listing) {
                *answered = true;
                if (auto self = weak.lock()) self->directoryListingFinished(std::move(listing), scan);
            });
        // Keeping the receipt of an answered request would leave directorySnapshotRequest_ set and
        // block later scans in this window.
        if (!*answered) directorySnapshotRequest_ = std::move(receipt);
        return;
    }
    // A video whose first picture is not out yet: poll with growing delays.
    const auto delay = QXDirectoryMediaIndex::retryDelay(directoryScanPollAttempt_);
    // An empty delay ends this polling. The scan stays pending, so a later call from elsewhere can
    // still admit it.
    if (!delay) return;
    directoryScanPollAttempt_ += 1;
    scheduleDirectoryScanPoll(generation, *delay);
}

void PlayerViewController::scheduleDirectoryScanPoll(std::uint64_t generation, double delay) {
    // A remainder of almost nothing still waits 0.01 s, which prevents a tight loop of polls.
    const double wait = std::max(delay, kMinimumPollSeconds);
    const double deadline = now() + wait;
    // One live poll is enough if it is due no later. With a poll due at 10.05, a request for 10.30
    // is ignored, as the earlier poll will find the wait unfinished and schedule the rest; a
    // request for 10.02 replaces it.
    if (directoryScanPollScheduledFor_ == generation && directoryScanPollDeadline_ <= deadline) return;
    directoryScanPollSequence_ += 1;
    directoryScanPollScheduledFor_ = generation;
    directoryScanPollDeadline_ = deadline;
    const std::int64_t sequence = directoryScanPollSequence_;
    afterWeakly(wait, [generation, sequence](PlayerViewController& self) {
        // A replaced timer still fires, but its sequence number no longer matches.
        if (self.directoryScanPollScheduledFor_ != generation || self.directoryScanPollSequence_ != sequence) return;
        // Cleared before the admission call, which may schedule again and would otherwise compare
        // against this finished poll.
        self.directoryScanPollScheduledFor_.reset();
        self.directoryScanPollDeadline_ = 0;
        if (generation == self.playlistScanGeneration_) self.admitPendingDirectoryScan();
    });
}

void PlayerViewController::postponeDirectoryScan() {
    if (!pendingDirectoryScan_ || pendingDirectoryScan_->generation != playlistScanGeneration_) return;
    // A listing under way starts again once the person leaves playback alone.
    withdrawDirectoryRequest();
    // Interactions at 5.0 and 5.5 with a quiet time of 0.8 s move the limit to 6.3. The poll due
    // at 5.8 stays, finds 0.5 s left and schedules that.
    directoryScanNotBefore_ = now() + PlaybackIOGate::kInteractionQuietSeconds;
    scheduleDirectoryScanPoll(pendingDirectoryScan_->generation, PlaybackIOGate::kInteractionQuietSeconds);
}

void PlayerViewController::directoryListingFinished(std::shared_ptr<const QXDirectoryMediaSnapshot> listing,
                                                    const PendingDirectoryScan& scan) {
    // Tested before anything is cleared, because a late answer must not remove the request or
    // pending scan of a newer file.
    if (scan.generation != playlistScanGeneration_) return;
    directorySnapshotRequest_.reset();
    pendingDirectoryScan_.reset();
    if (platform::log::debugEnabled()) {
        platform::log::debug("[SubScan] 目录列举完成: 媒体 %d 字幕 %d", listing ? int(listing->mediaFiles.size()) : -1,
                             listing ? int(listing->subtitleFileNames.size()) : -1);
    }
    // A null listing leaves the current playlist and candidates as they are.
    if (listing) applyDirectorySnapshot(std::move(listing), scan.mediaURL, scan.generation, scan.uiLanguage);
}

void PlayerViewController::applyDirectorySnapshot(std::shared_ptr<const QXDirectoryMediaSnapshot> listing,
                                                  const platform::Url& url, std::uint64_t generation,
                                                  const std::string& uiLanguage) {
    // The comparison is exact, so openMediaPath_ must hold a path in standardizedPath form.
    if (generation != playlistScanGeneration_ || !openMediaPath_ || *openMediaPath_ != standardizedPath(url.path()))
        return;
    // Set before the ranking starts, since the ranking's answer is accepted only for the snapshot
    // held here.
    directorySnapshot_ = listing;
    if (const auto index = listing->indexOfMedia(url)) {
        mediaList_ = listing->mediaFiles;
        currentMediaIndex_ = static_cast<int>(*index);
    } else {
        // A file the listing does not contain gets a list of its own, and with a single entry
        // previous and next do nothing.
        mediaList_ = {url};
        currentMediaIndex_ = 0;
    }
    rankDirectorySubtitles(listing, url, generation, uiLanguage);
}

// Stops pending and running work but keeps mediaList_ and directorySnapshot_, so stepping through
// the known files still works.
void PlayerViewController::cancelDirectoryWork() {
    withdrawDirectoryRequest();
    if (subtitleRanking_) subtitleRanking_->cancel();
    pendingDirectoryScan_.reset();
    resetDirectoryScanPoll();
}

// ---- Sibling subtitles ------------------------------------------------------------

void PlayerViewController::rankDirectorySubtitles(const std::shared_ptr<const QXDirectoryMediaSnapshot>& listing,
                                                  const platform::Url& url, std::uint64_t generation,
                                                  const std::string& uiLanguage) {
    if (subtitleRanking_) subtitleRanking_->cancel();
    if (listing->subtitleFileNames.empty()) {
        // An empty result is applied too, so automatic candidates from an earlier listing
        // disappear.
        applyRankedSubtitles({}, listing->directory);
        return;
    }
    if (!subtitleRanking_) subtitleRanking_ = std::make_unique<SiblingSubtitleRanking>();
    std::weak_ptr<PlayerViewController> weak = weak_from_this();
    const std::string path = standardizedPath(url.path());
    const std::string directory = standardizedPath(listing->directory.path());
    const double capturedAt = listing->capturedAt;
    subtitleRanking_->rank(url.lastPathComponent(), listing->subtitleFileNames, uiLanguage,
                           [weak, generation, path, directory, capturedAt, folder = listing->directory](
                               std::vector<std::string> names) {
                               auto self = weak.lock();
                               if (!self || generation != self->playlistScanGeneration_) return;
                               if (!self->openMediaPath_ || *self->openMediaPath_ != path) return;
                               const auto& shown = self->directorySnapshot_;
                               // A listing at hand and its refresh share generation, path and
                               // folder. The capture time tells them apart, so names ranked from
                               // the older one do not replace those of the newer.
                               if (!shown || standardizedPath(shown->directory.path()) != directory ||
                                   shown->capturedAt != capturedAt)
                                   return;
                               self->applyRankedSubtitles(names, folder);
                           });
}

void PlayerViewController::applyRankedSubtitles(const std::vector<std::string>& names,
                                                const platform::Url& directory) {
    std::vector<platform::Url> automatic;
    automatic.reserve(names.size());
    for (const std::string& name : names)
        automatic.push_back(platform::Url::fileURL((std::filesystem::path(directory.path()) / name).string()));
    if (platform::log::debugEnabled() && !automatic.empty()) {
        std::string joined;
        for (const std::string& name : names) joined += (joined.empty() ? "" : " | ") + name;
        platform::log::debug("[SubScan] 命中 %d: %s", int(automatic.size()), joined.c_str());
    }
    auto contains = [](const std::vector<platform::Url>& list, const platform::Url& url) {
        return std::any_of(list.begin(), list.end(), [&](const platform::Url& u) { return sameFile(u, url); });
    };
    // The new automatic ones first, then what the person loaded and the active one.
    std::vector<platform::Url> merged = automatic;
    for (const platform::Url& earlier : externalSubtitleCandidates_) {
        // Suppose a and b were automatic, c was loaded by hand, and the new result is b, d. The
        // merged list is b, d, c; if a is the active subtitle it is b, d, a, c.
        if (contains(automatic, earlier)) continue;
        const bool wasAutomatic = contains(directoryAutoSubtitleCandidates_, earlier);
        const bool active = activeExternalSubtitleURL_ && sameFile(*activeExternalSubtitleURL_, earlier);
        if (!wasAutomatic || active) merged.push_back(earlier);
    }
    externalSubtitleCandidates_ = std::move(merged);
    // Remembered separately so that the next merge can tell automatic entries from those the
    // person loaded.
    directoryAutoSubtitleCandidates_ = std::move(automatic);
    if (!directoryAutoSubtitleCandidates_.empty()) {
        pendingSubtitleAutoload_ = true;
        attemptSubtitleAutoload();
    }
}

void PlayerViewController::attemptSubtitleAutoload() {
    if (!pendingSubtitleAutoload_ || !hasMediaSession_ || !core_) return;
    const PlayerEngineState state = core_->state();
    // Returning here leaves pendingSubtitleAutoload_ set, so a later call, once playback has
    // started or paused, can still do the load.
    if (state != PlayerEngineState::playing && state != PlayerEngineState::paused) return;
    if (userTouchedSubtitleSelection_ || activeExternalSubtitleURL_ || externalSubtitleCandidates_.empty()) return;
    // Cleared before the load, so further calls do not start the same chain twice.
    pendingSubtitleAutoload_ = false;
    loadSubtitleCandidate(0);
}

void PlayerViewController::loadSubtitleCandidate(std::size_t index) {
    // The range test also ends the chain of retries once no candidate is left.
    if (!core_ || index >= externalSubtitleCandidates_.size() || userTouchedSubtitleSelection_) return;
    // Copied, because the candidate list may be rebuilt before the load completes.
    const platform::Url url = externalSubtitleCandidates_[index];
    const std::uint64_t generation = playlistScanGeneration_;
    std::weak_ptr<PlayerViewController> weak = weak_from_this();
    core_->loadSubtitleFile(url.path(), true, [weak, generation, url, index](bool success) {
        if (auto self = weak.lock()) self->finishSubtitleCandidateLoad(generation, url, index, success);
    });
}

void PlayerViewController::finishSubtitleCandidateLoad(std::uint64_t generation, const platform::Url& url,
                                                       std::size_t index, bool success) {
    if (generation != playlistScanGeneration_) return;
    if (success) {
        // The person may have chosen something while this load ran; the result then does not
        // become the active subtitle.
        if (activeExternalSubtitleURL_ || userTouchedSubtitleSelection_) return;
        activeExternalSubtitleURL_ = url;
        if (platform::log::debugEnabled()) platform::log::debug("[SubScan] 自动加载: %s", url.lastPathComponent().c_str());
        return;
    }
    // The next candidate moves into this place.
    std::erase_if(externalSubtitleCandidates_, [&](const platform::Url& u) { return sameFile(u, url); });
    // With candidates a and b, a failure of a leaves b at index 0, which is tried next. If b fails
    // as well, index 0 is out of range and the chain stops.
    loadSubtitleCandidate(index);
}

void PlayerViewController::loadExternalSubtitle(const platform::Url& url) {
    pendingExternalSubtitleURL_.reset();
    if (!core_ || !hasMediaSession_) return;
    // Stays empty without a captions controller. Otherwise the number ties the later result to
    // this selection.
    std::optional<std::int64_t> captionsGeneration;
    if (captionsControllerStorage_) {
        captionsControllerStorage_->setInterfaceSelection();
        captionsGeneration = captionsControllerStorage_->beginExternalSelection();
    }
    deferBackgroundWork();
    // Set before the load starts, so an automatic load finishing in the meantime does not claim
    // the selection. It stays set if this load fails.
    userTouchedSubtitleSelection_ = true;
    const std::uint64_t generation = playlistScanGeneration_;
    std::weak_ptr<PlayerViewController> weak = weak_from_this();
    const bool accepted = core_->loadSubtitleFile(url.path(), false, [weak, url, generation, captionsGeneration](bool success) {
        auto self = weak.lock();
        if (!self || generation != self->playlistScanGeneration_) return;
        if (captionsGeneration && self->captionsControllerStorage_)
            self->captionsControllerStorage_->applyExternalSelection(*captionsGeneration, success);
        // On failure the previous active subtitle stays recorded, and the failed file is not taken
        // as shown if it is picked again.
        if (!success) return;
        self->activeExternalSubtitleURL_ = url;
        if (platform::log::debugEnabled())
            platform::log::debug("[SubScan] 手动加载生效: %s", url.lastPathComponent().c_str());
        // A file from outside the folder is added once. applyRankedSubtitles later keeps it
        // because it is not among the automatic ones.
        const bool known = std::any_of(self->externalSubtitleCandidates_.begin(),
                                       self->externalSubtitleCandidates_.end(),
                                       [&](const platform::Url& u) { return sameFile(u, url); });
        if (!known) self->externalSubtitleCandidates_.push_back(url);
    });
    // Without a subtitle renderer the captions controller hears it at once
    // (and again from the completion).
    if (!accepted && captionsGeneration && captionsControllerStorage_)
        captionsControllerStorage_->applyExternalSelection(*captionsGeneration, false);
}

// ---- Previous and next --------------------------------------------------------------

void PlayerViewController::openNextFile() {
    // Taken as a signed int so that the index arithmetic stays signed. In a list of five, index 4
    // steps to (4 + 1) % 5 = 0.
    const int count = static_cast<int>(mediaList_.size());
    if (count < 2) return;
    // A copy: the open replaces the list it came from.
    const platform::Url next = mediaList_[static_cast<std::size_t>((currentMediaIndex_ + 1) % count)];
    open(next);
}

void PlayerViewController::openPreviousFile() {
    const int count = static_cast<int>(mediaList_.size());
    if (count < 2) return;
    // Adding count keeps the left side from going negative, as % would then give a negative
    // result: in a list of five, index 0 steps to (0 - 1 + 5) % 5 = 4.
    const platform::Url previous = mediaList_[static_cast<std::size_t>((currentMediaIndex_ - 1 + count) % count)];
    open(previous);
}

/*
 * Keeps the list of media files that previous and next step through, and decides when the playing
 * file's folder may be listed. Opening a file sets a one-file list, applies a listing already at
 * hand and leaves a pending scan. Calls to admitPendingScan, from the owner or from a timer set
 * here, then either wait, schedule another try or send the request to the index. The finished
 * listing replaces the list and is passed on to the environment. Opening or ending a session
 * raises the generation, which timers and completions compare before they change anything.
 */
#include "ui/PlayerFolderPlaylist.hpp"

#include "folders/QXDirectoryMediaIndex.hpp"
#include "shell/DefaultPlayerFormats.hpp"
#include "support/PlaybackIOGate.hpp"

#include "platform/Bundle.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"

#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>

namespace {

// Shortest time between two questions to the engine whether a background scan may run.
constexpr double kAdmissionCheckSpacingSeconds = 0.1;
// Lower bound for a timer: a remaining wait of 0.0004 s is stretched to 0.01 s, so polls cannot
// follow each other almost without pause.
constexpr double kMinimumPollSeconds = 0.01;

double now() { return platform::clock::uptimeSeconds(); }

// Lexically normal, without a trailing separator (a folder's URL may carry one).
std::string standardizedPath(const std::string& path) {
    // "/films/a/../b/" becomes "/films/b", while "/" keeps its only character. The work is purely
    // textual: the disk is not read and symbolic links are not resolved.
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

}  // namespace

std::shared_ptr<PlayerFolderPlaylist> PlayerFolderPlaylist::create(Environment environment) {
    return std::shared_ptr<PlayerFolderPlaylist>(new PlayerFolderPlaylist(std::move(environment)));
}

std::shared_ptr<QXDirectoryMediaIndex> PlayerFolderPlaylist::index() const {
    return env_.index ? env_.index : QXDirectoryMediaIndex::shared();
}

const std::set<std::string>& PlayerFolderPlaylist::mediaExtensions() { return defaultPlayerMediaExtensions(); }

// ---- Session ------------------------------------------------------------------------

void PlayerFolderPlaylist::begin(const platform::Url& url) {
    // Raised first, so that whatever is still under way for the earlier file fails its generation
    // check from here on.
    generation_ += 1;
    mediaList_ = {url};
    currentIndex_ = 0;
    withdrawRequest();
    const std::uint64_t generation = generation_;
    const std::string language = interfaceLanguage();
    // The listing last applied here is tried first, then the index's cache. Either one sets the
    // scan's forceRefresh, even when the file is not in the cached listing and it is therefore not
    // applied.
    auto listing = usableSnapshot(url);
    bool cached = listing != nullptr;
    if (!listing) {
        listing = index()->cachedSnapshot(platform::Url::fileURL(folderOf(url)), mediaExtensions());
        cached = listing != nullptr;
    }
    // Previous and next work at once from a listing already at hand.
    if (listing && listing->indexOfMedia(url)) applySnapshot(listing, url, generation, language);
    // A listing at hand is always refreshed from the disk.
    pendingScan_ = PendingScan{url, generation, language, cached};
    // Waits and attempts of the earlier file must not delay this one. No scan starts here; that
    // takes a later call to admitPendingScan.
    resetPoll();
}

// The last listing is kept in both cases, so reopening a file of the same folder can use it at
// once.
void PlayerFolderPlaylist::end(bool clear) {
    generation_ += 1;
    cancelWork();
    if (!clear) return;
    mediaList_.clear();
    currentIndex_ = -1;
}

std::shared_ptr<const QXDirectoryMediaSnapshot> PlayerFolderPlaylist::usableSnapshot(const platform::Url& url) const {
    if (!snapshot_) return nullptr;
    // Both sides are brought to the same form, otherwise a trailing slash on the directory would
    // make equal folders differ.
    if (standardizedPath(snapshot_->directory.path()) != folderOf(url)) return nullptr;
    if (!snapshot_->indexOfMedia(url)) return nullptr;
    return snapshot_;
}

void PlayerFolderPlaylist::resetPoll() {
    pollScheduledFor_.reset();
    pollDeadline_ = 0;
    // Timers already posted are not cancelled; the new sequence number makes them return without
    // effect.
    pollSequence_ += 1;
    pollAttempt_ = 0;
    notBefore_ = 0;
    storageAdmissionNextCheck_ = 0;
}

void PlayerFolderPlaylist::withdrawRequest() {
    if (!request_) return;
    // Taken out of the receipt first: calling it clears the receipt's copy.
    std::function<void()> cancelAction = std::move(request_->cancelAction);
    // The pending scan is left in place, so a withdrawn request can be made again; postponeScan
    // relies on this.
    request_.reset();
    if (cancelAction) cancelAction();
}

void PlayerFolderPlaylist::cancelWork() {
    withdrawRequest();
    pendingScan_.reset();
    resetPoll();
}

// ---- Listing ----------------------------------------------------------------------

bool PlayerFolderPlaylist::windowOnScreen() const {
    QWidget* window = env_.window ? env_.window() : nullptr;
    if (!window || !window->isVisible() || window->isMinimized()) return false;
    // Exposure is this platform's occlusion state.
    const QWindow* handle = window->windowHandle();
    // A widget without a native window yet has no handle and counts as not on screen.
    return handle && handle->isExposed();
}

void PlayerFolderPlaylist::admitPendingScan() {
    PlayerMediaStatus* media = env_.media ? env_.media() : nullptr;
    // A request under way blocks a second one, so this may be called as often as the owner likes.
    if (!pendingScan_ || !media || pendingScan_->generation != generation_ || request_) return;
    // A later visibility change asks again.
    if (!windowOnScreen()) return;
    const std::uint64_t generation = pendingScan_->generation;
    const double t = now();
    // Set by postponeScan; a call that comes too early only makes sure a poll follows at the end
    // of the quiet time.
    if (t < notBefore_) {
        schedulePoll(generation, notBefore_ - t);
        return;
    }
    if (media->hasEverPresentedThisSession() || media->audioOnlySession()) {
        // With a check at 12.00 the next is due at 12.10; a call at 12.04 schedules a poll 0.06 s
        // ahead and does not ask the engine.
        if (t < storageAdmissionNextCheck_) {
            schedulePoll(generation, storageAdmissionNextCheck_ - t);
            return;
        }
        storageAdmissionNextCheck_ = t + kAdmissionCheckSpacingSeconds;
        // Not ready: the next position report asks again.
        if (!media->backgroundDirectoryScanReady()) return;
        resetPoll();
        // A copy, because listingFinished clears pendingScan_ and may run inside the request call
        // below.
        const PendingScan scan = *pendingScan_;
        const platform::Url folder = platform::Url::fileURL(folderOf(scan.mediaURL));
        if (platform::log::debugEnabled())
            platform::log::debug("[SubScan] 同目录扫描放行: %s", folder.lastPathComponent().c_str());
        std::weak_ptr<PlayerFolderPlaylist> weak = weak_from_this();
        // The index may answer from its cache before returning: the receipt is
        // kept only when the completion has not run yet.
        auto answered = std::make_shared<bool>(false);
        auto receipt = index()->request(folder, mediaExtensions(), scan.forceRefresh,
                                        [weak, scan, answered](std::shared_ptr<const QXDirectoryMediaSnapshot> listing) {
                                            *answered = true;
                                            if (auto self = weak.lock()) self->listingFinished(std::move(listing), scan);
                                        });
        // A receipt kept after its completion has run would never be cleared by it, and the check
        // at the top of this method would then hold back a later scan.
        if (!*answered) request_ = std::move(receipt);
        return;
    }
    // A video whose first picture is not out yet: poll with growing delays.
    const auto delay = QXDirectoryMediaIndex::retryDelay(pollAttempt_);
    // With no delay left the polling stops, but the scan stays pending for a later call, for
    // instance once the first picture is out.
    if (!delay) return;
    pollAttempt_ += 1;
    schedulePoll(generation, *delay);
}

void PlayerFolderPlaylist::schedulePoll(std::uint64_t generation, double delay) {
    const double wait = std::max(delay, kMinimumPollSeconds);
    const double deadline = now() + wait;
    // With a poll due at 20.5, one for 20.8 is ignored and one for 20.2 takes its place; the
    // sequence number disables the replaced timer.
    if (pollScheduledFor_ == generation && pollDeadline_ <= deadline) return;
    pollSequence_ += 1;
    pollScheduledFor_ = generation;
    pollDeadline_ = deadline;
    if (!env_.executor) return;
    const std::int64_t sequence = pollSequence_;
    std::weak_ptr<PlayerFolderPlaylist> weak = weak_from_this();
    env_.executor->postAfter(std::chrono::microseconds(std::llround(wait * 1e6)), [weak, generation, sequence] {
        auto self = weak.lock();
        if (!self || self->pollScheduledFor_ != generation || self->pollSequence_ != sequence) return;
        // Cleared before admitPendingScan runs: the old deadline has passed, so schedulePoll would
        // take it for an earlier poll and refuse the next one.
        self->pollScheduledFor_.reset();
        self->pollDeadline_ = 0;
        if (generation == self->generation_) self->admitPendingScan();
    });
}

void PlayerFolderPlaylist::postponeScan() {
    if (!pendingScan_ || pendingScan_->generation != generation_) return;
    // A listing under way starts again once the person leaves playback alone.
    withdrawRequest();
    notBefore_ = now() + PlaybackIOGate::kInteractionQuietSeconds;
    // A poll already due sooner stays; when it fires, notBefore_ sends it back to wait for the
    // rest.
    schedulePoll(pendingScan_->generation, PlaybackIOGate::kInteractionQuietSeconds);
}

void PlayerFolderPlaylist::listingFinished(std::shared_ptr<const QXDirectoryMediaSnapshot> listing,
                                           const PendingScan& scan) {
    // Returns before touching request_, which may by now belong to a newer file.
    if (scan.generation != generation_) return;
    request_.reset();
    // Cleared even when the listing is null, so a failed listing is not tried again for this file
    // and the current list stays.
    pendingScan_.reset();
    if (platform::log::debugEnabled()) {
        platform::log::debug("[SubScan] 目录列举完成: 媒体 %d 字幕 %d", listing ? int(listing->mediaFiles.size()) : -1,
                             listing ? int(listing->subtitleFileNames.size()) : -1);
    }
    if (listing) applySnapshot(std::move(listing), scan.mediaURL, scan.generation, scan.uiLanguage);
}

void PlayerFolderPlaylist::applySnapshot(std::shared_ptr<const QXDirectoryMediaSnapshot> listing,
                                         const platform::Url& url, std::uint64_t generation,
                                         const std::string& uiLanguage) {
    // The session must already report this file as the playing one. For a listing at hand that
    // means openMediaPath has to answer with the new file by the time begin is called.
    const auto playing = env_.openMediaPath ? env_.openMediaPath() : std::nullopt;
    if (generation != generation_ || !playing || *playing != standardizedPath(url.path())) return;
    snapshot_ = listing;
    if (const auto at = listing->indexOfMedia(url)) {
        mediaList_ = listing->mediaFiles;
        currentIndex_ = static_cast<int>(*at);
    } else {
        // The file is not in its folder's listing, for example because its extension is not kept,
        // so it stands alone and previous and next do nothing.
        mediaList_ = {url};
        currentIndex_ = 0;
    }
    // Called last, so the callback already sees the new list and index.
    if (env_.listed) env_.listed(listing, url, uiLanguage);
}

// ---- Previous and next --------------------------------------------------------------

void PlayerFolderPlaylist::openNext() {
    const int count = static_cast<int>(mediaList_.size());
    // Also covers the cleared list, where the index is -1 and the modulo below would divide by
    // zero.
    if (count < 2 || !env_.open) return;
    // A copy: the open replaces the list it came from.
    const platform::Url next = mediaList_[static_cast<std::size_t>((currentIndex_ + 1) % count)];
    env_.open(next);
}

void PlayerFolderPlaylist::openPrevious() {
    const int count = static_cast<int>(mediaList_.size());
    if (count < 2 || !env_.open) return;
    // Adding count keeps the left side from going negative: at index 0 of 3 files, (0 - 1 + 3) % 3
    // gives 2, the last one. The index itself is not moved here; begin and the applied listing set
    // it.
    const platform::Url previous = mediaList_[static_cast<std::size_t>((currentIndex_ - 1 + count) % count)];
    env_.open(previous);
}

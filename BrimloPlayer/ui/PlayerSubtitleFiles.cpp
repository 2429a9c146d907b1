/*
 * Decides which subtitle file is loaded for the open media and remembers the choices. Ranked names
 * go from rank() through applyRanked() into candidates_, and attemptAutoload() starts trying these
 * from the first one on. load() takes the person's files instead and sets userTouched_, which
 * holds the automatic path back. Ranking and loads finish later: their callbacks hold the object
 * weakly and compare the generation_ they captured with the current one, which reset() raises, so
 * results for an earlier session change nothing.
 */
#include "ui/PlayerSubtitleFiles.hpp"

#include "captions/CaptionsController.hpp"
#include "folders/QXDirectoryMediaIndex.hpp"
#include "folders/SiblingSubtitleRanking.hpp"

#include "platform/Log.hpp"

#include <algorithm>
#include <filesystem>

namespace {

// Lexically normal, without a trailing separator (a folder's URL may carry one).
std::string standardizedPath(const std::string& path) {
    // "/v/subs/../a/" becomes "/v/a/" and then "/v/a". The size check keeps the root "/" from
    // turning into an empty path.
    std::string normal = std::filesystem::path(path).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal;
}

bool sameFile(const platform::Url& a, const platform::Url& b) {
    return standardizedPath(a.path()) == standardizedPath(b.path());
}

bool contains(const std::vector<platform::Url>& list, const platform::Url& url) {
    return std::any_of(list.begin(), list.end(), [&](const platform::Url& u) { return sameFile(u, url); });
}

}  // namespace

// The constructor is private, out of reach of make_shared, hence the plain new. The object must be
// owned by a shared_ptr, because weak_from_this() yields an empty pointer otherwise and every
// completion would be dropped.
std::shared_ptr<PlayerSubtitleFiles> PlayerSubtitleFiles::create(Environment environment) {
    return std::shared_ptr<PlayerSubtitleFiles>(new PlayerSubtitleFiles(std::move(environment)));
}

PlayerSubtitleFiles::PlayerSubtitleFiles(Environment environment) : env_(std::move(environment)) {}

// Defined here because the unique_ptr member needs the complete SiblingSubtitleRanking to delete
// it; the header only declares that class.
PlayerSubtitleFiles::~PlayerSubtitleFiles() = default;

// Loads already handed to the engine are not cancelled here; the raised generation makes their
// completions return early. With forgetChoice false userTouched_ survives, so a person who chose
// subtitles gets no automatic load in the next session either.
void PlayerSubtitleFiles::reset(bool forgetChoice) {
    generation_ += 1;
    if (ranking_) ranking_->cancel();
    candidates_.clear();
    automatic_.clear();
    active_.reset();
    autoloadPending_ = false;
    pending_.reset();
    if (forgetChoice) userTouched_ = false;
}

// ---- Siblings ------------------------------------------------------------------------

void PlayerSubtitleFiles::rank(const std::shared_ptr<const QXDirectoryMediaSnapshot>& listing,
                               const platform::Url& mediaURL, const std::string& interfaceLanguage) {
    if (ranking_) ranking_->cancel();
    rankedListing_ = listing;
    // No names to rank: the empty result is applied at once, which takes the earlier automatic
    // files off the list unless one is active.
    if (listing->subtitleFileNames.empty()) {
        applyRanked({}, listing->directory);
        return;
    }
    if (!ranking_) ranking_ = std::make_unique<SiblingSubtitleRanking>();
    std::weak_ptr<PlayerSubtitleFiles> weak = weak_from_this();
    const std::string path = standardizedPath(mediaURL.path());
    const std::uint64_t generation = generation_;
    ranking_->rank(mediaURL.lastPathComponent(), listing->subtitleFileNames, interfaceLanguage,
                   [weak, generation, path, listing](std::vector<std::string> names) {
                       auto self = weak.lock();
                       // The generation catches a session boundary, the listing pointer a newer
                       // rank() call within the same session. The callback holds the listing
                       // itself, so its address cannot be reused for another one meanwhile.
                       if (!self || generation != self->generation_ || self->rankedListing_ != listing) return;
                       const auto playing = self->env_.openMediaPath ? self->env_.openMediaPath() : std::nullopt;
                       if (!playing || *playing != path) return;
                       self->applyRanked(names, listing->directory);
                   });
}

void PlayerSubtitleFiles::applyRanked(const std::vector<std::string>& names, const platform::Url& directory) {
    std::vector<platform::Url> automatic;
    automatic.reserve(names.size());
    for (const std::string& name : names)
        automatic.push_back(platform::Url::fileURL((std::filesystem::path(directory.path()) / name).string()));
    if (platform::log::debugEnabled() && !automatic.empty()) {
        std::string joined;
        for (const std::string& name : names) joined += (joined.empty() ? "" : " | ") + name;
        platform::log::debug("[SubScan] 命中 %d: %s", int(automatic.size()), joined.c_str());
    }
    // The new automatic ones first, then what the person loaded and the active one.
    std::vector<platform::Url> merged = automatic;
    // Example: candidates a, b, mine with a and b automatic and b active; the new names c, a give
    // c, a, b, mine. Here b stays because it is shown, mine because no ranking brought it in.
    for (const platform::Url& earlier : candidates_) {
        if (contains(automatic, earlier)) continue;
        const bool wasAutomatic = contains(automatic_, earlier);
        const bool isActive = active_ && sameFile(*active_, earlier);
        if (!wasAutomatic || isActive) merged.push_back(earlier);
    }
    candidates_ = std::move(merged);
    // Replaced only after the loop, which still needs the previous automatic files to tell them
    // from the person's own.
    automatic_ = std::move(automatic);
    if (!automatic_.empty()) {
        autoloadPending_ = true;
        attemptAutoload();
    }
}

void PlayerSubtitleFiles::sessionReady() {
    if (pending_) {
        // Copied out first: load() takes a reference and clears pending_ itself. Once it goes
        // ahead it sets userTouched_, so the autoload attempt below then does nothing.
        const platform::Url url = *pending_;
        pending_.reset();
        load(url);
    }
    attemptAutoload();
}

// Called both when a ranking arrives and when the session is ready, as either may come first. The
// early returns leave autoloadPending_ set, so a ranking that arrives while the session still
// opens is taken up by sessionReady().
void PlayerSubtitleFiles::attemptAutoload() {
    PlayerTransport* transport = env_.transport ? env_.transport() : nullptr;
    if (!autoloadPending_ || !env_.hasMediaSession || !env_.hasMediaSession() || !transport) return;
    const PlayerEngineState state = transport->state();
    if (state != PlayerEngineState::playing && state != PlayerEngineState::paused) return;
    if (userTouched_ || active_ || candidates_.empty()) return;
    autoloadPending_ = false;
    loadCandidate(0);
}

void PlayerSubtitleFiles::loadCandidate(std::size_t index) {
    PlayerTracks* tracks = env_.tracks ? env_.tracks() : nullptr;
    if (!tracks || index >= candidates_.size() || userTouched_) return;
    const platform::Url url = candidates_[index];
    const std::uint64_t generation = generation_;
    std::weak_ptr<PlayerSubtitleFiles> weak = weak_from_this();
    tracks->loadSubtitleFile(url.path(), true, [weak, generation, url, index](bool success) {
        if (auto self = weak.lock()) self->finishCandidateLoad(generation, url, index, success);
    });
}

void PlayerSubtitleFiles::finishCandidateLoad(std::uint64_t generation, const platform::Url& url, std::size_t index,
                                              bool success) {
    if (generation != generation_) return;
    if (success) {
        // The person chose, or another file became active, while this one was loading: the late
        // success must not replace that state.
        if (active_ || userTouched_) return;
        active_ = url;
        if (platform::log::debugEnabled()) platform::log::debug("[SubScan] 自动加载: %s", url.lastPathComponent().c_str());
        return;
    }
    // The next candidate moves into this place.
    std::erase_if(candidates_, [&](const platform::Url& u) { return sameFile(u, url); });
    // With a, b, c and a failing at index 0, b is now at 0 and is tried next; when the list runs
    // out, loadCandidate() stops. A removed file comes back if a later ranking names it again.
    loadCandidate(index);
}

// ---- The person's choices ------------------------------------------------------------------

void PlayerSubtitleFiles::load(const platform::Url& url) {
    pending_.reset();
    PlayerTracks* tracks = env_.tracks ? env_.tracks() : nullptr;
    if (!tracks || !env_.hasMediaSession || !env_.hasMediaSession()) return;
    std::optional<std::int64_t> captionsGeneration;
    if (CaptionsController* captions = env_.captions ? env_.captions() : nullptr) {
        captions->setInterfaceSelection();
        // The number returned here goes back to the captions controller with the outcome, so that
        // it can match the result to this selection.
        captionsGeneration = captions->beginExternalSelection();
    }
    if (env_.interaction) env_.interaction();
    // Set before the request, so an automatic load finishing in between neither becomes active nor
    // moves on to another candidate.
    userTouched_ = true;
    const std::uint64_t generation = generation_;
    std::weak_ptr<PlayerSubtitleFiles> weak = weak_from_this();
    const bool accepted = tracks->loadSubtitleFile(url.path(), false, [weak, url, generation, captionsGeneration](bool success) {
        auto self = weak.lock();
        if (!self || generation != self->generation_) return;
        CaptionsController* captions = self->env_.captions ? self->env_.captions() : nullptr;
        if (captionsGeneration && captions) captions->applyExternalSelection(*captionsGeneration, success);
        if (!success) return;
        // Changed only on success: after a failed load the earlier active file stays recorded.
        self->active_ = url;
        if (platform::log::debugEnabled())
            platform::log::debug("[SubScan] 手动加载生效: %s", url.lastPathComponent().c_str());
        // A file added here is not in automatic_, so later rankings keep it in the list.
        if (!contains(self->candidates_, url)) self->candidates_.push_back(url);
    });
    // Without a subtitle renderer the captions controller hears it at once
    // (and again from the completion).
    CaptionsController* captions = env_.captions ? env_.captions() : nullptr;
    if (!accepted && captionsGeneration && captions) captions->applyExternalSelection(*captionsGeneration, false);
}

void PlayerSubtitleFiles::choose(const platform::Url& url) {
    // Without a session there is nothing to show the subtitles over.
    PlayerTracks* tracks = env_.tracks ? env_.tracks() : nullptr;
    // load() has the same check, but clears pending_ before it. Returning here leaves a file
    // waiting for the session in place.
    if (!tracks || !env_.hasMediaSession || !env_.hasMediaSession()) return;
    userTouched_ = true;
    load(url);
}

void PlayerSubtitleFiles::menuChose(const platform::Url& url) {
    if (active_ && active_->path() == url.path()) {
        // Already shown: only a load still on its way is dropped.
        cancelPendingLoad();
        return;
    }
    choose(url);
}

// userTouched_ also covers an automatic load that completes despite the cancel:
// finishCandidateLoad() then ignores it.
void PlayerSubtitleFiles::embeddedTrackChosen() {
    userTouched_ = true;
    active_.reset();
    cancelPendingLoad();
}

// candidates_ stays, so the files can still be chosen afterwards.
void PlayerSubtitleFiles::captionsAttached() {
    active_.reset();
    userTouched_ = true;
}

void PlayerSubtitleFiles::cancelPendingLoad() {
    if (PlayerTracks* tracks = env_.tracks ? env_.tracks() : nullptr) tracks->cancelPendingSubtitleLoad();
    if (CaptionsController* captions = env_.captions ? env_.captions() : nullptr) captions->cancelInterfaceTask();
}

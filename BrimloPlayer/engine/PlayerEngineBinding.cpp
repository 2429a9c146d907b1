/*
 * Forwards the window's player operations to an engine core and relays the core's callbacks back
 * to the window. Calls go down through the core's role objects, with states, track lists, video
 * info and preview images converted to the window's types on the way up. Callbacks come through a
 * relay that holds the window's delegate weakly and names the binding as the sender. The host view
 * and the relay exist before the core is made and are still there while it is torn down.
 * Screenshots are the one operation here that moves work to another thread.
 */
#include "engine/PlayerEngineBinding.hpp"

#include "BrimloPlayerZovudArod/QXScreenshotPNG.hpp"
#include "platform/DispatchQueue.hpp"

#include <cmath>

namespace {

// Converts by number, not by name, so both enums have to list the same states with the same
// values. A state added or moved in one of them alone would still compile and reach the window as
// a different state.
PlayerEngineState engineStateOf(QXPlayerState state) { return static_cast<PlayerEngineState>(static_cast<int>(state)); }

// Copies index and title in the core's order; an empty list gives an empty list. The index is the
// core's own and may differ from the entry's place in the vector, so look entries up by index.
std::vector<PlayerTrackEntry> entriesOf(const std::vector<QXTrackEntry>& tracks) {
    std::vector<PlayerTrackEntry> out;
    out.reserve(tracks.size());
    for (const QXTrackEntry& t : tracks) out.push_back({t.index, t.title});
    return out;
}

}  // namespace

// Receives the core's callbacks and passes them to the window's delegate, with
// the binding as the engine the window knows. Main thread.
class PlayerEngineBinding::DelegateRelay final : public QXPlayerCoreDelegate {
public:
    explicit DelegateRelay(PlayerEngineBinding& owner) : owner_(owner) {}
    // Empty until the window sets a delegate, and callbacks that arrive before that are dropped.
    // They are dropped in the same way once the delegate has expired.
    std::weak_ptr<PlayerEngineDelegate> target;

    // All callbacks follow this pattern: lock() yields a strong pointer that keeps the delegate
    // alive until the call returns, even if the window lets go of it meanwhile. The core passed in
    // is left unused, because the window knows just the binding.
    void playerCoreDidChangeState(QXPlayerCore&, QXPlayerState state) override {
        if (auto d = target.lock()) d->playerCoreDidChangeState(owner_, engineStateOf(state));
    }
    void playerCoreDidUpdatePosition(QXPlayerCore&, double position, double duration) override {
        if (auto d = target.lock()) d->playerCoreDidUpdatePosition(owner_, position, duration);
    }
    void playerCoreDidFailWithError(QXPlayerCore&, const platform::Error& error) override {
        if (auto d = target.lock()) d->playerCoreDidFailWithError(owner_, error);
    }
    void playerCoreDidChangeFrameInterpolation(QXPlayerCore&) override {
        if (auto d = target.lock()) d->playerCoreDidChangeFrameInterpolation(owner_);
    }
    void playerCoreDidUpdateTimelinePreview(QXPlayerCore&) override {
        if (auto d = target.lock()) d->playerCoreDidUpdateTimelinePreview(owner_);
    }
    void playerCoreDidChangeDecoder(QXPlayerCore&) override {
        if (auto d = target.lock()) d->playerCoreDidChangeDecoder(owner_);
    }
    void playerCoreDidChangeXDRAvailability(QXPlayerCore&) override {
        if (auto d = target.lock()) d->playerCoreDidChangeXDRAvailability(owner_);
    }
    void playerCoreDidChangeSourceGrowth(QXPlayerCore&) override {
        if (auto d = target.lock()) d->playerCoreDidChangeSourceGrowth(owner_);
    }
    void playerCoreDidSkipMissingContentFrom(QXPlayerCore&, double from, double to, bool afterSeek) override {
        if (auto d = target.lock()) d->playerCoreDidSkipMissingContentFrom(owner_, from, to, afterSeek);
    }
    void playerCoreWaitedSourceBecameReady(QXPlayerCore&) override {
        if (auto d = target.lock()) d->playerCoreWaitedSourceBecameReady(owner_);
    }

private:
    // A plain reference, so the relay must not pass anything on after the binding is gone. The
    // destructor clears target for this reason.
    PlayerEngineBinding& owner_;
};

// The relay receives *this before the binding is complete and merely stores the reference. The
// core is built last because it takes the host view in its constructor.
PlayerEngineBinding::PlayerEngineBinding(PlayerHostView& view)
    : hostView_(std::make_shared<EngineHostView>(view)),
      relay_(std::make_shared<DelegateRelay>(*this)),
      core_(std::make_unique<QXPlayerCore>(hostView_)) {
    core_->setDelegate(relay_);
}

PlayerEngineBinding::~PlayerEngineBinding() {
    // The core's destructor stops its session and may still report idle: the
    // window is going away and hears nothing more.
    relay_->target.reset();
    // reset() sets core_ to null before it runs the core's destructor. A delegate called from
    // there that asked the binding for its state or position would reach a null core, so the
    // target has to be cleared first. The relay and the host view are still alive at this point.
    core_.reset();
}

// Replaces the earlier delegate at once; an empty pointer silences the callbacks without touching
// the core.
void PlayerEngineBinding::setDelegate(std::weak_ptr<PlayerEngineDelegate> delegate) { relay_->target = std::move(delegate); }

bool PlayerEngineBinding::openMediaAtURL(const platform::Url& url, double startAt, platform::Error* error) {
    return core_->openMediaAtURL(url, startAt, error);
}
bool PlayerEngineBinding::openMediaAtURL(const platform::Url& url, platform::Error* error) {
    return core_->openMediaAtURL(url, error);
}
void PlayerEngineBinding::closeMediaSession() { core_->closeMediaSession(); }
PlayerEngineState PlayerEngineBinding::state() const { return engineStateOf(core_->state()); }
std::optional<std::string> PlayerEngineBinding::currentFilePath() const { return core_->currentFilePath(); }
double PlayerEngineBinding::position() const { return core_->position(); }
double PlayerEngineBinding::duration() const { return core_->duration(); }
bool PlayerEngineBinding::isPlaying() const { return core_->isPlaying(); }
// A missing picture size means audio only once the session is prepared, so the size counts just
// while playing, paused or ended. A paused session of 0 x 0 answers true; the same 0 x 0 in
// another state, such as one still opening, answers false.
bool PlayerEngineBinding::audioOnlySession() const {
    const QXVideoInfo info = core_->mediaStatus().videoInfo();
    const QXPlayerState s = core_->state();
    const bool prepared = s == QXPlayerState::QXPlayerStatePlaying || s == QXPlayerState::QXPlayerStatePaused ||
                          s == QXPlayerState::QXPlayerStateEnded;
    return prepared && (info.width <= 0 || info.height <= 0);
}
PlayerVideoInfo PlayerEngineBinding::videoInfo() const {
    const QXVideoInfo info = core_->mediaStatus().videoInfo();
    // The values are placed by position, so this line depends on the field order of
    // PlayerVideoInfo. The core's hasAudio is a number, and any non-zero value counts as true.
    return {info.width, info.height, info.fps, info.duration, info.hasAudio != 0};
}
bool PlayerEngineBinding::backgroundWorkIdle() const { return core_->mediaStatus().backgroundWorkIdle(); }

void PlayerEngineBinding::play() { coreTransport().play(); }
void PlayerEngineBinding::pause() { coreTransport().pause(); }
void PlayerEngineBinding::togglePlayPause() { coreTransport().togglePlayPause(); }
void PlayerEngineBinding::seekTo(double seconds, bool precise, bool forward) {
    coreTransport().seekTo(seconds, precise, forward);
}
bool PlayerEngineBinding::seekSettled() const { return coreTransport().seekSettled(); }
double PlayerEngineBinding::lastSettledCoarseSeekLandingSeconds() const {
    return coreTransport().lastSettledCoarseSeekLandingSeconds();
}
void PlayerEngineBinding::stepFrame(int direction) { coreTransport().stepFrame(direction); }
double PlayerEngineBinding::playbackRate() const { return coreTransport().playbackRate(); }
void PlayerEngineBinding::setPlaybackRate(double rate) { coreTransport().setPlaybackRate(rate); }
void PlayerEngineBinding::setLoopPointA(double seconds) { coreTransport().setLoopPointA(seconds); }
void PlayerEngineBinding::setLoopPointB(double seconds) { coreTransport().setLoopPointB(seconds); }
void PlayerEngineBinding::clearLoop() { coreTransport().clearLoop(); }

float PlayerEngineBinding::volume() const { return coreTransport().volume(); }
void PlayerEngineBinding::setVolume(float volume) { coreTransport().setVolume(volume); }
bool PlayerEngineBinding::isMuted() const { return coreTransport().isMuted(); }
void PlayerEngineBinding::setMuted(bool muted) { coreTransport().setMuted(muted); }
std::vector<PlayerTrackEntry> PlayerEngineBinding::audioTrackList() const {
    return entriesOf(coreTracks().audioTrackList());
}
int PlayerEngineBinding::currentAudioTrackIndex() const { return coreTracks().currentAudioTrackIndex(); }
void PlayerEngineBinding::selectAudioTrackAtIndex(int index) { coreTracks().selectAudioTrackAtIndex(index); }
std::vector<PlayerTrackEntry> PlayerEngineBinding::subtitleTrackList() const {
    return entriesOf(coreTracks().subtitleTrackList());
}
int PlayerEngineBinding::currentSubtitleTrackIndex() const {
    // The core's index is narrowed explicitly to the int the window uses for both kinds of track.
    return static_cast<int>(coreTracks().currentSubtitleTrackIndex());
}
std::int64_t PlayerEngineBinding::timelineOriginUs() const { return core_->timelineOriginUs(); }

std::optional<std::string> PlayerEngineBinding::hdrDescription() const { return core_->mediaStatus().hdrDescription(); }
std::optional<std::string> PlayerEngineBinding::hdrDetailDescription() const {
    return core_->mediaStatus().hdrDetailDescription();
}
std::map<std::string, std::string> PlayerEngineBinding::mediaInfo() const { return core_->mediaStatus().mediaInfo(); }
bool PlayerEngineBinding::displayEDRCapable() const { return core_->picture().displayEDRCapable(); }
double PlayerEngineBinding::displayEDRHeadroom() const { return core_->picture().displayEDRHeadroom(); }
// Both calls are needed, since the layer and the core keep their own view of the screen. With no
// screen at all the host view sets the layer's headroom to 1.0.
void PlayerEngineBinding::displayScreenChanged() {
    // The layer takes the new screen's colour profile and headroom; the core
    // reads the same screen's values for its display link and renderer.
    hostView_->refreshScreenValues();
    core_->picture().displayScreenChanged();
}
void PlayerEngineBinding::captureScreenshotPNGWithCompletion(
    std::function<void(std::optional<std::vector<std::uint8_t>>)> completion) {
    // Without a receiver no picture is fetched and no conversion starts.
    if (!completion) return;
    QXPlayerCore::PresentedPicture picture = core_->lastPresentedPicture();
    if (!picture.buffer) {
        // This answer comes before the method returns, whereas a finished screenshot arrives later
        // from the main queue. Callers have to cope with both.
        completion(std::nullopt);
        return;
    }
    // The conversion reads the shared picture off the main thread; the bytes come back on it.
    platform::globalQueue(platform::Qos::userInitiated)
        ->async([picture = std::move(picture), completion = std::move(completion)] {
            // The block owns the picture and the completion and does not capture the binding, so a
            // screenshot under way still finishes if the window closes. Its completion then runs
            // after the binding is gone.
            std::optional<std::vector<std::uint8_t>> png = QXScreenshotPNG(picture);
            // An empty result from the conversion is passed on as it is, so a failed conversion
            // looks to the caller like a missing picture.
            platform::mainQueue()->async([png = std::move(png), completion] { completion(png); });
        });
}
void PlayerEngineBinding::prefetchScrubHintAt(double seconds) { coreTransport().prefetchScrubHintAt(seconds); }

bool PlayerEngineBinding::loadSubtitleFile(const std::string& path, bool silent,
                                           std::function<void(bool)> completion) {
    return coreTracks().loadSubtitleFile(path, silent, std::move(completion));
}

void PlayerEngineBinding::requestTimelinePreviewAt(double seconds) {
    core_->thumbnails().requestTimelinePreviewAt(seconds);
}

void PlayerEngineBinding::cancelTimelinePreview() { core_->thumbnails().cancelTimelinePreview(); }

std::shared_ptr<const PresentedImage> PlayerEngineBinding::timelinePreviewImageAt(double seconds, bool* isExact) const {
    // Gives the caller a defined value before the core is asked. The flag has a meaning only
    // together with a non-null image.
    if (isExact) *isExact = false;
    const std::shared_ptr<const QXTimelinePreviewImage> picture =
        core_->thumbnails().timelinePreviewImageAt(seconds, isExact);
    if (!picture) return nullptr;
    // Each call builds a new small description around the shared pixels, so the caller can keep
    // the image without copying the buffer.
    auto image = std::make_shared<PresentedImage>();
    image->width = picture->width;
    image->height = picture->height;
    image->format = PresentedImage::Format::rgba8;
    image->stride = picture->stride;
    // The pixels stay shared with the engine's picture.
    image->pixels = picture->pixels;
    // A picture that fails the window's own validity check is reported as no preview, although
    // isExact may already hold what the core wrote.
    if (!image->isValid()) return nullptr;
    return image;
}

std::shared_ptr<const QXThumbDustSnapshot> PlayerEngineBinding::timelineDustSnapshot() const {
    return core_->thumbnails().timelineDustSnapshot();
}

void PlayerEngineBinding::setTimelinePreviewSuspended(bool suspended) {
    core_->thumbnails().setTimelinePreviewSuspended(suspended);
}

std::shared_ptr<PlayerEngine> PlayerEngineBindingFactory::initWithView(PlayerHostView& view) {
    // The binding keeps a reference to the view, and its host view uses it even while being
    // destroyed, so the view has to outlive the returned pointer. make_shared returns an object or
    // throws, so null is not an answer here.
    return std::make_shared<PlayerEngineBinding>(view);
}

// Asked of the core class itself, so it can be answered before any window or core exists.
bool PlayerEngineBindingFactory::fullFeatureTier() const { return QXPlayerCore::fullFeatureTier(); }

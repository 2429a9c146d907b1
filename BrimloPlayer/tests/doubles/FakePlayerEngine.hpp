// A scripted engine for window tests: records the calls the window makes,
// answers getters from plain fields, and reports to its delegate only when the
// test says so (besides the opening state inside an accepted open, as the
// engine does). Main thread.
#pragma once

#include "engine/PlayerEngine.hpp"
#include "engine/PlayerHostView.hpp"

#include "BrimloPlayerZovudArod/QXPlayerErrors.hpp"

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>

class FakePlayerEngine : public PlayerEngine {
public:
    explicit FakePlayerEngine(PlayerHostView& view) : view(view) {}

    PlayerHostView& view;
    std::weak_ptr<PlayerEngineDelegate> delegate;
    std::vector<std::string> calls;  // one entry per call, e.g. "openMediaAtURL file:///a.mkv"

    // Scripted answers.
    PlayerEngineState stateValue = PlayerEngineState::idle;
    std::optional<std::string> filePath;  // what currentFilePath answers
    double positionValue = 0;
    double durationValue = 0;
    PlayerVideoInfo video;
    float volumeValue = 1.0f;
    bool refuseOpens = false;  // refuse file URLs too, with a terminal open error
    int displayScreenChangedCount = 0;
    std::vector<std::string> loadedSubtitles;
    std::function<void(bool)> subtitleCompletion;
    int audioTrackIndexValue = 0;
    std::vector<PlayerTrackEntry> subtitleTracks;
    int subtitleTrackIndexValue = -1;
    std::int64_t timelineOriginValue = 0;
    bool generatedActive = false;
    std::vector<std::string> generatedEvents;  // "text @startUs+durationUs" since the last begin
    std::optional<bool> timelinePreviewSuspended;
    std::optional<bool> windowVisibleForRendering;
    int layoutChanges = 0;  // notePausedLayoutChange calls
    double playbackRateValue = 1.0;
    bool mutedValue = false;
    bool seekSettledValue = true;
    double coarseLandingValue = -1;
    int interpolationModeValue = 0;
    bool waitingForIndexValue = false;
    bool waitingValue = false;
    bool stalledValue = false;
    bool searchingValue = false;
    bool audioOnlyValue = false;
    bool presentedValue = false;           // hasEverPresentedThisSession
    bool directoryScanReadyValue = false;  // backgroundDirectoryScanReady
    std::vector<double> timelinePreviewRequests;
    int timelinePreviewCancels = 0;
    std::map<std::string, std::string> mediaInfoRows;
    // What a screenshot answers (none: no picture presented yet).
    std::optional<std::vector<std::uint8_t>> screenshotPNG;
    struct Seek {
        double position;
        bool precise;
        bool forward;
        bool operator==(const Seek&) const = default;
    };
    std::vector<Seek> seeks;
    struct DragEffect {
        float blur;
        float color;
        PixelSize anchor;
    };
    std::vector<DragEffect> dragEffects;
    int dragEffectPrewarms = 0;

    int count(const std::string& prefix) const {
        int n = 0;
        for (const auto& call : calls) n += call.rfind(prefix, 0) == 0;
        return n;
    }

    void setDelegate(std::weak_ptr<PlayerEngineDelegate> d) override {
        calls.push_back(d.lock() ? "setDelegate" : "setDelegate nil");
        delegate = std::move(d);
    }
    void report(PlayerEngineState state) {
        stateValue = state;
        if (auto d = delegate.lock()) d->playerCoreDidChangeState(*this, state);
    }

    bool openMediaAtURL(const platform::Url& url, double startAt, platform::Error* error) override {
        calls.push_back("openMediaAtURL " + url.absoluteString() + " start=" + std::to_string(startAt));
        return openCommon(url, error);
    }
    bool openMediaAtURL(const platform::Url& url, platform::Error* error) override {
        calls.push_back("openMediaAtURL " + url.absoluteString());
        return openCommon(url, error);
    }
    bool openCommon(const platform::Url& url, platform::Error* error) {
        if (!url.isFileURL() || refuseOpens) {
            platform::Error e;
            e.domain = url.isFileURL() ? "QXDemuxerError" : "QXURLError";
            e.code = -1;
            e.localizedDescription = "refused";
            e.userInfo[QXPlayerErrorPhaseKey] = std::string("open");
            e.userInfo[QXPlayerErrorDiagnosisKey] = std::string(url.isFileURL() ? "openFailed" : "url");
            e.userInfo[QXPlayerErrorTerminalKey] = true;
            return platform::fail(error, e);
        }
        // A new session: the file is known, nothing has played yet.
        filePath = url.path();
        positionValue = 0;
        durationValue = 0;
        report(PlayerEngineState::opening);
        return true;
    }
    void closeMediaSession() override {
        calls.push_back("closeMediaSession");
        filePath.reset();
        report(PlayerEngineState::idle);
    }
    void clearVideoSurface() override { calls.push_back("clearVideoSurface"); }
    void cancelIndexWait() override { calls.push_back("cancelIndexWait"); }
    PlayerEngineState state() const override { return stateValue; }
    std::optional<std::string> currentFilePath() const override { return filePath; }
    double position() const override { return positionValue; }
    double duration() const override { return durationValue; }
    bool isPlaying() const override { return stateValue == PlayerEngineState::playing; }
    bool audioOnlySession() const override { return audioOnlyValue; }
    bool hasEverPresentedThisSession() const override { return presentedValue; }
    PlayerVideoInfo videoInfo() const override { return video; }
    std::map<std::string, std::string> mediaInfo() const override { return mediaInfoRows; }
    bool backgroundDirectoryScanReady() const override { return directoryScanReadyValue; }
    // Any thread, as the engine's answer is.
    std::atomic<bool> backgroundIdle{true};
    bool backgroundWorkIdle() const override { return backgroundIdle.load(); }

    void play() override {
        calls.push_back("play");
        if (stateValue == PlayerEngineState::paused) stateValue = PlayerEngineState::playing;
    }
    void pause() override {
        calls.push_back("pause");
        if (stateValue == PlayerEngineState::playing) stateValue = PlayerEngineState::paused;
    }
    // Between playing and paused, as the engine does (no report).
    void togglePlayPause() override {
        calls.push_back("togglePlayPause");
        if (stateValue == PlayerEngineState::playing) stateValue = PlayerEngineState::paused;
        else if (stateValue == PlayerEngineState::paused) stateValue = PlayerEngineState::playing;
    }
    void seekTo(double position, bool precise, bool forward) override {
        calls.push_back("seekTo");
        seeks.push_back({position, precise, forward});
    }
    bool seekSettled() const override { return seekSettledValue; }
    double lastSettledCoarseSeekLandingSeconds() const override { return coarseLandingValue; }
    void stepFrame(int direction) override { calls.push_back("stepFrame " + std::to_string(direction)); }
    double playbackRate() const override { return playbackRateValue; }
    void setPlaybackRate(double rate) override {
        calls.push_back("setPlaybackRate");
        playbackRateValue = rate;
    }
    void setLoopPointA(double) override { calls.push_back("setLoopPointA"); }
    void setLoopPointB(double) override { calls.push_back("setLoopPointB"); }
    void clearLoop() override { calls.push_back("clearLoop"); }

    float volume() const override { return volumeValue; }
    void setVolume(float v) override {
        calls.push_back("setVolume");
        volumeValue = v;
    }
    bool isMuted() const override { return mutedValue; }
    void setMuted(bool muted) override { mutedValue = muted; }
    std::vector<PlayerTrackEntry> audioTrackList() const override { return {}; }
    int currentAudioTrackIndex() const override { return audioTrackIndexValue; }
    void selectAudioTrackAtIndex(int) override {}
    std::vector<PlayerTrackEntry> subtitleTrackList() const override { return subtitleTracks; }
    int currentSubtitleTrackIndex() const override { return generatedActive ? -1 : subtitleTrackIndexValue; }
    double subtitleScale() const override { return 1.0; }
    std::int64_t timelineOriginUs() const override { return timelineOriginValue; }

    void setForcedAspect(double) override {}
    void setCropAspect(double) override {}
    void setRotation(int) override {}
    void setMirror(int) override {}
    std::optional<std::string> hdrDescription() const override { return std::nullopt; }
    std::optional<std::string> hdrDetailDescription() const override { return std::nullopt; }
    bool displayEDRCapable() const override { return false; }
    double displayEDRHeadroom() const override { return 1.0; }
    bool xdrAvailable() const override { return false; }
    bool xdrEnabled() const override { return false; }
    void setXdrEnabled(bool) override {}
    void displayScreenChanged() override { ++displayScreenChangedCount; }
    void setWindowVisibleForRendering(bool visible) override { windowVisibleForRendering = visible; }
    void notePausedLayoutChange() override { ++layoutChanges; }
    void prewarmWindowDragEffect() override { ++dragEffectPrewarms; }
    void setWindowDragEffectStrength(float blur, float color, PixelSize anchor) override {
        dragEffects.push_back({blur, color, anchor});
    }
    void captureScreenshotPNGWithCompletion(std::function<void(std::optional<std::vector<std::uint8_t>>)> done) override {
        calls.push_back("captureScreenshotPNG");
        done(screenshotPNG);
    }

    int frameInterpolationMode() const override { return interpolationModeValue; }
    void setFrameInterpolationMode(int mode) override { interpolationModeValue = mode; }
    bool frameInterpolationAvailable() const override { return false; }
    bool frameInterpolationActive() const override { return false; }
    bool frameInterpolationContentBypassed() const override { return false; }
    double frameInterpolationCoverage() const override { return 0; }
    std::string frameInterpolationStatus() const override { return {}; }
    std::string frameInterpolationUnavailableDescription() const override { return {}; }
    double presentedFrameRate() const override { return 0; }
    void setMotionCompareEnabled(bool on) override { calls.push_back(on ? "compare on" : "compare off"); }

    bool sourceWaitingForIndex() const override { return waitingForIndexValue; }
    bool sourceWaiting() const override { return waitingValue; }
    bool sourceStalled() const override { return stalledValue; }
    bool contentSearching() const override { return searchingValue; }
    std::shared_ptr<const QXDamageSnapshot> damageSnapshot() const override { return nullptr; }
    void prefetchScrubHintAt(double) override {}

    bool loadSubtitleFile(const std::string& path, bool silent, std::function<void(bool)> completion) override {
        calls.push_back(std::string("loadSubtitleFile ") + path + (silent ? " silent" : ""));
        loadedSubtitles.push_back(path);
        subtitleCompletion = std::move(completion);
        return true;
    }
    void cancelPendingSubtitleLoad() override { calls.push_back("cancelPendingSubtitleLoad"); }
    void selectSubtitleTrackAtIndex(int index) override {
        subtitleTrackIndexValue = index;
        generatedActive = false;
    }
    void setSubtitleScale(double) override {}
    void beginGeneratedSubtitleTrackWithHeader(const std::string&) override {
        calls.push_back("beginGeneratedSubtitleTrack");
        generatedActive = true;
        generatedEvents.clear();
    }
    void appendGeneratedSubtitleEvent(const std::string& event, std::int64_t startUs, std::int64_t durationUs) override {
        if (generatedActive) generatedEvents.push_back(event + " @" + std::to_string(startUs) + "+" + std::to_string(durationUs));
    }
    void endGeneratedSubtitleTrack() override {
        calls.push_back("endGeneratedSubtitleTrack");
        generatedActive = false;
    }
    bool generatedSubtitleActive() const override { return generatedActive; }

    void requestTimelinePreviewAt(double seconds) override { timelinePreviewRequests.push_back(seconds); }
    void cancelTimelinePreview() override { ++timelinePreviewCancels; }
    std::shared_ptr<const PresentedImage> timelinePreviewImageAt(double, bool* isExact) const override {
        if (isExact) *isExact = false;
        return nullptr;
    }
    std::shared_ptr<const QXThumbDustSnapshot> timelineDustSnapshot() const override { return nullptr; }
    void setTimelinePreviewSuspended(bool suspended) override { timelinePreviewSuspended = suspended; }
};

class FakePlayerEngineFactory : public PlayerEngineFactory {
public:
    std::vector<std::shared_ptr<FakePlayerEngine>> made;
    std::vector<PlayerHostView*> views;

    std::shared_ptr<PlayerEngine> initWithView(PlayerHostView& view) override {
        views.push_back(&view);
        made.push_back(std::make_shared<FakePlayerEngine>(view));
        return made.back();
    }
    bool full = false;  // the machine's full feature tier
    bool fullFeatureTier() const override { return full; }
    FakePlayerEngine* last() const { return made.empty() ? nullptr : made.back().get(); }
};

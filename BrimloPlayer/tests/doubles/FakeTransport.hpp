// The engine's transport role scripted for tests: records the calls that
// move the session, answers getters from plain fields and walks the state
// between playing and paused as the engine does. FakeTransport stands alone
// for collaborators that take only this role; FakeTransportOf<Roles> adds it
// to a class deriving from PlayerTransport (the fake engine is made that way).
// Main thread.
#pragma once

#include "doubles/FakeCallLog.hpp"
#include "engine/PlayerTransport.hpp"

#include "BrimloPlayerZovudArod/QXPlayerErrors.hpp"

#include <optional>
#include <string>
#include <vector>

template <class Roles>
class FakeTransportOf : public Roles, public virtual FakeCallLog {
public:
    // Scripted answers.
    PlayerEngineState stateValue = PlayerEngineState::idle;
    std::optional<std::string> filePath;  // what currentFilePath answers
    double positionValue = 0;
    double durationValue = 0;
    float volumeValue = 1.0f;
    bool mutedValue = false;
    double playbackRateValue = 1.0;
    bool seekSettledValue = true;
    double coarseLandingValue = -1;
    bool refuseOpens = false;  // refuse file URLs too, with a terminal open error
    bool seeksLand = false;    // a seek moves the position to its target at once
    struct Seek {
        double position;
        bool precise;
        bool forward;
        bool operator==(const Seek&) const = default;
    };
    std::vector<Seek> seeks;

    // The state moves (the fake engine also tells its delegate).
    virtual void report(PlayerEngineState state) { stateValue = state; }

    bool openMediaAtURL(const platform::Url& url, double startAt, platform::Error* error) override {
        calls.push_back("openMediaAtURL " + url.absoluteString() + " start=" + std::to_string(startAt));
        return openCommon(url, error);
    }
    bool openMediaAtURL(const platform::Url& url, platform::Error* error) override {
        calls.push_back("openMediaAtURL " + url.absoluteString());
        return openCommon(url, error);
    }
    void closeMediaSession() override {
        calls.push_back("closeMediaSession");
        filePath.reset();
        report(PlayerEngineState::idle);
    }
    PlayerEngineState state() const override { return stateValue; }
    std::optional<std::string> currentFilePath() const override { return filePath; }
    double position() const override { return positionValue; }
    double duration() const override { return durationValue; }
    bool isPlaying() const override { return stateValue == PlayerEngineState::playing; }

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
        if (seeksLand) positionValue = position;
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

private:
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
};

using FakeTransport = FakeTransportOf<PlayerTransport>;

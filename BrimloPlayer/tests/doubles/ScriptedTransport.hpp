// The engine's transport role answered from plain fields, for the window's
// collaborators that take only that role. Records nothing; main thread.
#pragma once

#include "engine/PlayerTransport.hpp"

#include <optional>
#include <string>

// Holds the playback values that the interface both sets and reports, so a play, seek, rate,
// volume or mute call reads back at once. No clock runs behind them: the position moves only
// through seekTo() or a write to the field. Opening, closing, stepping and loop calls change
// nothing.
class ScriptedTransport : public PlayerTransport {
public:
    // Not tied to playingValue, which starts false: pause() leaves state() as it was, so a test
    // that needs the two to agree sets both.
    PlayerEngineState stateValue = PlayerEngineState::playing;
    std::optional<std::string> filePath;
    double positionValue = 0;
    double durationValue = 0;
    bool playingValue = false;
    double rateValue = 1.0;
    float volumeValue = 1.0f;
    bool mutedValue = false;

    // Reports success without setting filePath, so a test that wants currentFilePath() to name a
    // file fills the field itself.
    bool openMediaAtURL(const platform::Url&, double, platform::Error*) override { return true; }
    bool openMediaAtURL(const platform::Url&, platform::Error*) override { return true; }
    void closeMediaSession() override {}
    PlayerEngineState state() const override { return stateValue; }
    std::optional<std::string> currentFilePath() const override { return filePath; }
    double position() const override { return positionValue; }
    double duration() const override { return durationValue; }
    bool isPlaying() const override { return playingValue; }
    void play() override { playingValue = true; }
    void pause() override { playingValue = false; }
    void togglePlayPause() override { playingValue = !playingValue; }
    // Taken as given, with no clamp: with durationValue at 0, seekTo(50, ...) still makes
    // position() 50.
    void seekTo(double seconds, bool, bool) override { positionValue = seconds; }
    bool seekSettled() const override { return true; }
    double lastSettledCoarseSeekLandingSeconds() const override { return -1; }
    void stepFrame(int) override {}
    double playbackRate() const override { return rateValue; }
    void setPlaybackRate(double rate) override { rateValue = rate; }
    void setLoopPointA(double) override {}
    void setLoopPointB(double) override {}
    void clearLoop() override {}
    float volume() const override { return volumeValue; }
    void setVolume(float volume) override { volumeValue = volume; }
    bool isMuted() const override { return mutedValue; }
    void setMuted(bool muted) override { mutedValue = muted; }
};

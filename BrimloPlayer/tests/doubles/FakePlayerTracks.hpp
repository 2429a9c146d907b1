// The engine's tracks role scripted for tests: records the calls that change
// something, answers getters from plain fields. FakePlayerTracks stands
// alone for collaborators that take only this role (the captions
// controller's generated track); FakeTracksOf<Roles> adds it to a class
// deriving from PlayerTracks (the fake engine is made that way). Main thread.
#pragma once

#include "doubles/FakeCallLog.hpp"
#include "engine/PlayerTracks.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// Plays the tracks role from fields that a test sets and the setters change, so a selection shows
// up in the next getter. Listed tracks and a generated subtitle track share one rule: while the
// generated one is active, no listed subtitle track counts as current. Generated events are taken
// only between a begin and the end or subtitle selection that follows.
template <class Roles>
class FakeTracksOf : public Roles, public virtual FakeCallLog {
public:
    std::vector<PlayerTrackEntry> audioTracks, subtitleTracks;
    int audioTrackIndexValue = 0;
    // -1 stands for no listed subtitle track.
    int subtitleTrackIndexValue = -1;
    double subtitleScaleValue = 1.0;
    std::int64_t timelineOriginValue = 0;
    std::vector<std::string> loadedSubtitles;
    // Holds the completion of the latest load; nothing here calls it, so the test decides when the
    // load finishes and with what result.
    std::function<void(bool)> subtitleCompletion;
    bool generatedActive = false;
    std::vector<std::string> generatedEvents;  // "text @startUs+durationUs" since the last begin

    std::vector<PlayerTrackEntry> audioTrackList() const override { return audioTracks; }
    int currentAudioTrackIndex() const override { return audioTrackIndexValue; }
    // The index is not checked against audioTracks, so a test may select a track it never listed.
    void selectAudioTrackAtIndex(int index) override {
        calls.push_back("selectAudioTrackAtIndex " + std::to_string(index));
        audioTrackIndexValue = index;
    }
    std::vector<PlayerTrackEntry> subtitleTrackList() const override { return subtitleTracks; }
    // The stored index survives a generated track: with 2 selected this answers -1 after begin and
    // 2 again after end.
    int currentSubtitleTrackIndex() const override { return generatedActive ? -1 : subtitleTrackIndexValue; }
    void selectSubtitleTrackAtIndex(int index) override {
        calls.push_back("selectSubtitleTrackAtIndex " + std::to_string(index));
        subtitleTrackIndexValue = index;
        // Choosing any subtitle index, -1 included, ends the generated track but leaves its events
        // readable.
        generatedActive = false;
    }
    double subtitleScale() const override { return subtitleScaleValue; }
    void setSubtitleScale(double scale) override { subtitleScaleValue = scale; }
    std::int64_t timelineOriginUs() const override { return timelineOriginValue; }

    bool loadSubtitleFile(const std::string& path, bool silent, std::function<void(bool)> completion) override {
        calls.push_back(std::string("loadSubtitleFile ") + path + (silent ? " silent" : ""));
        loadedSubtitles.push_back(path);
        subtitleCompletion = std::move(completion);
        // The load is accepted at once, whatever the path; a second load replaces the completion
        // kept from the first.
        return true;
    }
    void cancelPendingSubtitleLoad() override { calls.push_back("cancelPendingSubtitleLoad"); }

    void beginGeneratedSubtitleTrackWithHeader(const std::string&) override {
        calls.push_back("beginGeneratedSubtitleTrack");
        generatedActive = true;
        generatedEvents.clear();
    }
    void appendGeneratedSubtitleEvent(const std::string& event, std::int64_t startUs,
                                      std::int64_t durationUs) override {
        // Events outside an active track are dropped without a record. "Hi" at 1000000 for 500000
        // is kept as "Hi @1000000+500000".
        if (generatedActive)
            generatedEvents.push_back(event + " @" + std::to_string(startUs) + "+" + std::to_string(durationUs));
    }
    void endGeneratedSubtitleTrack() override {
        calls.push_back("endGeneratedSubtitleTrack");
        generatedActive = false;
    }
    bool generatedSubtitleActive() const override { return generatedActive; }
};

using FakePlayerTracks = FakeTracksOf<PlayerTracks>;

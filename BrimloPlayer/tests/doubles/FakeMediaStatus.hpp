// The engine's media status role scripted for tests: answers from plain
// fields and records the index wait's cancel. FakeMediaStatus stands alone
// for collaborators that take only this role; FakeMediaStatusOf<Roles> adds
// it to a class deriving from PlayerMediaStatus (the fake engine is made that
// way). Main thread, but for backgroundWorkIdle (any thread, as the engine's).
#pragma once

#include "doubles/FakeCallLog.hpp"
#include "engine/PlayerMediaStatus.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <string>

template <class Roles>
class FakeMediaStatusOf : public Roles, public virtual FakeCallLog {
public:
    // Scripted answers.
    PlayerVideoInfo video;
    std::map<std::string, std::string> mediaInfoRows;
    bool audioOnlyValue = false;
    bool presentedValue = false;           // hasEverPresentedThisSession
    bool directoryScanReadyValue = false;  // backgroundDirectoryScanReady
    std::atomic<bool> backgroundIdle{true};
    bool waitingForIndexValue = false;
    bool waitingValue = false;
    bool stalledValue = false;
    bool searchingValue = false;

    PlayerVideoInfo videoInfo() const override { return video; }
    std::map<std::string, std::string> mediaInfo() const override { return mediaInfoRows; }
    bool audioOnlySession() const override { return audioOnlyValue; }
    bool hasEverPresentedThisSession() const override { return presentedValue; }
    bool backgroundDirectoryScanReady() const override { return directoryScanReadyValue; }
    bool backgroundWorkIdle() const override { return backgroundIdle.load(); }

    bool sourceWaitingForIndex() const override { return waitingForIndexValue; }
    bool sourceWaiting() const override { return waitingValue; }
    bool sourceStalled() const override { return stalledValue; }
    bool contentSearching() const override { return searchingValue; }
    void cancelIndexWait() override { calls.push_back("cancelIndexWait"); }
    std::shared_ptr<const QXDamageSnapshot> damageSnapshot() const override { return nullptr; }
};

using FakeMediaStatus = FakeMediaStatusOf<PlayerMediaStatus>;

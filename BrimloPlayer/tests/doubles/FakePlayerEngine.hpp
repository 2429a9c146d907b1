// A scripted engine for window tests: records the calls the window makes,
// answers getters from plain fields, and reports to its delegate only when the
// test says so (besides the opening state inside an accepted open, as the
// engine does). Made of the role fakes. Main thread.
#pragma once

#include "doubles/FakeMediaStatus.hpp"
#include "doubles/FakePicture.hpp"
#include "doubles/FakePlayerTracks.hpp"
#include "doubles/FakeThumbnails.hpp"
#include "doubles/FakeTransport.hpp"
#include "engine/PlayerEngine.hpp"
#include "engine/PlayerHostView.hpp"

#include <memory>
#include <string>
#include <vector>

// Every role's fake in one object (one record of calls across the roles);
// the window's collaborators that take one role are tested with that role's
// fake alone (FakeTransport, FakeMediaStatus, FakePicture, FakePlayerTracks,
// FakeThumbnails).
class FakePlayerEngine
    : public FakeTransportOf<FakeTracksOf<FakePictureOf<FakeMediaStatusOf<FakeThumbnailsOf<PlayerEngine>>>>> {
public:
    explicit FakePlayerEngine(PlayerHostView& view) : view(view) {}

    PlayerHostView& view;
    std::weak_ptr<PlayerEngineDelegate> delegate;

    void setDelegate(std::weak_ptr<PlayerEngineDelegate> d) override {
        calls.push_back(d.lock() ? "setDelegate" : "setDelegate nil");
        delegate = std::move(d);
    }
    void report(PlayerEngineState state) override {
        stateValue = state;
        if (auto d = delegate.lock()) d->playerCoreDidChangeState(*this, state);
    }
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

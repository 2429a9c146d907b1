// The player window's engine object: one per window, created for the
// window's PlayerView and owned by its PlayerViewController. The engine
// binding implements it over the engine's core; tests use a fake.
//
// It is the sum of its roles, each an interface of its own, so that a
// collaborator of the window takes only the roles it uses:
//   PlayerTransport    the session and moving through it, the audio level
//   PlayerTracks       audio and subtitle tracks, subtitle files and size
//   PlayerPicture      picture shape, display, interpolation, screenshots
//   PlayerMediaStatus  what the media is, growing and damaged sources
//   PlayerThumbnails   timeline previews
//
// Every operation is called on the main thread and every delegate callback
// arrives on the main thread. Names follow the engine's operations; units are
// seconds unless a name says otherwise.
#pragma once

#include "engine/PlayerEngineDelegate.hpp"
#include "engine/PlayerMediaStatus.hpp"
#include "engine/PlayerPicture.hpp"
#include "engine/PlayerThumbnails.hpp"
#include "engine/PlayerTracks.hpp"
#include "engine/PlayerTransport.hpp"

#include <memory>

class PlayerEngine : public PlayerTransport,
                     public PlayerTracks,
                     public PlayerPicture,
                     public PlayerMediaStatus,
                     public PlayerThumbnails {
public:
    ~PlayerEngine() override = default;

    // Held weakly; the window passes itself, or an empty pointer before it goes.
    virtual void setDelegate(std::weak_ptr<PlayerEngineDelegate> delegate) = 0;
};

class PlayerHostView;

// The engine class: makes cores and answers the class-wide question of the
// feature tier. One per process, installed by the program; main thread.
class PlayerEngineFactory {
public:
    virtual ~PlayerEngineFactory() = default;
    // A new core drawing into the view's layer; null when none can be made.
    virtual std::shared_ptr<PlayerEngine> initWithView(PlayerHostView& view) = 0;
    virtual bool fullFeatureTier() const = 0;
};

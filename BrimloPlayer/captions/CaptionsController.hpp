// The per-window captions controller as the player window uses it: the window
// makes one lazily, binds its two hooks and records subtitle selections in it.
// The captions subsystem derives its controller from this and fills in the
// operations; this base does nothing, which is what a window without captions
// support needs. Main thread.
#pragma once

#include <cstdint>
#include <functional>

class CaptionsController {
public:
    virtual ~CaptionsController() = default;

    // The generated captions track took the subtitle display.
    std::function<void()> onDisplayAttached;
    // A captions display was chosen.
    std::function<void()> onDisplaySelection;

    bool displayActive = false;
    std::int64_t displayGeneration = 0;
    struct ExternalSelection {
        std::int64_t generation = 0;
        bool confirmed = false;
    };
    ExternalSelection externalSelection;

    // Before the window loads an external subtitle: a new display generation,
    // recorded as the unconfirmed external selection. Returns the generation.
    std::int64_t beginExternalSelection() {
        displayGeneration += 1;
        externalSelection = {displayGeneration, false};
        return displayGeneration;
    }

    // TODO(feature): attach to the job of the window's media and show its state in the window's CaptionStatusView.
    virtual void resetForMediaChange() {}
    virtual void cancelInterfaceTask() {}
    virtual void setInterfaceSelection() {}
    virtual void applyExternalSelection(std::int64_t /*generation*/, bool /*success*/) {}
};

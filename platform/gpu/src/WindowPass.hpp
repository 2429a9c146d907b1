// A render pass recorded for a window drawable: its commands are kept rather
// than run at commit, and run into the window's own framebuffer when the
// drawable is shown, at the window's size then, and again whenever the window
// redraws that picture (a resize, an exposure, an overlay change). The pass is
// the picture: no texture of the window's size is drawn, kept or copied.
//
// Rows: commands are recorded as for a texture (row 0 at the top); the run
// turns the clip space over so they land right side up in the window, whose
// row 0 is its bottom. Fragment stages that read gl_FragCoord declare it with
// its origin at the upper left in their window variants.
//
// Device thread only once handed over; the recording thread builds it before
// the command buffer is committed.
#pragma once

#include "platform/GpuCommandBuffer.hpp"
#include "platform/GpuPipeline.hpp"

#include <memory>
#include <vector>

namespace platform::gpu::detail {

class DeviceCore;

struct WindowPass {
    std::vector<Command> commands;
    bool clear = false;
    ClearColor clearColor;
    // What the commands do, noted as they are recorded: the draws, whether
    // any of them blends or a viewport or scissor rectangle is set, and the
    // pipeline of the last draw.
    int draws = 0;
    bool blendsOrClips = false;
    std::shared_ptr<RenderPipelineState> drawPipeline;

    // The pass is one unblended, unclipped draw whose pipeline may have a
    // program that blends the window's overlay (GpuLibrary.hpp): such a draw
    // writes every pixel of the window, so over the overlay's rows the
    // overlay needs no pass of its own once that program exists.
    bool takesOverlay() const {
        return draws == 1 && !blendsOrClips && drawPipeline && drawPipeline->mayTakeWindowOverlay();
    }
};

// The window's overlay as a pass that takes it reads it: its texture and its
// rectangle in window pixels from the top-left corner.
struct WindowOverlayInput {
    unsigned texture = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// A rectangle of the window in its framebuffer's rows (row 0 at the bottom).
struct WindowRegion {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Device thread, the window's surface current with its framebuffer bound:
// runs the pass over a width x height framebuffer, the whole of it or only
// the region given (what lies outside is left as it is, the pass's own
// scissor rectangles included), and leaves the clip control as the device
// keeps it. A pass that takes the window's overlay blends the one given with
// its overlay program (none: it draws the picture alone).
void runWindowPass(DeviceCore& core, const WindowPass& pass, int width, int height,
                   const WindowRegion* region = nullptr, const WindowOverlayInput* overlay = nullptr);

}  // namespace platform::gpu::detail

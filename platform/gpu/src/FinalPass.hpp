// The layer's final pass: the one draw that takes a finished drawable to where
// it is shown, either the window's own surface or the framebuffer the
// readback path copies to memory. Both targets go through this pass, so
// whatever it does to the picture shows the same on screen and in a readback.
//
// At the target's own size the pass copies texel for texel (a readback is the
// drawable's exact values); at another size (a window resized before the next
// picture arrived) it scales with bilinear filtering. Window framebuffers
// keep their first row at the bottom, so their target flips the rows.
//
// Device thread only; made on first use by the device core.
#pragma once

#include "Gl.hpp"

namespace platform::gpu::detail {

class FinalPass {
public:
    explicit FinalPass(GLuint emptyVertexArray);
    ~FinalPass();
    FinalPass(const FinalPass&) = delete;
    FinalPass& operator=(const FinalPass&) = delete;

    // Draws the texture over the whole of the bound draw framebuffer, whose
    // size is given. Leaves the program, vertex array, texture unit 0 and
    // sampler 0 bound to its own; render passes set their own state.
    void draw(GLuint texture, int targetWidth, int targetHeight, bool bottomUpTarget);

    bool ok() const { return program_ != 0; }

private:
    GLuint emptyVertexArray_;
    GLuint program_ = 0;
    GLuint sampler_ = 0;
};

}  // namespace platform::gpu::detail

// The plain final pass: draws a finished drawable into the framebuffer it is
// shown from, unchanged: a window's own surface, when the layer has nothing
// of its own to do to the picture on the way.
//
// At the target's own size the pass copies texel for texel; at another size
// (a window resized before the next picture arrived) it scales with bilinear
// filtering. Window framebuffers keep their first row at the bottom, so their
// target flips the rows.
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

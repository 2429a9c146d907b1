// The layer's final pass: draws a drawable's picture to the target it is
// shown from (the layer's read-back texture, or a window's own surface) and
// matches its colours from the layer's colour space to the display's on the
// way, with one lookup in a 3D table (ColorMatchLut.hpp) per pixel, or three
// 1D lookups where the table is one curve per channel.
//
// Nothing is drawn when nothing needs matching: an untagged layer (or one
// whose tag is not a space we match), an unmanaged display (no profile), or a
// pair whose table is the identity (an sRGB layer on an sRGB display). The
// caller then shows the drawable itself.
//
// Extended-range layers keep values above 1.0 up to what the display shows
// at the screen's current headroom; everything else is clipped to [0, 1].
//
// Thread-safety: device thread only, one instance per layer. release() before
// destruction frees the GL objects.
#pragma once

#include "ColorMatchLut.hpp"
#include "Gl.hpp"
#include "platform/GpuDisplayColorProfile.hpp"

#include <memory>
#include <string>

namespace platform::gpu::detail {

class ColorMatchPass {
public:
    // The layer's values the pass depends on, read together.
    struct Setup {
        std::string colorSpace;
        std::shared_ptr<const DisplayColorProfile> display;  // null: the display is not colour managed
        double headroom = 1.0;
        double potentialHeadroom = 1.0;
    };

    ColorMatchPass() = default;
    ~ColorMatchPass();
    ColorMatchPass(const ColorMatchPass&) = delete;
    ColorMatchPass& operator=(const ColorMatchPass&) = delete;

    // Whether pictures shown with this setup must go through the pass. Builds
    // the table (once per pair, process-wide) and its texture on first need.
    bool prepare(const Setup& setup);
    // The display the last prepared setup matches to.
    const std::string& displayName() const { return displayName_; }

    // Draws the whole of source into the framebuffer (0: a window surface)
    // at width x height, the nearest texel where the sizes differ (a window
    // resized before its next picture). flipRows: the target's row 0 is its
    // bottom (window surfaces), so rows are drawn upside down. After a true
    // prepare() only.
    bool draw(GLuint sourceTexture, int sourceWidth, int sourceHeight, GLuint framebuffer, int width, int height,
              bool flipRows);

    // Draws into a texture of the pass's own (RGBA8, or RGBA16F for
    // half-float pictures) and returns it, 0 on failure. Its contents stay
    // until the next call; GL orders a read-back issued before it.
    GLuint drawToTexture(GLuint sourceTexture, int width, int height, bool halfFloat);

    void release();

private:
    bool ensureProgram();
    bool upload(const ColorMatchLut& lut);
    bool ensureDirectProgram();
    bool uploadDirect(const ColorMatchLut& lut);

    GLuint program_ = 0;
    bool programFailed_ = false;
    GLuint emptyVao_ = 0;
    GLuint lutTexture_ = 0;
    int lutSize_ = 0;
    GLuint curveTexture_ = 0;
    GLuint directProgram_ = 0;
    bool directProgramFailed_ = false;
    GLuint directTexture_ = 0;
    bool directReady_ = false;  // table_ is drawn through directProgram_ and directTexture_
    std::string tableKey_;                         // the pair (and headroom) of table_
    std::shared_ptr<const ColorMatchLut> table_;   // in lutTexture_ unless it is the identity
    std::shared_ptr<const ColorMatchLut> active_;  // the table of the last prepare(), null when none applies
    std::string failedKey_;                        // a pair whose table could not be built (logged once)
    std::string displayName_;
    float ceiling_ = 1.0f;

    GLuint target_ = 0, framebuffer_ = 0;
    int targetWidth_ = 0, targetHeight_ = 0;
    bool targetHalf_ = false;
};

}  // namespace platform::gpu::detail

// Which columns of the particle strip need drawing again when its frames go
// into a texture kept from frame to frame (the window's surface path). Under
// the pointer only the grains near it move, and at rest only those near the
// playhead: the rest of the strip is as it was, and drawing its thousands of
// points again costs the software rasteriser about as much as a frame of
// film. The planner compares each grain with the record last drawn for it;
// the columns any changed grain covered before or covers now are cleared and
// drawn again from every grain that meets them, in the order of a whole
// frame, so those pixels come out exactly as a whole frame draws them.
//
// A grain counts as changed when it moved or grew by more than a sixteenth of
// a pixel, or its light or colour by more than 1/1024; the record drawn is
// kept until then, so what shows never lags the grains by more than that.
// Grains that draw nothing then and now (no light and no glow) never count.
//
// Threads: the renderer's (the main thread).
#pragma once

#include "controls/QXDustHost.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

class QXDustRedraw {
public:
    // Where the grains go and how they look: a W x H point layer drawn at
    // widthPx x heightPx pixels (the backing scale), with halos of haloR
    // points, and the rest of the shader's look. Kept pixels drawn with
    // other values are drawn again whole.
    struct Geometry {
        float W = 0;
        float H = 0;
        float scale = 0;
        int widthPx = 0;
        int heightPx = 0;
        float haloR = 0;
        float haloAmplitude = 0;
        float whitenK = 0;
        float whitenMax = 0;
        bool operator==(const Geometry&) const = default;
    };
    // Pixel columns [x0, x1) over the frame's whole height.
    struct Span {
        int x0 = 0;
        int x1 = 0;
        bool operator==(const Span&) const = default;
    };
    // At most this many spans are drawn apart (each costs a clear and two
    // draws); nearer ones than kJoinGapPx are drawn as one.
    static constexpr std::size_t kMaxSpans = 4;
    static constexpr int kJoinGapPx = 16;
    // Beyond this share of the width a whole frame is drawn instead.
    static constexpr double kWholeShare = 0.6;
    // Tolerances (see above); 0 compares exactly.
    static constexpr float kTolerancePx = 1.0f / 16;
    static constexpr float kToleranceLight = 1.0f / 1024;

    QXDustRedraw() = default;
    QXDustRedraw(float tolerancePx, float toleranceLight) : tolerancePx_(tolerancePx), toleranceLight_(toleranceLight) {}

    // Forgets what was drawn: the next frame is drawn whole.
    void reset();
    // Plans the next frame. False: draw it whole. True: draw only the spans
    // (none when nothing changed: nothing needs drawing).
    bool plan(const QXDustGrain* grains, std::size_t n, const Geometry& geometry, float haloGlowMin);
    const std::vector<Span>& spans() const { return spans_; }
    // After the planned frame went out (whole: every grain as drawn).
    void commit(const QXDustGrain* grains, std::size_t n, const Geometry& geometry, bool whole);
    // Whether a grain of the planned frame, drawn as it is now, may touch a
    // column of the span: never false when it does (a grain drawn that does
    // not touch the span changes nothing there), cheap enough for every grain.
    bool meets(const QXDustGrain& grain, const Span& span, float haloGlowMin) const {
        const float half = halfWidth(grain, haloGlowMin), cx = grain.pos[0] * pxPerPt_;
        return cx + half + 2 > static_cast<float>(span.x0) && cx - half - 2 < static_cast<float>(span.x1);
    }

private:
    // Half the width in pixels of what a grain draws: its point when lit, its
    // halo when it glows; 0 for neither.
    float halfWidth(const QXDustGrain& grain, float haloGlowMin) const {
        float half = grain.lum != 0 ? std::max(grain.size * geometry_.scale, 1.0f) / 2 : 0;
        if (grain.col[3] > haloGlowMin) half = std::max(half, geometry_.haloR * geometry_.scale);
        return half;
    }
    // The columns a grain's point (and halo) cover, widened by a pixel for
    // rounding; empty (x0 >= x1) when it draws nothing.
    Span footprint(const QXDustGrain& grain, float haloGlowMin) const;
    bool differs(const QXDustGrain& now, const QXDustGrain& drawn) const;

    float tolerancePx_ = kTolerancePx;
    float toleranceLight_ = kToleranceLight;
    bool valid_ = false;
    Geometry geometry_;
    std::vector<QXDustGrain> drawn_;
    std::vector<std::size_t> changed_;  // by the last plan
    float pxPerPt_ = 0;                 // of geometry_
    std::vector<Span> spans_;
};

/*
 * Works out which pixel columns of a kept frame are out of date and remembers what those pixels
 * were drawn from. plan() turns differing grains into marks, merges them into spans and leaves the
 * grains' indices in changed_. commit() then copies those grains into drawn_, so it must get the
 * same array and count that plan() saw. Only a whole commit sets geometry_ and pxPerPt_, which the
 * measuring here relies on, so after reset() plan() answers false until one has happened.
 */
#include "controls/QXDustRedraw.hpp"

#include <algorithm>
#include <cmath>

void QXDustRedraw::reset() {
    valid_ = false;
    drawn_.clear();
    changed_.clear();
    spans_.clear();
}

QXDustRedraw::Span QXDustRedraw::footprint(const QXDustGrain& g, float haloGlowMin) const {
    if (g.lum == 0 && !(g.col[3] > haloGlowMin)) return {};
    const float half = halfWidth(g, haloGlowMin), cx = g.pos[0] * pxPerPt_;
    // A grain nobody can place covers everything: the frame is drawn whole.
    if (!std::isfinite(cx) || !std::isfinite(half)) return {0, geometry_.widthPx};
    const float lo = std::floor(cx - half) - 1, hi = std::ceil(cx + half) + 1;
    const float width = static_cast<float>(geometry_.widthPx);
    // Clamped while still float, as converting an out-of-range float to int is undefined. A grain
    // wholly off the left edge gets 0 for both ends, so its span is empty.
    const Span span{static_cast<int>(std::clamp(lo, 0.0f, width)), static_cast<int>(std::clamp(hi, 0.0f, width))};
    return span.x0 < span.x1 ? span : Span{};
}

bool QXDustRedraw::differs(const QXDustGrain& now, const QXDustGrain& drawn) const {
    const float scale = geometry_.scale;
    // Written so that a value that is not a number always differs.
    const auto apart = [](float a, float b, float tolerance) { return !(std::fabs(a - b) <= tolerance); };
    if (apart(now.pos[0] * pxPerPt_, drawn.pos[0] * pxPerPt_, tolerancePx_) ||
        apart(now.pos[1] * scale, drawn.pos[1] * scale, tolerancePx_) ||
        apart(now.size * scale, drawn.size * scale, tolerancePx_) || apart(now.lum, drawn.lum, toleranceLight_))
        return true;
    for (int c = 0; c < 4; ++c)
        if (apart(now.col[c], drawn.col[c], toleranceLight_)) return true;
    return false;
}

bool QXDustRedraw::plan(const QXDustGrain* grains, std::size_t n, const Geometry& geometry, float haloGlowMin) {
    spans_.clear();
    changed_.clear();
    if (!valid_ || drawn_.size() != n || !(geometry == geometry_) || geometry.widthPx <= 0) return false;
    std::vector<Span> marks;
    for (std::size_t i = 0; i < n; ++i) {
        const QXDustGrain& now = grains[i];
        const QXDustGrain& was = drawn_[i];
        if (!differs(now, was)) continue;
        const Span before = footprint(was, haloGlowMin), after = footprint(now, haloGlowMin);
        // Its old record can stay: that draws nothing either, so lighting up later still shows as
        // a difference.
        if (before.x0 >= before.x1 && after.x0 >= after.x1) continue;  // nothing drawn then or now
        changed_.push_back(i);
        if (before.x0 < before.x1) marks.push_back(before);
        if (after.x0 < after.x1) marks.push_back(after);
    }
    if (marks.empty()) return true;
    std::sort(marks.begin(), marks.end(), [](const Span& a, const Span& b) { return a.x0 < b.x0; });
    for (const Span& m : marks) {
        // Sorted by x0, so only the last span can join; max keeps its end when m lies inside it.
        // [0, 10) and [20, 30) become [0, 30).
        if (!spans_.empty() && m.x0 <= spans_.back().x1 + kJoinGapPx) spans_.back().x1 = std::max(spans_.back().x1, m.x1);
        else spans_.push_back(m);
    }
    // Too many: the nearest neighbours join first.
    while (spans_.size() > kMaxSpans) {
        std::size_t at = 0;
        for (std::size_t i = 1; i + 1 < spans_.size(); ++i)
            if (spans_[i + 1].x0 - spans_[i].x1 < spans_[at + 1].x0 - spans_[at].x1) at = i;
        spans_[at].x1 = spans_[at + 1].x1;
        spans_.erase(spans_.begin() + static_cast<std::ptrdiff_t>(at) + 1);
    }
    int covered = 0;
    for (const Span& s : spans_) covered += s.x1 - s.x0;
    // On a 1000-pixel strip, 500 covered columns are drawn in part, 700 whole.
    if (static_cast<double>(covered) > kWholeShare * geometry.widthPx) {
        spans_.clear();
        return false;
    }
    return true;
}

void QXDustRedraw::commit(const QXDustGrain* grains, std::size_t n, const Geometry& geometry, bool whole) {
    if (whole) {
        drawn_.assign(grains, grains + n);
        geometry_ = geometry;
        pxPerPt_ = geometry.W > 0 ? static_cast<float>(geometry.widthPx) / geometry.W : 0;
        valid_ = true;
    } else if (valid_ && drawn_.size() == n) {
        // Unchanged grains keep their old record, so slow drift adds up: at 0.03 px a frame, the
        // third frame passes the default 0.0625.
        for (std::size_t i : changed_) drawn_[i] = grains[i];
    }
    changed_.clear();
}

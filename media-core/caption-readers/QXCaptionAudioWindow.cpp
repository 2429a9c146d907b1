/*
 * Collects converted audio in a fixed array of zeros, so whatever is never placed stays silent.
 * Placed and lost stretches each push their own end mark forward, and take() cuts at the further
 * one when the file ended early.
 */
#include "caption-readers/QXCaptionAudioWindow.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qx {

QXCaptionAudioWindow::QXCaptionAudioWindow(double start, double duration)
    : start_(start), duration_(duration), end_(start + duration),
      pcm_(static_cast<std::size_t>(std::llround(duration * kRate)), 0) {}

std::int64_t QXCaptionAudioWindow::indexOf(double seconds) const {
    return std::llround((seconds - start_) * kRate);
}

void QXCaptionAudioWindow::place(const std::int16_t* samples, std::int64_t n, std::int64_t at) {
    const std::int64_t total = sampleCount();
    if (n <= 0 || at >= total) return;
    // With at = -100 and n = 480, the first 100 samples are skipped and 380 land at index 0.
    std::int64_t skip = at < 0 ? -at : 0;
    if (skip >= n) return;
    const std::int64_t from = std::max<std::int64_t>(at, 0);
    const std::int64_t count = std::min(n - skip, total - from);
    if (count <= 0) return;
    std::memcpy(pcm_.data() + from, samples + skip, static_cast<std::size_t>(count) * sizeof(std::int16_t));
    wrote_ = true;
    written_ = std::max(written_, from + count);
}

void QXCaptionAudioWindow::accountLoss(double d, double e) {
    const bool known = std::isfinite(d);
    if (!known) {
        touched = true;
    } else if (d < end_ && (e <= 0 || d + e > start_)) {
        touched = true;
        if (e > 0) {
            // For a window from 10 s, a loss at 9.5 s lasting 1 s reaches 0.5 s in, so lossEnd_
            // becomes 8000.
            const double into = std::min(std::max(d + e - start_, 0.0), duration_);
            lossEnd_ = std::max(lossEnd_, static_cast<std::int64_t>(std::llround(into * kRate)));
        }
    }
    discontinuity = !(known && e > 0);
    expected = discontinuity ? -1 : d + e;
    nextOutput = -1;
}

std::vector<std::int16_t> QXCaptionAudioWindow::take(bool endedAtEof) {
    const std::int64_t reached = std::max(lossEnd_, written_);
    if (endedAtEof && reached < sampleCount()) pcm_.resize(static_cast<std::size_t>(reached));
    // Moves the samples out, so this must be the last use of the window.
    return std::move(pcm_);
}

}  // namespace qx

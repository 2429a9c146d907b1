// One window of a caption audio read: N zero samples of 16 kHz mono that the
// decoded audio is placed into sample-exactly, the stretches lost to damage
// (left silent, counted towards the length), and the time bookkeeping that
// tells a continuous stretch from a jump.
//
// Times are seconds on the caller's time line; sample i of the window belongs
// to start + i / 16000.
//
// Thread: the caption audio reader's calling thread.
#pragma once

#include <cstdint>
#include <vector>

namespace qx {

class QXCaptionAudioWindow {
public:
    static constexpr int kRate = 16000;

    QXCaptionAudioWindow(double start, double duration);

    double start() const { return start_; }
    double end() const { return end_; }
    double duration() const { return duration_; }
    std::int64_t sampleCount() const { return static_cast<std::int64_t>(pcm_.size()); }

    // Sample index of a time (rounded to the nearest sample).
    std::int64_t indexOf(double seconds) const;

    // Copies the part of n samples at index `at` that falls inside the window.
    void place(const std::int16_t* samples, std::int64_t n, std::int64_t at);

    // A packet or frame at time d (NaN when unknown) and of length e seconds
    // (0 when unknown) was lost: its stretch stays silent and counts towards
    // the window's length. Afterwards the stream is continuous again only when
    // both are known.
    void accountLoss(double d, double e);

    // Bookkeeping the read loop shares with the window.
    bool discontinuity = false;  // a stretch was lost and its end is not known
    bool touched = false;        // damage was met inside the window
    double expected = -1;        // time the next frame should start at (Y); -1 unknown
    double nextOutput = -1;      // time of the converter's next output sample (X); -1 unknown

    // The window's samples when the read ends: the full window, or up to the
    // last placed or lost sample when the file ended inside it.
    std::vector<std::int16_t> take(bool endedAtEof);

    bool wrote() const { return wrote_; }
    // Nothing could be placed after the last loss of unknown length.
    bool unresolvedLoss() const { return discontinuity && written_ < sampleCount(); }

private:
    double start_, duration_, end_;
    std::vector<std::int16_t> pcm_;
    bool wrote_ = false;
    std::int64_t lossEnd_ = 0;  // L: samples up to the end of the last loss
    std::int64_t written_ = 0;  // W: samples up to the last placed one
};

}  // namespace qx

// QXCaptionSubtitleCue: one cue of an embedded text subtitle track as the
// captions engine reads it: start and end in seconds on the caller's time
// line and the plain text (lines separated by "\n", markup removed).
#pragma once

#include <string>
#include <utility>

class QXCaptionSubtitleCue {
public:
    QXCaptionSubtitleCue() = default;
    QXCaptionSubtitleCue(double start, double end, std::string text)
        : start_(start), end_(end), text_(std::move(text)) {}

    double start() const { return start_; }
    double end() const { return end_; }
    const std::string& text() const { return text_; }
    void setStart(double start) { start_ = start; }
    void setEnd(double end) { end_ = end; }
    void setText(std::string text) { text_ = std::move(text); }

    bool operator==(const QXCaptionSubtitleCue&) const = default;

private:
    double start_ = 0;
    double end_ = 0;
    std::string text_;
};

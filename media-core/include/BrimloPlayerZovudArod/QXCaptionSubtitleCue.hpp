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
        : _start(start), _end(end), _text(std::move(text)) {}

    double start() const { return _start; }
    double end() const { return _end; }
    const std::string& text() const { return _text; }
    void setStart(double start) { _start = start; }
    void setEnd(double end) { _end = end; }
    void setText(std::string text) { _text = std::move(text); }

    bool operator==(const QXCaptionSubtitleCue&) const = default;

private:
    double _start = 0;
    double _end = 0;
    std::string _text;
};

// Caption text that is not tied to a file: the SRT time format and document
// of a list of caption events, the test whether such a list holds anything to
// save, the SRT and ASS/SSA readers, the cleaner that reduces one cue's markup
// to a single plain line, the ASS event line of the player's generated
// subtitle track, and the parser of generated caption file names
// ("film.mkv.ai.zh-Hans.en.srt"). Writing a caption file is in
// CaptionSubtitleFiles.hpp.
//
// Pure functions, any thread. Input text may be hostile: every reader works in
// time linear in its input (no backtracking expressions) and never fails.
#pragma once

#include "captions/CaptionModel.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CaptionSRT {

struct ParsedCue {
    double start = 0;
    double end = 0;  // always above start
    std::string text;  // one line, never empty

    bool operator==(const ParsedCue&) const = default;
};

// "HH:MM:SS,mmm" (hours not limited to two digits); "00:00:00,000" for a value
// that is negative, not finite or too large for microseconds.
std::string formatTime(double seconds);

// Whether an event is written: start < end, both finite and not negative, and
// still ordered in whole microseconds that fit 64 bits.
bool eventTimesWritable(const CaptionRenderEvent& event);

// The SRT document: writable events numbered from 1, translation line (when
// present and not empty) above the source line, LF line ends, no BOM.
std::string srtText(const std::vector<CaptionRenderEvent>& events);

// At least one writable event with a non-blank source or translation.
bool hasContent(const std::vector<CaptionRenderEvent>& events);

// "01:02:03,500", "01:02:03.5", "02:03,5", "0:00:01.50"; none otherwise.
std::optional<double> parseTime(std::string_view text);

// SRT cues in file order (not sorted); blocks without a timing line, with
// unreadable or unordered times, or with empty cleaned text are dropped.
std::vector<ParsedCue> parse(std::string_view text);

// ASS/SSA "Dialogue:" cues sorted by start (equal starts keep file order).
std::vector<ParsedCue> parseASS(std::string_view text);

// One plain line: NUL, override blocks {..}, tags <..>, sound notes [..], an
// opening dash and U+266A removed; lines trimmed and joined with spaces.
std::string cleanCueText(std::string_view raw);

// Escaped for an ASS event: backslashes doubled, braces escaped, line ends as "\N".
std::string assEscape(std::string_view text);

// "<readOrder>,0,Solo,,0,0,0,,<source>" or, with a non-empty translation,
// "<readOrder>,0,Trans,,0,0,0,,<translation>\N{\rSrc}<source>" (texts escaped).
std::string assEventText(std::int64_t readOrder, std::string_view source,
                         const std::optional<std::string>& translation);

struct SidecarName {
    std::string mediaName;          // the media file's full name
    std::vector<std::string> tags;  // one or two: target first, then source
    bool operator==(const SidecarName&) const = default;
};

// Reads a generated caption file name back; none for any other name.
std::optional<SidecarName> sidecarLanguageTag(std::string_view fileName);

}  // namespace CaptionSRT

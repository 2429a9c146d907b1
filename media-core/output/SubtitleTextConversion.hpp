// Text subtitles to ASS for libass: a whole SubRip or WebVTT file to an ASS
// script, one plain-text cue of an embedded track to one libass event line
// (the chunk form), and the time formats used on the way. Every text piece is
// limited to kSubtitleTextPieceMaxUnits UTF-16 units, cut before the
// composed character that holds the limit so no character is split.
//
// Threads: any thread; pure apart from the read order a caller passes in.
#pragma once

#include "BrimloPlayerZovudArod/QXSubtitleInlineTags.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qx {

inline constexpr std::size_t kSubtitleTextPieceMaxUnits = 10240;

// The header of scripts made from SubRip or WebVTT text (no PlayRes: the
// loader feeds the renderer's default header first).
extern const char* const kSubRipScriptHeader;

// "%d:%02d:%02d.%02d" of the time rounded to hundredths (clamped to
// [0, 2^31-1] hundredths).
std::string assTimeFromSeconds(double seconds);
// "h:m:s,fff", "m:s.fff" (comma or point); any other shape reads as 0.
double srtTimestampSeconds(std::string_view timestamp);
// A whole SubRip or WebVTT file (line feeds only) to an ASS script.
std::string assFromSrtText(std::string_view text);
// One cue to "ReadOrder,0,Default,,0,0,0,,Text": lines trimmed, blank ones
// dropped, inline tags converted, joined with \N. None for a blank cue, which
// leaves readOrder as it was; otherwise readOrder is used and incremented.
std::optional<std::string> plainTextToAssDialogue(std::string_view cue, std::int64_t& readOrder);

// Cuts s to at most maxUnits UTF-16 units at the start of the composed
// character that contains index maxUnits; true when it cut. s is UTF-8.
bool cutToUtf16Units(std::string& s, std::size_t maxUnits);
// Whether bytes are well-formed UTF-8.
bool isValidUtf8(std::string_view s);
// UTF-16 length of UTF-8 text (invalid bytes count one unit each).
std::size_t utf16Length(std::string_view s);

}  // namespace qx

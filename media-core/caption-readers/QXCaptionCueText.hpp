// The plain text of one subtitle packet as the captions engine wants it: the
// payload of the track's format unwrapped (3GPP timed text's length prefix,
// the event line of ASS and SSA), ASS line breaks made real, override blocks
// and HTML-like tags removed, white space trimmed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qx {

// The cue text of a packet of a track with this codec, or nullopt when the
// packet holds none (empty, corrupt, not UTF-8, nothing left after the rules).
std::optional<std::string> captionCueText(int codecId, const std::uint8_t* data, std::size_t size, bool corrupt);

// The last two rules on their own: "\N" and "\n" become line breaks, then
// every "{...}" block and every "<...>" tag goes, then white space and line
// breaks at both ends.
std::string captionCueMarkupStripped(std::string_view text);

}  // namespace qx

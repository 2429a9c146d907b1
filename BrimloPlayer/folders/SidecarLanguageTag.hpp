// Names of generated caption files: "<media name>.ai.<lang>[.<lang>].srt",
// where each language part is "zh-hans", "zh-hant" or an ISO 639 code ICU
// knows (two or three letters). The sibling-subtitle matcher uses the media
// name to tell a caption generated for this video from one generated for
// another file of the same stem. Pure function, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct SidecarLanguageTag {
    std::string mediaName;               // the text before ".ai."
    std::vector<std::string> languages;  // one or two parts, as written
};

// None unless the name's extension is "srt" (any case), its stem holds ".ai."
// (last occurrence, any case) after at least one character, and what follows
// splits at "." into one or two known language parts.
std::optional<SidecarLanguageTag> sidecarLanguageTag(std::string_view fileName);

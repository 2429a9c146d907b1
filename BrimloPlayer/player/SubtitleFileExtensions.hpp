// Which files are subtitles rather than media in every open route.
#pragma once

#include "platform/Url.hpp"

#include <array>
#include <string_view>

inline constexpr std::array<std::string_view, 4> subtitleFileExtensions = {"srt", "ass", "ssa", "vtt"};

// True when the URL's lower-cased path extension is a subtitle extension.
bool isSubtitleFileURL(const platform::Url& url);

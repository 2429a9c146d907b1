/*
 * Tells subtitle files from others by looking up the URL's extension in a fixed list.
 */
#include "player/SubtitleFileExtensions.hpp"

#include <algorithm>

bool isSubtitleFileURL(const platform::Url& url) {
    const std::string ext = url.lowercasePathExtension();
    return std::find(subtitleFileExtensions.begin(), subtitleFileExtensions.end(), ext) != subtitleFileExtensions.end();
}

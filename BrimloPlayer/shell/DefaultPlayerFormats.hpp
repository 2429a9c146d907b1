// The media formats the application offers to open by default, in table order.
// Besides the default-player dialog, the player window reads them: audio rows
// give a small window, and all rows together are the media a folder scan lists.
// Constant data; any thread.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

struct DefaultPlayerFormat {
    std::string_view label;              // shown verbatim
    std::vector<std::string_view> exts;  // lower case, never empty; the first is representative
    bool isVideo = true;
    bool recommended = false;
};

// The 26 rows.
const std::vector<DefaultPlayerFormat>& defaultPlayerFormats();

// The extensions of the rows that are not video; built on first use.
const std::set<std::string>& defaultPlayerAudioExtensions();
// The extensions of every row, audio included; built on first use.
const std::set<std::string>& defaultPlayerMediaExtensions();

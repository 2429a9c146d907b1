// One finished listing of a folder: its media files in file-manager order and
// the names of its subtitle files. Immutable once built; shared between every
// caller that asked for the folder (std::shared_ptr<const ...>), any thread.
#pragma once

#include "platform/Url.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

struct QXDirectoryMediaSnapshot {
    // The folder exactly as it was requested.
    platform::Url directory;
    // One URL per media entry (the folder with the entry's name appended), in
    // file-manager order.
    std::vector<platform::Url> mediaFiles;
    // Bare names of the subtitle entries, in the order the folder returned them.
    std::vector<std::string> subtitleFileNames;
    // Seconds of the uptime clock when the listing finished.
    double capturedAt = 0;
    // Standardized path of each media URL -> its index in mediaFiles (byte
    // equality; when two URLs standardize alike the later index wins).
    std::unordered_map<std::string, std::size_t> mediaIndexByPath;

    // The index of the media file at url (standardized), or none.
    std::optional<std::size_t> indexOfMedia(const platform::Url& url) const;
};

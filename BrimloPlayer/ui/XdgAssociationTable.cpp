/*
 * Answers which application opens a content type, and which ones claim it, from a ranked list of
 * association files. sourcesFromEnvironment builds the ranking, and a file's place in sources_ is
 * its importance. Both questions walk that list from the front through groups(), which reads and
 * parses a file on first need and keeps the result in read_. On the way they collect removed ids,
 * so a removal acts on its own file and the later ones but not on the earlier ones.
 */
#include "ui/XdgAssociationTable.hpp"

#include "platform/BoundedFileRead.hpp"
#include "platform/Log.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>

namespace {

// A real association file is a few KiB and a real cache a few hundred; a
// larger one is not read.
constexpr std::uint64_t kMaxFileBytes = 16u * 1024 * 1024;
constexpr std::size_t kReadChunkBytes = 64 * 1024;

// The casts to unsigned char are needed because isspace is undefined for negative values, which
// bytes of UTF-8 text can be where char is signed.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// A variable that is set but empty counts as unset and gives the fallback.
std::string environmentOr(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : fallback;
}

// Empty and blank parts are dropped, so a trailing separator adds nothing: "a.desktop;
// ;b.desktop;" split at ';' gives two parts.
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    while (!text.empty()) {
        const std::size_t end = text.find(separator);
        const std::string_view part = trimmed(text.substr(0, end));
        if (!part.empty()) parts.emplace_back(part);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return parts;
}

// Reading front() relies on split never returning an empty part.
std::vector<std::string> absoluteFolders(const std::string& list) {
    std::vector<std::string> folders;
    for (std::string& folder : split(list, ':'))
        if (folder.front() == '/') folders.push_back(std::move(folder));
    return folders;
}

// The map's transparent comparison lets a string_view be looked up without building a string. The
// pointer leads into the table's own entries; null means the file says nothing about the type.
const std::vector<std::string>* entriesFor(const XdgAssociationTable::Entries& entries, std::string_view type) {
    const auto it = entries.find(type);
    return it == entries.end() ? nullptr : &it->second;
}

}  // namespace

std::vector<XdgAssociationTable::Source> XdgAssociationTable::sourcesFromEnvironment() {
    const char* home = std::getenv("HOME");
    // A relative HOME is treated like a missing one. The home-based fallbacks below are then empty
    // and add no folder.
    const std::string homeDir = home && *home == '/' ? std::string(home) : std::string();
    std::vector<std::string> desktops;
    for (std::string& desktop : split(environmentOr("XDG_CURRENT_DESKTOP", ""), ':')) {
        std::transform(desktop.begin(), desktop.end(), desktop.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        desktops.push_back(std::move(desktop));
    }

    std::vector<std::string> configFolders = absoluteFolders(
        environmentOr("XDG_CONFIG_HOME", homeDir.empty() ? std::string() : homeDir + "/.config"));
    for (std::string& folder : absoluteFolders(environmentOr("XDG_CONFIG_DIRS", "/etc/xdg")))
        configFolders.push_back(std::move(folder));
    std::vector<std::string> dataFolders = absoluteFolders(
        environmentOr("XDG_DATA_HOME", homeDir.empty() ? std::string() : homeDir + "/.local/share"));
    for (std::string& folder : absoluteFolders(environmentOr("XDG_DATA_DIRS", "/usr/local/share:/usr/share")))
        dataFolders.push_back(std::move(folder));

    std::vector<Source> sources;
    // With the desktops "ubuntu:GNOME", the folder /etc/xdg gives ubuntu-mimeapps.list,
    // gnome-mimeapps.list and mimeapps.list, in that order.
    const auto addLists = [&](const std::string& folder) {
        for (const std::string& desktop : desktops)
            sources.push_back({Source::Kind::list, folder + "/" + desktop + "-mimeapps.list"});
        sources.push_back({Source::Kind::list, folder + "/mimeapps.list"});
    };
    for (const std::string& folder : configFolders) addLists(folder);
    for (const std::string& folder : dataFolders) {
        const std::string applications = folder + "/applications";
        addLists(applications);
        sources.push_back({Source::Kind::cache, applications + "/mimeinfo.cache"});
    }
    return sources;
}

// read_ takes its size from sources_, which is declared before it and so is already filled; the
// parameter has been moved from by then.
XdgAssociationTable::XdgAssociationTable(std::vector<Source> sources)
    : sources_(std::move(sources)), read_(sources_.size()) {}

XdgAssociationTable::Groups XdgAssociationTable::parse(std::string_view text) {
    Groups groups;
    Entries* current = nullptr;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = trimmed(text.substr(0, end));
        // The text moves on before any continue below, so a skipped line cannot be met again.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // An unknown heading sets current to null, which makes the lines under it fall through
            // the check below until the next known heading.
            current = line == "[Default Applications]"                               ? &groups.defaults
                      : line == "[Added Associations]" || line == "[MIME Cache]" ? &groups.added
                      : line == "[Removed Associations]"                             ? &groups.removed
                                                                                     : nullptr;
            continue;
        }
        const std::size_t equals = line.find('=');
        if (!current || equals == std::string_view::npos) continue;
        const std::string_view type = trimmed(line.substr(0, equals));
        if (type.empty()) continue;
        // A type that comes up again in the group adds to its earlier ids, and a repeated id keeps
        // its first place: "a.desktop;b.desktop;a.desktop" leaves a.desktop, b.desktop.
        std::vector<std::string>& ids = (*current)[std::string(type)];
        for (std::string& id : split(line.substr(equals + 1), ';'))
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
    }
    return groups;
}

// An empty slot means not read yet, which differs from a file read and found to hold nothing. The
// returned reference stays good for the table's life because read_ is never resized after
// construction.
const XdgAssociationTable::Groups& XdgAssociationTable::groups(std::size_t index) const {
    std::optional<Groups>& slot = read_[index];
    if (!slot) {
        ++filesRead_;
        const platform::BoundedFileRead file =
            platform::readBoundedFile(sources_[index].path, kMaxFileBytes, kReadChunkBytes);
        if (file.status == platform::BoundedFileRead::Status::ok) {
            slot = parse(file.bytes);
        } else {
            if (file.status == platform::BoundedFileRead::Status::tooLarge)
                platform::log::printf("[DefaultPlayer] %s is too large to read", sources_[index].path.c_str());
            // A file that could not be read is kept as empty groups, so it is not tried again.
            slot = Groups{};
        }
    }
    return *slot;
}

// If the first list removes a.desktop and the second names "a.desktop;b.desktop" as defaults, the
// answer is b.desktop. Caches are skipped before groups() is called, so this question does not
// read them.
std::optional<std::string> XdgAssociationTable::defaultApplication(std::string_view contentType) const {
    std::set<std::string, std::less<>> removed;
    for (std::size_t i = 0; i < sources_.size(); ++i) {
        if (sources_[i].kind != Source::Kind::list) continue;
        const Groups& file = groups(i);
        // Removals go in before this file's defaults are looked at; the other way round a file
        // could not take away an id that it names itself.
        if (const auto* ids = entriesFor(file.removed, contentType)) removed.insert(ids->begin(), ids->end());
        if (const auto* ids = entriesFor(file.defaults, contentType))
            for (const std::string& id : *ids)
                if (!removed.contains(id)) return id;
    }
    return std::nullopt;
}

// A claimant already collected stays even if a less important file removes it, because removals
// are only checked when an id is about to be added. The search through the vector drops repeats
// while keeping the order of importance.
std::vector<std::string> XdgAssociationTable::applicationsClaiming(std::string_view contentType) const {
    std::set<std::string, std::less<>> removed;
    std::vector<std::string> claimants;
    for (std::size_t i = 0; i < sources_.size(); ++i) {
        const Groups& file = groups(i);
        if (const auto* ids = entriesFor(file.removed, contentType)) removed.insert(ids->begin(), ids->end());
        if (const auto* ids = entriesFor(file.added, contentType))
            for (const std::string& id : *ids)
                if (!removed.contains(id) && std::find(claimants.begin(), claimants.end(), id) == claimants.end())
                    claimants.push_back(id);
    }
    return claimants;
}

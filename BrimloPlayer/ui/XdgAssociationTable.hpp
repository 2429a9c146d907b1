// The desktop's association files as the freedesktop association rules read
// them: the mimeapps.list files (each desktop's own `<desktop>-mimeapps.list`
// before the plain one, in every configuration and application folder, most
// important first) and the applications' caches (applications/mimeinfo.cache).
// A `[Removed Associations]` entry takes its application away from the type in
// its own file and in every less important one.
//
// One table serves one scan of many types: each file is read at most once,
// when a question first needs it (defaults need only the lists; claimants the
// caches too), non-blocking and only when it is a regular file of bounded
// size, so a FIFO or a device in its place is passed over. Answers come from
// what was read; a file changed afterwards is seen by the next table.
//
// Threads: one thread at a time (the scan's).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class XdgAssociationTable {
public:
    struct Source {
        enum class Kind { list, cache };
        Kind kind = Kind::list;
        std::string path;
        bool operator==(const Source&) const = default;
    };
    // Desktop ids per content type, in the order the file gives them.
    using Entries = std::map<std::string, std::vector<std::string>, std::less<>>;
    // What one file holds. A cache's `[MIME Cache]` counts as added associations.
    struct Groups {
        Entries defaults;  // [Default Applications]
        Entries added;     // [Added Associations], [MIME Cache]
        Entries removed;   // [Removed Associations]
    };

    // The sources the environment names, most important first:
    //   $XDG_CONFIG_HOME (else ~/.config), then each of $XDG_CONFIG_DIRS (else
    //   /etc/xdg): <desktop>-mimeapps.list for each desktop of
    //   $XDG_CURRENT_DESKTOP (lower case, in its order), then mimeapps.list;
    //   then $XDG_DATA_HOME (else ~/.local/share) and each of $XDG_DATA_DIRS
    //   (else /usr/local/share:/usr/share), with "/applications": the same
    //   lists, then mimeinfo.cache.
    // Relative folders are ignored, as the base-directory rules ask.
    static std::vector<Source> sourcesFromEnvironment();

    explicit XdgAssociationTable(std::vector<Source> sources);

    // The first application a [Default Applications] entry names for the
    // type that no removal of its file or a more important one took away.
    std::optional<std::string> defaultApplication(std::string_view contentType) const;
    // Every application associated with the type, each once, most important
    // first: added associations and the caches, less the removed ones.
    std::vector<std::string> applicationsClaiming(std::string_view contentType) const;

    const std::vector<Source>& sources() const { return sources_; }
    // How many files were read so far (a missing or refused one counts too).
    std::size_t filesRead() const { return filesRead_; }

    // The groups of one file's text (a mimeapps.list or a mimeinfo.cache);
    // comments, blank lines, other groups and malformed lines are passed over.
    static Groups parse(std::string_view text);

private:
    const Groups& groups(std::size_t index) const;

    std::vector<Source> sources_;
    mutable std::vector<std::optional<Groups>> read_;  // by source, filled on first need
    mutable std::size_t filesRead_ = 0;
};

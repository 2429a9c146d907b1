// One language's user-visible texts: share/BrimloPlayer/strings/<code>.json in
// the bundle, a flat JSON object from dotted English keys to texts:
//
//   { "menu.file.open": "Open…", "welcome.remainFmt": "%@ left" }
//
// Keys are looked up as they stand (the dots are part of the key, not a path).
// Texts ending up in formats are filled by formatLocalized (LocalizedFormat.hpp),
// never by printf. An entry whose value is not text is skipped.
//
// Immutable once loaded: share freely between threads.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace platform {

class StringTable {
public:
    StringTable() = default;

    // Reads a table file. A missing, unreadable, oversized or malformed file
    // gives an empty table and a debug log line.
    static StringTable load(const std::filesystem::path& file);

    // The text under key, or empty when the table has none.
    std::optional<std::string> text(const std::string& key) const;
    std::size_t size() const { return texts_.size(); }

    // A table is small; anything larger is not ours.
    static constexpr std::size_t kMaxFileBytes = 8u << 20;

private:
    std::map<std::string, std::string, std::less<>> texts_;
};

}  // namespace platform

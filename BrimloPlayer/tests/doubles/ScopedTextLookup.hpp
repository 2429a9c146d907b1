// Installs a string table for the length of a test and restores "the key is the
// text" afterwards.
#pragma once

#include "support/LocalizedText.hpp"

#include <initializer_list>
#include <map>
#include <string>

class ScopedTextLookup {
public:
    // Keys missing from the table stand for themselves.
    explicit ScopedTextLookup(std::initializer_list<std::pair<const std::string, std::string>> entries) {
        std::map<std::string, std::string, std::less<>> table(entries);
        setTextLookup([table = std::move(table)](std::string_view key) {
            auto it = table.find(key);
            return it != table.end() ? it->second : std::string(key);
        });
    }
    ~ScopedTextLookup() { setTextLookup({}); }
    ScopedTextLookup(const ScopedTextLookup&) = delete;
    ScopedTextLookup& operator=(const ScopedTextLookup&) = delete;
};

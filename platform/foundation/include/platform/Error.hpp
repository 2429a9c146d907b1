// platform::Error: what crosses from a component to its caller when something
// fails: a string domain, an integer code, a localized description and a map of
// user-info values under documented keys. Errors are values; copy freely.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>

namespace platform {

using ErrorInfoValue = std::variant<std::string, std::int64_t, double, bool>;

struct Error {
    std::string domain;
    std::int64_t code = 0;
    std::string localizedDescription;
    std::map<std::string, ErrorInfoValue> userInfo;

    // The user-info value under key as a string, or empty when absent or not a string.
    std::string stringInfo(const std::string& key) const {
        auto it = userInfo.find(key);
        if (it == userInfo.end()) return {};
        if (auto* s = std::get_if<std::string>(&it->second)) return *s;
        return {};
    }
    bool boolInfo(const std::string& key) const {
        auto it = userInfo.find(key);
        if (it == userInfo.end()) return false;
        if (auto* b = std::get_if<bool>(&it->second)) return *b;
        return false;
    }
};

// An error of `domain` with `code` and the description a person reads.
inline Error makeError(std::string domain, std::int64_t code, std::string description) {
    Error error;
    error.domain = std::move(domain);
    error.code = code;
    error.localizedDescription = std::move(description);
    return error;
}

// Fills *out when out is not null (the NSError** convention); returns false so
// callers can write `return platform::fail(error, ...);`.
inline bool fail(Error* out, Error value) {
    if (out) *out = std::move(value);
    return false;
}

}  // namespace platform

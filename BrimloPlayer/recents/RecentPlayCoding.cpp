/*
 * Converts the list of recent plays to JSON bytes and back. Both directions are all or nothing:
 * one entry that cannot be written or read refuses the whole list, so a caller gets either every
 * entry in order or none. The five keys written by the encoder are the ones the decoder requires.
 */
#include "recents/RecentPlayCoding.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <exception>
#include <string>

namespace {

using nlohmann::json;

// False for a missing key or another type, leaving out untouched; the type check comes first
// because get() would throw.
bool readString(const json& object, const char* key, std::string& out) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// Integers pass too: 12 reads as 12.0.
bool readNumber(const json& object, const char* key, double& out) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return false;
    out = it->get<double>();
    // A literal too large for a double (1e400) reads as infinite: not a number we wrote.
    return std::isfinite(out);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encodeRecentPlays(const std::vector<RecentPlay>& list) {
    json array = json::array();
    for (const RecentPlay& play : list) {
        // JSON has no infinity or NaN; the library would write null, which readNumber() refuses on
        // the way back.
        if (!std::isfinite(play.position) || !std::isfinite(play.duration) || !std::isfinite(play.lastPlayedAt))
            return std::nullopt;
        array.push_back(json{{"path", play.path},
                             {"title", play.title},
                             {"position", play.position},
                             {"duration", play.duration},
                             {"lastPlayedAt", play.lastPlayedAt}});
    }
    std::string text;
    try {
        // Strict: text that is not UTF-8 fails the encoding instead of being
        // stored altered.
        text = array.dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::optional<std::vector<RecentPlay>> decodeRecentPlays(const std::vector<std::uint8_t>& bytes) {
    // With exceptions off, malformed input yields a discarded value, which is tested next.
    const json array = json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
    // An empty array is valid and gives an empty list, distinct from none.
    if (array.is_discarded() || !array.is_array()) return std::nullopt;
    std::vector<RecentPlay> list;
    list.reserve(array.size());
    for (const json& element : array) {
        if (!element.is_object()) return std::nullopt;
        RecentPlay play;
        // Extra keys are ignored.
        if (!readString(element, "path", play.path) || !readString(element, "title", play.title) ||
            !readNumber(element, "position", play.position) || !readNumber(element, "duration", play.duration) ||
            !readNumber(element, "lastPlayedAt", play.lastPlayedAt))
            return std::nullopt;
        list.push_back(std::move(play));
    }
    return list;
}

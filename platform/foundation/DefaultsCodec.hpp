// The JSON form of DefaultsValue (see UserDefaults.hpp for the encoding) and
// the checks a value passes before it may be stored. Internal to foundation.
#pragma once

#include "platform/DefaultsValue.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace platform::defaults_codec {

// True when text is well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool isUtf8(std::string_view text);

std::string base64Encode(const DefaultsValue::Data& bytes);
// Standard alphabet with padding; anything else is refused.
std::optional<DefaultsValue::Data> base64Decode(std::string_view text);

// Empty when value may be stored; otherwise why not (for a log line).
std::string refusalReason(const DefaultsValue& value, int maxDepth);

// value must have passed refusalReason.
nlohmann::json encode(const DefaultsValue& value);
nlohmann::json encodeDictionary(const DefaultsValue::Dictionary& dict);

// Empty, with *why set, when json is not a value we write.
std::optional<DefaultsValue> decode(const nlohmann::json& json, int maxDepth, std::string* why);
// The top level: always a dictionary (never read as Data).
std::optional<DefaultsValue::Dictionary> decodeDictionary(const nlohmann::json& json, int maxDepth, std::string* why);

}  // namespace platform::defaults_codec

/*
 * Turns DefaultsValue trees into JSON and back, and decides beforehand whether a tree can make the
 * trip. refusalReason walks a value and names the first obstacle; encode relies on that walk
 * having passed and checks nothing itself. decode and decodeDictionary instead check the JSON as
 * they go, through decodeAt and decodeObject, which call each other and stop at the first refusal.
 * The check and the decoder both carry a depth budget that drops by one per container level. JSON
 * has no type for bytes, so they travel as base64 text inside a one-key object.
 */
#include "DefaultsCodec.hpp"

#include <cmath>
#include <limits>

namespace platform::defaults_codec {

namespace {

constexpr std::string_view kDataTag = "$data";
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A dictionary key beginning with "$" gets one more "$", so the one-key object
// {"$data": ...} can only have come from Data.
std::string escapeKey(const std::string& key) { return (!key.empty() && key[0] == '$') ? "$" + key : key; }
// Removes one "$" only where escapeKey could have added it: "$data" is stored as "$$data" and
// comes back as "$data". A key with a single leading "$" is never written for a dictionary, and is
// kept as it stands.
std::string unescapeKey(const std::string& key) { return key.starts_with("$$") ? key.substr(1) : key; }

// An empty result means accepted. The budget counts levels below the root: with 1, [5] passes, but
// in [[5]] the inner number is reached at -1 and refused.
std::string refusalAt(const DefaultsValue& value, int depthLeft) {
    if (depthLeft < 0) return "nested too deep";
    switch (value.type()) {
    case DefaultsValue::Type::Double:
        // JSON has no notation for these; the library would write null, which decodeAt refuses on
        // the way back.
        return std::isfinite(*value.asDouble()) ? std::string() : "NaN or infinite number";
    case DefaultsValue::Type::String:
        // By default the JSON library throws when it serializes a string that is not UTF-8, so
        // such text is stopped here.
        return isUtf8(*value.asString()) ? std::string() : "text is not UTF-8";
    case DefaultsValue::Type::Array:
        for (const auto& item : *value.asArray()) {
            if (auto why = refusalAt(item, depthLeft - 1); !why.empty()) return why;
        }
        return {};
    case DefaultsValue::Type::Dictionary:
        for (const auto& [key, item] : *value.asDictionary()) {
            if (!isUtf8(key)) return "dictionary key is not UTF-8";
            if (auto why = refusalAt(item, depthLeft - 1); !why.empty()) return why;
        }
        return {};
    // Bool and Int have a direct JSON form, and Data becomes plain ASCII, so there is nothing to
    // refuse.
    default:
        return {};
    }
}

std::optional<DefaultsValue> decodeAt(const nlohmann::json& json, int depthLeft, std::string* why);

// depthLeft is this object's own level, and its items get one less. The "$data" form is not looked
// for here; that is decodeAt's task, before it calls this.
std::optional<DefaultsValue::Dictionary> decodeObject(const nlohmann::json& json, int depthLeft, std::string* why) {
    DefaultsValue::Dictionary dict;
    for (auto it = json.begin(); it != json.end(); ++it) {
        auto item = decodeAt(it.value(), depthLeft - 1, why);
        // The nested call has already filled in *why, so the reason of the innermost failure
        // reaches the caller unchanged.
        if (!item) return std::nullopt;
        // Two JSON keys can unescape to the same name, such as "$x" and "$$x"; the one visited
        // later wins.
        dict.insert_or_assign(unescapeKey(it.key()), std::move(*item));
    }
    return dict;
}

std::optional<DefaultsValue> decodeAt(const nlohmann::json& json, int depthLeft, std::string* why) {
    auto refuse = [why](const char* reason) -> std::optional<DefaultsValue> {
        if (why) *why = reason;
        return std::nullopt;
    };
    if (depthLeft < 0) return refuse("nested too deep");
    switch (json.type()) {
    case nlohmann::json::value_t::boolean:
        return DefaultsValue(json.get<bool>());
    case nlohmann::json::value_t::number_integer:
        return DefaultsValue(json.get<std::int64_t>());
    // The parser gives non-negative integers this type, so ordinary positive numbers arrive here.
    // 9223372036854775807 still fits; one more is refused, since the cast would turn it negative.
    case nlohmann::json::value_t::number_unsigned: {
        auto u = json.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return refuse("integer out of range");
        return DefaultsValue(static_cast<std::int64_t>(u));
    }
    case nlohmann::json::value_t::number_float: {
        double d = json.get<double>();
        if (!std::isfinite(d)) return refuse("non-finite number");
        return DefaultsValue(d);
    }
    case nlohmann::json::value_t::string:
        return DefaultsValue(json.get<std::string>());
    case nlohmann::json::value_t::array: {
        DefaultsValue::Array array;
        array.reserve(json.size());
        for (const auto& item : json) {
            auto value = decodeAt(item, depthLeft - 1, why);
            if (!value) return std::nullopt;
            array.push_back(std::move(*value));
        }
        return DefaultsValue(std::move(array));
    }
    case nlohmann::json::value_t::object: {
        // Only an object with exactly this one key is Data; with a second key beside it, it
        // decodes as a dictionary. The payload uses up no depth, just as refusalAt counts Data as
        // a leaf.
        if (json.size() == 1 && json.begin().key() == kDataTag) {
            const auto& payload = json.begin().value();
            if (!payload.is_string()) return refuse("\"$data\" is not text");
            auto bytes = base64Decode(payload.get_ref<const std::string&>());
            if (!bytes) return refuse("\"$data\" is not base64");
            return DefaultsValue(std::move(*bytes));
        }
        auto dict = decodeObject(json, depthLeft, why);
        if (!dict) return std::nullopt;
        return DefaultsValue(std::move(*dict));
    }
    default:  // null, binary, discarded
        return refuse("value of an unknown kind");
    }
}

}  // namespace

// The lead byte gives the sequence length and the top bits of the code point; each continuation
// byte adds six more. E2 82 AC goes 0x2, 0x82, 0x20AC. Empty text is valid.
bool isUtf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) { ++i; continue; }
        std::size_t len;
        std::uint32_t cp;
        // Starting at C2 shuts out C0 and C1, which could only spell values below 0x80 in two
        // bytes. That is why the overlong test further down covers just lengths 3 and 4.
        if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
        else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
        else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
        else return false;
        // Must come before the loop, which reads up to s[i + len - 1].
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // E0 80 80 would decode to 0 in three bytes, and F4 90 80 80 to 0x110000, one past the
        // last code point.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        i += len;
    }
    return true;
}

std::string base64Encode(const DefaultsValue::Data& bytes) {
    std::string out;
    // Each started group of three bytes yields four characters: 4 bytes give 6 / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes make 24 bits, read as four sextets from the top: 4D 61 6E becomes "TWFu".
        std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kBase64Alphabet[(v >> shift) & 0x3F]);
    }
    std::size_t rest = bytes.size() - i;
    // One or two leftover bytes sit at the top of the 24 bits with zeros below, and '=' fills the
    // unused places: 4D gives "TQ==", 4D 61 gives "TWE=".
    if (rest > 0) {
        std::uint32_t v = bytes[i] << 16;
        if (rest == 2) v |= bytes[i + 1] << 8;
        out.push_back(kBase64Alphabet[(v >> 18) & 0x3F]);
        out.push_back(kBase64Alphabet[(v >> 12) & 0x3F]);
        out.push_back(rest == 2 ? kBase64Alphabet[(v >> 6) & 0x3F] : '=');
        out.push_back('=');
    }
    return out;
}

// Empty text decodes to empty bytes, which is not the same as the empty optional returned for a
// refusal.
std::optional<DefaultsValue::Data> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    auto sextet = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    DefaultsValue::Data out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int pad = 0;
        // Padding is recognised only at the end of the last group. An '=' anywhere else goes to
        // sextet, gets -1 and refuses the text.
        if (last && text[i + 3] == '=') pad = (text[i + 2] == '=') ? 2 : 1;
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            // Padded places count as zero bits, and the bytes they would form are dropped below:
            // "TWE=" gives 0x4D6100, of which 4D and 61 are kept.
            int s = (k >= 4 - pad) ? 0 : sextet(text[i + k]);
            if (s < 0) return std::nullopt;
            v = (v << 6) | static_cast<std::uint32_t>(s);
        }
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

std::string refusalReason(const DefaultsValue& value, int maxDepth) { return refusalAt(value, maxDepth); }

// Recurses without a depth limit of its own; the limit given to refusalReason is what bounds it.
nlohmann::json encode(const DefaultsValue& value) {
    switch (value.type()) {
    case DefaultsValue::Type::Bool: return *value.asBool();
    case DefaultsValue::Type::Int: return *value.asInt();
    case DefaultsValue::Type::Double: return *value.asDouble();
    case DefaultsValue::Type::String: return *value.asString();
    case DefaultsValue::Type::Data: {
        nlohmann::json tagged = nlohmann::json::object();
        // The tag is written without escapeKey. Escaped, it would read back as a dictionary
        // instead of bytes.
        tagged[std::string(kDataTag)] = base64Encode(*value.asData());
        return tagged;
    }
    case DefaultsValue::Type::Array: {
        // Made an array explicitly, because a default json value is null and an empty array would
        // then be stored as something decodeAt refuses.
        nlohmann::json array = nlohmann::json::array();
        for (const auto& item : *value.asArray()) array.push_back(encode(item));
        return array;
    }
    case DefaultsValue::Type::Dictionary: return encodeDictionary(*value.asDictionary());
    }
    return nullptr;
}

nlohmann::json encodeDictionary(const DefaultsValue::Dictionary& dict) {
    // As with arrays, this makes an empty dictionary {} rather than null.
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, item] : dict) object[escapeKey(key)] = encode(item);
    return object;
}

std::optional<DefaultsValue> decode(const nlohmann::json& json, int maxDepth, std::string* why) {
    return decodeAt(json, maxDepth, why);
}

std::optional<DefaultsValue::Dictionary> decodeDictionary(const nlohmann::json& json, int maxDepth, std::string* why) {
    if (!json.is_object()) {
        if (why) *why = "top level is not an object";
        return std::nullopt;
    }
    // Calls decodeObject directly, so a top level whose single key is "$data" stays a dictionary
    // with that key.
    return decodeObject(json, maxDepth, why);
}

}  // namespace platform::defaults_codec

namespace platform {

const char* DefaultsValue::typeName(Type t) {
    switch (t) {
    case Type::Bool: return "Bool";
    case Type::Int: return "Int";
    case Type::Double: return "Double";
    case Type::String: return "String";
    case Type::Data: return "Data";
    case Type::Array: return "Array";
    case Type::Dictionary: return "Dictionary";
    }
    return "?";
}

}  // namespace platform

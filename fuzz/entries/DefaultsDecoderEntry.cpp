// The user defaults file: the JSON text parsed as the defaults store reads it
// from disk, then decoded into values with the store's depth limit; the same
// document as a single value, and the base64 and UTF-8 checks on the raw text.
#include "FuzzEntries.hpp"

#include "DefaultsCodec.hpp"
#include "platform/UserDefaults.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace brimlo::fuzz {

void defaultsDecoder(const std::uint8_t* data, std::size_t size) {
    if (size > kParserMaxInputBytes) return;
    namespace codec = platform::defaults_codec;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    codec::isUtf8(text);
    if (auto bytes = codec::base64Decode(text)) codec::base64Encode(*bytes);

    const nlohmann::json json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded()) return;
    std::string why;
    if (auto dict = codec::decodeDictionary(json, platform::UserDefaults::kMaxDepth, &why)) {
        // What was read must be writable again as it stands.
        const platform::DefaultsValue value(*dict);
        if (codec::refusalReason(value, platform::UserDefaults::kMaxDepth).empty()) codec::encodeDictionary(*dict);
    }
    codec::decode(json, platform::UserDefaults::kMaxDepth, &why);
}

}  // namespace brimlo::fuzz

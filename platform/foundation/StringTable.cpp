/*
 * Loads texts by key from a JSON object file and looks them up. A file that is missing, too large
 * or not a JSON object gives an empty table and a debug line, so the caller notices only that
 * lookups find nothing.
 */
#include "platform/StringTable.hpp"

#include "platform/Log.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>

namespace platform {

StringTable StringTable::load(const std::filesystem::path& file) {
    StringTable table;
    std::error_code ec;
    auto size = std::filesystem::file_size(file, ec);
    if (ec) {
        log::debug("[Strings] 无法读取 %s: %s", file.c_str(), ec.message().c_str());
        return table;
    }
    // The size is tested first, so an oversized file is turned away before its bytes are read.
    if (size > kMaxFileBytes) {
        log::debug("[Strings] %s 过大 (%llu bytes)", file.c_str(), static_cast<unsigned long long>(size));
        return table;
    }
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // With exceptions off, a syntax error gives a discarded value, which isn't an object and so
    // fails the check below.
    auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) {
        log::debug("[Strings] %s 不是 JSON 对象", file.c_str());
        return table;
    }
    for (auto it = json.begin(); it != json.end(); ++it) {
        if (it.value().is_string())
            table.texts_.emplace(it.key(), it.value().get<std::string>());
        else
            log::debug("[Strings] %s: %s 的值不是文本，已跳过", file.c_str(), it.key().c_str());
    }
    return table;
}

std::optional<std::string> StringTable::text(const std::string& key) const {
    auto it = texts_.find(key);
    if (it == texts_.end()) return std::nullopt;
    return it->second;
}

}  // namespace platform

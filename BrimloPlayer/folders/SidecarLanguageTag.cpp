/*
 * Parses a generated caption's file name from the right: extension, then the last ".ai." marker,
 * then the language parts, giving up at the first mismatch.
 */
#include "folders/SidecarLanguageTag.hpp"

#include <unicode/uloc.h>

#include <set>

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

const std::set<std::string>& knownLanguageCodes() {
    static const std::set<std::string> codes = [] {
        std::set<std::string> out{"zh-hans", "zh-hant"};
        for (const char* const* code = uloc_getISOLanguages(); code && *code; ++code) {
            out.insert(*code);
            const char* three = uloc_getISO3Language(*code);
            if (three && *three) out.insert(three);
        }
        return out;
    }();
    return codes;
}

}  // namespace

std::optional<SidecarLanguageTag> sidecarLanguageTag(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || lower(name.substr(dot + 1)) != "srt") return std::nullopt;
    const std::string_view stem = name.substr(0, dot);
    // lower changes ASCII letters only and keeps the byte length, so this offset also fits the
    // unlowered stem. "Film.mkv.ai.zh-Hans.en.srt" has the marker at 8, leaving "zh-Hans.en" after
    // its 4 characters.
    const auto marker = lower(stem).rfind(".ai.");
    if (marker == std::string::npos || marker == 0) return std::nullopt;
    const std::string_view tail = stem.substr(marker + 4);
    std::vector<std::string> parts;
    std::string_view rest = tail;
    for (;;) {
        const auto sep = rest.find('.');
        parts.emplace_back(rest.substr(0, sep));
        if (sep == std::string_view::npos) break;
        rest = rest.substr(sep + 1);
    }
    if (parts.empty() || parts.size() > 2) return std::nullopt;
    // An empty part, as from two adjacent dots, is no known code and rejects the name. Parts are
    // lower-cased for the lookup only.
    for (const auto& part : parts)
        if (!knownLanguageCodes().count(lower(part))) return std::nullopt;
    return SidecarLanguageTag{std::string(stem.substr(0, marker)), std::move(parts)};
}

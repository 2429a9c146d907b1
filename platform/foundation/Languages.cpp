/*
 * Chooses the language for localized text. preferredLanguages lists candidates in order: the
 * stored AppleLanguages choice, the POSIX locale variables, then "en". normalizeLanguageCode
 * brings the first two into one dash-separated form, and matchLocalization tries the list against
 * the available names.
 */
#include "platform/Languages.hpp"

#include "platform/Env.hpp"
#include "platform/UserDefaults.hpp"

#include <algorithm>
#include <cctype>

namespace platform {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::vector<std::string> split(const std::string& code) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The <= keeps a trailing empty part: "en-" gives "en" and "", which normalizeLanguageCode
    // then refuses.
    while (start <= code.size()) {
        std::size_t dash = code.find('-', start);
        if (dash == std::string::npos) dash = code.size();
        parts.push_back(code.substr(start, dash - start));
        start = dash + 1;
    }
    return parts;
}

// Language tags are short; anything longer is not one.
constexpr std::size_t kMaxCodeLength = 64;

}  // namespace

// Returns an empty string for anything unusable. "zh_TW.UTF-8" loses its suffix, becomes "zh-TW"
// and ends as "zh-Hant-TW".
std::string normalizeLanguageCode(std::string_view code) {
    code = code.substr(0, code.find_first_of(".@"));
    if (code.empty() || code.size() > kMaxCodeLength || code == "C" || code == "POSIX") return {};
    std::string out;
    for (char c : code) {
        if (c == '_') c = '-';
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return {};
        out.push_back(c);
    }
    auto parts = split(out);
    for (const auto& p : parts)
        if (p.empty()) return {};
    parts[0] = lower(parts[0]);
    // A four-character second part is taken as the script and left alone; otherwise one is derived
    // from the region, with Hans for a bare "zh".
    if (parts[0] == "zh" && (parts.size() == 1 || parts[1].size() != 4)) {
        std::string region = parts.size() > 1 ? lower(parts[1]) : std::string();
        bool traditional = region == "tw" || region == "hk" || region == "mo";
        parts.insert(parts.begin() + 1, traditional ? "Hant" : "Hans");
    }
    std::string joined = parts[0];
    for (std::size_t i = 1; i < parts.size(); ++i) joined += "-" + parts[i];
    return joined;
}

std::vector<std::string> preferredLanguages(const UserDefaults& defaults) {
    std::vector<std::string> out;
    // Only the first entry counts, and only if it is text.
    if (auto chosen = defaults.arrayForKey("AppleLanguages"); chosen && !chosen->empty()) {
        if (const auto* first = chosen->front().asString()) {
            if (auto code = normalizeLanguageCode(*first); !code.empty()) out.push_back(code);
        }
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        auto value = env::value(name);
        if (!value || value->empty()) continue;
        // The first one set decides, as for every POSIX locale category.
        if (auto code = normalizeLanguageCode(*value); !code.empty()) out.push_back(code);
        break;
    }
    out.push_back("en");
    return out;
}

// Shortens a preference from the right before trying the next: "pt-BR" tries "pt-br", then "pt". A
// shortened first choice thus beats an exact second one. Case is ignored, and the result keeps the
// spelling in available; it is empty when nothing fits.
std::string matchLocalization(const std::vector<std::string>& preferences,
                              const std::vector<std::string>& available) {
    for (const auto& pref : preferences) {
        std::string candidate = lower(pref);
        while (!candidate.empty()) {
            auto it = std::find_if(available.begin(), available.end(),
                                   [&](const std::string& a) { return lower(a) == candidate; });
            if (it != available.end()) return *it;
            auto dash = candidate.rfind('-');
            candidate = dash == std::string::npos ? std::string() : candidate.substr(0, dash);
        }
    }
    return {};
}

}  // namespace platform

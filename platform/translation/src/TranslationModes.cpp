#include "TranslationModes.hpp"

#include "platform/Env.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>

namespace platform::translation {

namespace {

constexpr const char* kDefaultModesDir = "/usr/share/apertium/modes";
// A mode file is a single pipeline; anything larger is not one.
constexpr std::size_t kMaxModeBytes = 64 * 1024;

const std::map<std::string, std::string>& threeLetterCodes() {
    static const std::map<std::string, std::string> codes{
        {"en", "eng"}, {"es", "spa"}, {"ca", "cat"}, {"fr", "fra"}, {"it", "ita"},
    };
    return codes;
}

// Pairs Debian packages (apertium-eng-spa, -eng-cat, -spa-cat, -fra-cat,
// -spa-ita); each translates both ways.
const std::vector<std::pair<std::string, std::string>>& packagedPairs() {
    static const std::vector<std::pair<std::string, std::string>> pairs{
        {"en", "es"}, {"en", "ca"}, {"es", "ca"}, {"fr", "ca"}, {"es", "it"},
    };
    return pairs;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool safeCode(const std::string& code) {
    return !code.empty() && code.size() <= 3 &&
           std::all_of(code.begin(), code.end(), [](unsigned char c) { return c >= 'a' && c <= 'z'; });
}

bool isRegularFile(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string modesDir() {
    if (auto dir = env::value("BRIMLO_APERTIUM_MODES_DIR"); dir && !dir->empty()) return *dir;
    return kDefaultModesDir;
}

std::optional<std::string> modeFile(const std::string& source, const std::string& target) {
    const std::string s = lower(source), t = lower(target);
    // Only letter codes reach a path: "../x" names no mode.
    if (!safeCode(s) || !safeCode(t)) return std::nullopt;
    std::vector<std::string> names{s + "-" + t};
    const auto& codes = threeLetterCodes();
    auto a = codes.find(s), b = codes.find(t);
    if (a != codes.end() && b != codes.end()) names.insert(names.begin(), a->second + "-" + b->second);
    for (const auto& name : names) {
        const std::string path = modesDir() + "/" + name + ".mode";
        if (isRegularFile(path)) return path;
    }
    return std::nullopt;
}

bool packagedPair(const std::string& source, const std::string& target) {
    const std::string s = lower(source), t = lower(target);
    for (const auto& [a, b] : packagedPairs())
        if ((a == s && b == t) || (a == t && b == s)) return true;
    return false;
}

std::vector<std::string> packagedLanguages() {
    std::vector<std::string> out;
    for (const auto& [a, b] : packagedPairs())
        for (const auto& code : {a, b})
            if (std::find(out.begin(), out.end(), code) == out.end()) out.push_back(code);
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<std::vector<std::vector<std::string>>> parseMode(const std::string& text) {
    if (text.size() > kMaxModeBytes) return std::nullopt;
    std::vector<std::vector<std::string>> stages(1);
    std::size_t i = 0;
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (i < text.size()) {
        const char c = text[i];
        if (isSpace(c)) {
            ++i;
            continue;
        }
        if (c == '|') {
            if (stages.back().empty()) return std::nullopt;
            stages.emplace_back();
            ++i;
            continue;
        }
        // One word: plain characters and single-quoted stretches, glued.
        std::string word;
        bool placeholder = false;
        while (i < text.size() && !isSpace(text[i]) && text[i] != '|') {
            const char d = text[i];
            if (d == '\'') {
                const auto close = text.find('\'', i + 1);
                if (close == std::string::npos) return std::nullopt;
                word.append(text, i + 1, close - i - 1);
                i = close + 1;
            } else if (d == '$') {
                if (i + 1 >= text.size() || (text[i + 1] != '1' && text[i + 1] != '2') || !word.empty())
                    return std::nullopt;
                if (text[i + 1] == '1') word = "-n";
                placeholder = true;
                i += 2;
                if (i < text.size() && !isSpace(text[i]) && text[i] != '|') return std::nullopt;
            } else if (std::isalnum(static_cast<unsigned char>(d)) || d == '-' || d == '_' || d == '.' || d == '/' ||
                       d == '+' || d == '=' || d == ',' || d == ':') {
                word += d;
                ++i;
            } else {
                return std::nullopt;  // shell syntax we do not run
            }
        }
        if (placeholder && word.empty()) continue;  // $2: no tagger options
        stages.back().push_back(std::move(word));
    }
    if (stages.back().empty()) return std::nullopt;
    return stages;
}

}  // namespace platform::translation

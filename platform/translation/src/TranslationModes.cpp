/*
 * Finds the mode file of a language pair and cuts a mode's text into argument vectors. modeFile
 * joins the folder from modesDir with each spelling of the two codes and returns the first path
 * that exists. Nothing here reads the file, so parseMode gets its text from the caller. Parsing is
 * all or nothing: one unaccepted character gives none, not a shortened pipeline.
 */
#include "TranslationModes.hpp"

#include "platform/Env.hpp"
#include "platform/TranslationPackages.hpp"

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

// stat follows links, so a link to a regular file counts; a failed stat answers false.
bool isRegularFile(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string modesDir() {
    // An empty variable counts as unset.
    if (auto dir = env::value("BRIMLO_APERTIUM_MODES_DIR"); dir && !dir->empty()) return *dir;
    return kDefaultModesDir;
}

std::optional<std::string> modeFile(const std::string& source, const std::string& target) {
    // Only letter codes reach a path: "../x" names no mode.
    for (const auto& s : languageCodeSpellings(source)) {
        // The direction is kept and longer spellings come first: en to es tries eng-spa, eng-es,
        // en-spa, en-es.
        for (const auto& t : languageCodeSpellings(target)) {
            const std::string path = modesDir() + "/" + s + "-" + t + ".mode";
            if (isRegularFile(path)) return path;
        }
    }
    return std::nullopt;
}

// For example, prog 'a b' | gen $1 $2 gives {prog, a b} and {gen, -n}.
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
            // Refuses a leading "|" and "||".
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
                // A placeholder must stand alone: x$1 fails here, $1x at the check after the skip.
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
        // Without the flag, $2 would look like '', which is kept as an empty argument.
        if (placeholder && word.empty()) continue;  // $2: no tagger options
        stages.back().push_back(std::move(word));
    }
    // Catches empty text and a trailing "|".
    if (stages.back().empty()) return std::nullopt;
    return stages;
}

}  // namespace platform::translation

/*
 * Scores the names of a folder against one video name and sorts them. Both entry points run score,
 * which normalises the stems, keeps names that equal or continue the video's stem, cuts the
 * remainder into tokens and turns those into points. matchSiblingSubtitles then sorts and strips
 * the scores, while scoreSiblingSubtitles returns them as they come. Inside this file a cancelled
 * run is a missing optional, distinct from an empty result; callers see an empty vector for both.
 */
#include "folders/SiblingSubtitleMatcher.hpp"

#include "folders/FileNameExtension.hpp"
#include "folders/QXDirectoryMediaIndex.hpp"
#include "captions/CaptionSRT.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <optional>
#include <unordered_map>

namespace {

constexpr std::size_t kCancellationStride = 64;
constexpr std::u32string_view kNameSeparators = U".-_ ([";
// "-" separates a stem from its suffix but is absent here, so "zh-hans" stays one token and can
// match its alias whole.
constexpr std::u32string_view kTokenDelimiters = U". _()[]&+";

// Lookups are exact, so aliases must be written in lower case, the form normalise gives the
// tokens. An alias listed twice would keep its first code, because emplace does not overwrite.
const std::unordered_map<std::string, std::string>& languageAliases() {
    static const std::unordered_map<std::string, std::string> aliases = [] {
        const std::vector<std::pair<const char*, std::vector<const char*>>> table = {
            {"zh", {"zh", "chi", "zho", "chs", "cht", "sc", "tc", "gb", "big5", "zh-hans", "zh-hant", "zh-cn", "zh-tw",
                    "zh-hk", "简体", "繁體", "繁体", "简中", "繁中", "简", "繁", "中文", "双语", "簡"}},
            {"en", {"en", "eng", "英文"}},
            {"ja", {"ja", "jpn", "jp", "日文", "日语"}},
            {"ko", {"ko", "kor"}},
            {"fr", {"fr", "fra", "fre"}},
            {"de", {"de", "ger", "deu"}},
            {"es", {"es", "spa"}},
            {"ru", {"ru", "rus"}},
            {"it", {"it", "ita"}},
            {"pt", {"pt", "por"}},
            {"nl", {"nl", "nld", "dut"}},
            {"pl", {"pl", "pol"}},
            {"tr", {"tr", "tur"}},
            {"th", {"th", "tha"}},
            {"vi", {"vi", "vie"}},
            {"id", {"id", "ind"}},
        };
        std::unordered_map<std::string, std::string> out;
        for (const auto& [code, list] : table)
            for (const char* alias : list) out.emplace(alias, code);
        return out;
    }();
    return aliases;
}

// NFC, then lower case (root locale), as code points.
std::u32string normalise(std::string_view text) {
    // Composing first lets an "e" followed by a combining accent equal the single accented letter.
    // If ICU reports a failure, the text is lower-cased uncomposed rather than dropped.
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    if (U_SUCCESS(status) && nfc) {
        icu::UnicodeString composed = nfc->normalize(s, status);
        if (U_SUCCESS(status)) s = composed;
    }
    s.toLower(icu::Locale::getRoot());
    std::u32string out;
    out.reserve(static_cast<std::size_t>(s.length()));
    // ICU strings index UTF-16 units, so a character outside the basic plane advances i by 2 and
    // still yields one code point.
    for (int32_t i = 0; i < s.length();) {
        const UChar32 c = s.char32At(i);
        out.push_back(static_cast<char32_t>(c));
        i += U16_LENGTH(c);
    }
    return out;
}

std::string toUtf8(std::u32string_view text) {
    icu::UnicodeString s;
    for (char32_t c : text) s.append(static_cast<UChar32>(c));
    std::string out;
    s.toUTF8String(out);
    return out;
}

std::size_t characterCount(std::string_view utf8) {
    std::size_t n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx; counting all other bytes counts code
    // points, so "简中" is 2, not 6.
    for (unsigned char c : utf8)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// The name without its last extension (a leading dot starts no extension).
std::string_view withoutExtension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return name;
    return name.substr(0, dot);
}

// Splits the lower-cased text after the stem. For ".zh-hans.forced" the tokens are "zh-hans" and
// "forced"; empty pieces between neighbouring delimiters are dropped.
std::vector<std::string> tokensOf(std::u32string_view rest) {
    std::vector<std::string> tokens;
    std::size_t start = 0;
    // Runs one step past the end so that the last piece is closed like the others.
    for (std::size_t i = 0; i <= rest.size(); ++i) {
        if (i < rest.size() && kTokenDelimiters.find(rest[i]) == std::u32string_view::npos) continue;
        std::u32string_view piece = rest.substr(start, i - start);
        start = i + 1;
        // Lets "Movie-en" yield "en": the remainder "-en" starts with the separator. Only one dash
        // is removed.
        if (!piece.empty() && piece.front() == U'-') piece.remove_prefix(1);
        if (!piece.empty()) tokens.push_back(toUtf8(piece));
    }
    return tokens;
}

// The whole token is tried before its dash-separated pieces, and the first known piece wins:
// "chs-eng" is unknown as a whole, then "chs" gives "zh". An empty result means no known language.
std::string languageOfToken(const std::string& token) {
    if (auto code = canonicalLanguageOfAlias(token); !code.empty()) return code;
    std::string_view rest = token;
    while (!rest.empty()) {
        const auto dash = rest.find('-');
        const std::string_view piece = rest.substr(0, dash);
        rest = dash == std::string_view::npos ? std::string_view{} : rest.substr(dash + 1);
        if (piece.empty()) continue;
        if (auto code = canonicalLanguageOfAlias(piece); !code.empty()) return code;
    }
    return {};
}

int extensionBonus(const std::string& ext) {
    if (ext == "ass" || ext == "ssa") return 20;
    if (ext == "srt") return 10;
    return 0;
}

std::optional<std::vector<RankedSubtitle>> score(std::string_view videoFileName,
                                                 const std::vector<std::string>& names, std::string_view language,
                                                 const std::function<bool()>& isCancelled) {
    const std::u32string videoBase = normalise(withoutExtension(videoFileName));
    const std::u32string videoName = normalise(videoFileName);
    // An empty stem would be a prefix of every name, so it matches nothing.
    if (videoBase.empty()) return std::vector<RankedSubtitle>{};
    const std::string uiLanguage = primaryLanguageSubtag(language);
    const auto& extensions = subtitleExtensions();

    std::vector<RankedSubtitle> out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        if (!name.empty() && name.front() == '.') continue;
        if (i % kCancellationStride == 0 && isCancelled && isCancelled()) return std::nullopt;
        const std::string ext = lowercaseExtension(name);
        if (!extensions.count(ext)) continue;
        const std::u32string subBase = normalise(withoutExtension(name));

        int points = 0;
        std::vector<std::string> tokens;
        if (subBase == videoBase) {
            points = 1000;
        } else if (subBase.size() > videoBase.size() && subBase.compare(0, videoBase.size(), videoBase) == 0) {
            // A view into subBase, which outlives it in this iteration; taking substr of the
            // string itself would leave the view on a destroyed temporary. It is never empty,
            // since subBase is longer, so front() is valid.
            const std::u32string_view rest = std::u32string_view(subBase).substr(videoBase.size());
            // "Movie 2.srt" belongs to "Movie 2", never to "Movie".
            if (kNameSeparators.find(rest.front()) == std::u32string_view::npos) continue;
            tokens = tokensOf(rest);
            points = 500;
        } else {
            continue;
        }

        // A caption generated for another file of the same stem.
        if (const auto generated = CaptionSRT::sidecarLanguageTag(name)) {
            // The media name must equal the video's full name, extension included: for
            // "Movie.mkv", a caption whose media name is "Movie.mp4" is skipped although the stems
            // agree. A media name shorter than the video's stem is let through, because the marker
            // may then be part of the video's own name, as in "Movie.ai.en.mkv" with
            // "Movie.ai.en.srt".
            const std::u32string media = normalise(generated->mediaName);
            if (media.size() >= videoBase.size() && media != videoName) continue;
        }

        // The language counts once, however many tokens name one, and the interface language
        // outranks others: "chs&eng" gains 200 for a Chinese interface with no deduction for
        // English. The other deductions apply per token.
        bool sawInterface = false, sawOther = false;
        for (const auto& token : tokens) {
            if (token == "forced") points -= 150;
            if (token == "sdh" || token == "cc" || token == "hi") points -= 50;
            if (token == "ai") points -= 30;
            const std::string code = languageOfToken(token);
            if (!code.empty()) (code == uiLanguage ? sawInterface : sawOther) = true;
        }
        if (sawInterface) points += 200;
        else if (sawOther) points -= 100;
        // Example: for "Movie.mkv" and interface "zh-Hans", "Movie.zh-Hans.ass" scores 500 + 200 +
        // 20 = 720, while "Movie.forced.en.srt" scores 500 - 150 - 100 + 10 = 260.
        points += extensionBonus(ext);
        out.emplace_back(name, points);
    }
    // Catches a cancellation since the last check, so that no finished list is returned for it.
    if (isCancelled && isCancelled()) return std::nullopt;
    return out;
}

}  // namespace

std::string canonicalLanguageOfAlias(std::string_view alias) {
    const auto& aliases = languageAliases();
    const auto it = aliases.find(std::string(alias));
    return it == aliases.end() ? std::string{} : it->second;
}

std::string primaryLanguageSubtag(std::string_view identifier) {
    std::string out(identifier.substr(0, identifier.find_first_of("-_")));
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

void sortRankedSubtitles(std::vector<RankedSubtitle>& ranked) {
    std::stable_sort(ranked.begin(), ranked.end(), [](const RankedSubtitle& a, const RankedSubtitle& b) {
        if (a.second != b.second) return a.second > b.second;
        // With an English interface "Movie.en.srt" and "Movie.eng.srt" both score 710; 12
        // characters beat 13. The final comparison is by bytes, which keeps the order independent
        // of the folder's listing order.
        const auto la = characterCount(a.first), lb = characterCount(b.first);
        if (la != lb) return la < lb;
        return a.first < b.first;
    });
}

std::vector<RankedSubtitle> scoreSiblingSubtitles(std::string_view videoFileName,
                                                  const std::vector<std::string>& names,
                                                  std::string_view interfaceLanguage,
                                                  const std::function<bool()>& isCancelled) {
    auto scored = score(videoFileName, names, interfaceLanguage, isCancelled);
    return scored ? std::move(*scored) : std::vector<RankedSubtitle>{};
}

std::vector<std::string> matchSiblingSubtitles(std::string_view videoFileName,
                                               const std::vector<std::string>& names,
                                               std::string_view interfaceLanguage,
                                               const std::function<bool()>& isCancelled) {
    auto scored = score(videoFileName, names, interfaceLanguage, isCancelled);
    if (!scored) return {};
    sortRankedSubtitles(*scored);
    std::vector<std::string> out;
    out.reserve(scored->size());
    for (auto& [name, points] : *scored) out.push_back(std::move(name));
    return out;
}

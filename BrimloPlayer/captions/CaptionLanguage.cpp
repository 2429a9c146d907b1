/*
 * Splits language identifiers into language, script and region, and builds from those parts the
 * short identifiers, tags and readable names used for captions. The CaptionLocale constructor does
 * the splitting once; the naming functions then rebuild an ICU locale from the parts. The original
 * spelling is kept alongside and serves as the fallback when the parts are empty or ICU has no
 * name to give. Chinese gets its own branches, because its script has to survive the shortening.
 */
#include "captions/CaptionLanguage.hpp"

#include "captions/CaptionTextRules.hpp"

#include "platform/Bundle.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <vector>

namespace {

// The result has at least one element, even for an empty identifier, so the constructor may read
// parts[0] unchecked. Doubled separators give empty elements.
std::vector<std::string> subtags(const std::string& identifier) {
    std::vector<std::string> out;
    std::string current;
    for (char c : identifier) {
        if (c == '-' || c == '_') {
            out.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    out.push_back(current);
    return out;
}

// Empty text fails, so an empty subtag from a doubled separator is never taken for letters or
// digits.
bool allOf(const std::string& s, bool (*pred)(char)) {
    if (s.empty()) return false;
    for (char c : s)
        if (!pred(c)) return false;
    return true;
}
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string titleCase(const std::string& s) {
    std::string out = caption_text::asciiLower(s);
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

std::string upper(const std::string& s) {
    std::string out = s;
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// ICU's spelling of an identifier: the parts joined with "_".
std::string icuName(const std::string& language, const std::string& script, const std::string& region) {
    std::string name = language;
    if (!script.empty()) name += "_" + script;
    if (!region.empty()) name += "_" + region;
    return name;
}

}  // namespace

// "zh_hant_tw" gives "zh", "Hant" and "TW", while identifier_ keeps the spelling as written. If
// the first subtag isn't two to eight letters, all three parts stay empty, and other code reads an
// empty language as "not understood".
CaptionLocale::CaptionLocale(std::string identifier) : identifier_(std::move(identifier)) {
    const auto parts = subtags(identifier_);
    std::size_t i = 0;
    if (allOf(parts[0], isAlpha) && parts[0].size() >= 2 && parts[0].size() <= 8) {
        language_ = caption_text::asciiLower(parts[0]);
        i = 1;
    } else {
        return;
    }
    // The index moves on only when a script was found, so in "en-US" the same subtag is tried as a
    // region next. A region is two letters or three digits, as in "es-419". Later subtags are
    // ignored.
    if (i < parts.size() && parts[i].size() == 4 && allOf(parts[i], isAlpha)) script_ = titleCase(parts[i++]);
    if (i < parts.size() && ((parts[i].size() == 2 && allOf(parts[i], isAlpha)) ||
                             (parts[i].size() == 3 && allOf(parts[i], isDigit))))
        region_ = upper(parts[i]);
}

// Drops what the language implies: "en-Latn-US" becomes "en", while "pt-PT" keeps its region
// because plain "pt" implies Brazil.
std::string CaptionLanguage::minimalIdentifier() const {
    if (languageCode().empty()) return locale_.identifier();
    // Chinese is written in two scripts that caption files and comparisons
    // keep apart ("zh-Hans", "zh-Hant"): a written script stays, only a region
    // the script implies goes.
    if (languageCode() == "zh" && !script().empty()) {
        std::string out = "zh-" + script();
        if (!region().empty()) {
            // ICU fills in the region that the script implies. For "zh-Hant" that is TW, so
            // "zh-Hant-TW" shortens to "zh-Hant" and "zh-Hant-HK" stays whole. If the lookup
            // fails, the region is kept.
            icu::Locale likely(icuName("zh", script(), "").c_str());
            UErrorCode status = U_ZERO_ERROR;
            likely.addLikelySubtags(status);
            if (U_FAILURE(status) || region() != likely.getCountry()) out += "-" + region();
        }
        return out;
    }
    icu::Locale locale(icuName(languageCode(), script(), region()).c_str());
    UErrorCode status = U_ZERO_ERROR;
    locale.minimizeSubtags(status);
    std::string out;
    // When ICU can't shorten the locale, the parsed parts are joined as they are, so no
    // information is lost.
    if (U_FAILURE(status) || locale.isBogus() || locale.getLanguage()[0] == '\0') {
        out = languageCode();
        if (!script().empty()) out += "-" + script();
        if (!region().empty()) out += "-" + region();
        return out;
    }
    out = locale.getLanguage();
    if (locale.getScript()[0] != '\0') out += std::string("-") + locale.getScript();
    if (locale.getCountry()[0] != '\0') out += std::string("-") + locale.getCountry();
    return out;
}

// Coarser than minimalIdentifier: regions go entirely, so "pt_BR" gives "pt". Chinese keeps its
// script only if one was written, so "zh-TW" gives plain "zh". Other languages are cut from the
// raw identifier, not from the parsed parts.
std::string captionLanguageTag(const CaptionLocale& locale) {
    if (locale.languageCode() == "zh" && (locale.script() == "Hans" || locale.script() == "Hant"))
        return "zh-" + locale.script();
    std::string id = locale.identifier();
    for (char& c : id)
        if (c == '_') c = '-';
    id = caption_text::asciiLower(id);
    if (id == "yue" || id == "yue-cn" || id == "yue-hk" || id == "yue-hant" || id == "yue-hans") return "yue";
    const auto dash = id.find('-');
    return dash == std::string::npos ? id : id.substr(0, dash);
}

std::string captionLanguageDisplayName(const CaptionLanguage& language, const CaptionLocale& displayLocale) {
    std::string identifier = language.minimalIdentifier();
    // With a script written, the region is left out of the name, so "zh-Hant-HK" and "zh-Hant-TW"
    // read alike.
    if (language.languageCode() == "zh" && !language.script().empty()) identifier = "zh-" + language.script();
    const CaptionLocale named(identifier);
    if (named.languageCode().empty()) return identifier;
    const icu::Locale target(icuName(named.languageCode(), named.script(), named.region()).c_str());
    const icu::Locale display(
        icuName(displayLocale.languageCode(), displayLocale.script(), displayLocale.region()).c_str());
    // A language the display locale cannot name comes back as its own code.
    icu::UnicodeString languageName;
    target.getDisplayLanguage(display, languageName);
    std::string languageUtf8;
    languageName.toUTF8String(languageUtf8);
    // The language is looked up by itself first, because the full display name could wrap a bare
    // code in region text and hide that no name was found.
    if (languageUtf8.empty() || caption_text::asciiLower(languageUtf8) == named.languageCode()) return identifier;
    icu::UnicodeString name;
    target.getDisplayName(display, name);
    std::string out;
    name.toUTF8String(out);
    return out.empty() ? identifier : out;
}

// English stands in when the bundle reports no localization, so that names have a display
// language.
CaptionLocale captionInterfaceLocale() {
    const std::string language = platform::Bundle::main().localization();
    return CaptionLocale(language.empty() ? "en" : language);
}

// The label starts as the raw identifier and is replaced only when ICU returns a name, so an
// unparsed source still shows something. The target's name follows only for a job that translates.
std::string captionJobLanguageLabel(const CaptionLocale& source, const std::optional<CaptionLanguage>& target,
                                    const CaptionLocale& displayLocale) {
    std::string label = source.identifier();
    const icu::Locale spoken(icuName(source.languageCode(), source.script(), source.region()).c_str());
    if (!source.languageCode().empty() && !spoken.isBogus()) {
        icu::UnicodeString name;
        spoken.getDisplayName(
            icu::Locale(icuName(displayLocale.languageCode(), displayLocale.script(), displayLocale.region()).c_str()),
            name);
        std::string text;
        name.toUTF8String(text);
        if (!text.empty()) label = text;
    }
    if (target) label += " \xE2\x86\x92 " + captionLanguageDisplayName(*target, displayLocale);
    return label;
}

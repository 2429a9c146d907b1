/*
 * Formats messages with ICU plural patterns and lists plural categories, so that a pattern can be
 * compared with what a language needs. formatPluralLocalized passes the main bundle's localization
 * to formatPlural, which returns the raw pattern if ICU can't parse or format it. pluralCategories
 * asks ICU's rules for a language, while pluralCategoriesOffered reads the selectors of a pattern;
 * both return sorted lists, empty if ICU refuses the input.
 */
#include "platform/PluralFormat.hpp"

#include "platform/Bundle.hpp"

#include <unicode/locid.h>
#include <unicode/messagepattern.h>
#include <unicode/msgfmt.h>
#include <unicode/plurrule.h>
#include <unicode/strenum.h>

#include <algorithm>
#include <memory>

namespace platform {

namespace {

icu::Locale localeOf(std::string_view language) {
    if (language.empty()) return icu::Locale("en");
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::forLanguageTag(std::string(language), status);
    // Text that isn't a well-formed BCP 47 tag is tried as an ICU locale ID instead.
    if (U_FAILURE(status) || locale.isBogus()) return icu::Locale(std::string(language).c_str());
    return locale;
}

icu::UnicodeString unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

}  // namespace

std::string formatPlural(std::string_view pattern, std::int64_t count, std::initializer_list<std::string_view> texts,
                         std::string_view language) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::MessageFormat format(unicode(pattern), localeOf(language), status);
    if (U_FAILURE(status)) return std::string(pattern);
    std::vector<icu::Formattable> arguments;
    arguments.reserve(texts.size() + 1);
    // The count is argument {0} and the texts follow from {1}, in the order given.
    arguments.emplace_back(static_cast<int64_t>(count));
    for (std::string_view text : texts) arguments.emplace_back(unicode(text));
    icu::UnicodeString out;
    icu::FieldPosition ignored(icu::FieldPosition::DONT_CARE);
    format.format(arguments.data(), static_cast<int32_t>(arguments.size()), out, ignored, status);
    if (U_FAILURE(status)) return std::string(pattern);
    std::string utf8;
    out.toUTF8String(utf8);
    return utf8;
}

std::string formatPluralLocalized(std::string_view pattern, std::int64_t count,
                                  std::initializer_list<std::string_view> texts) {
    return formatPlural(pattern, count, texts, Bundle::main().localization());
}

std::vector<std::string> pluralCategories(std::string_view language) {
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<icu::PluralRules> rules(icu::PluralRules::forLocale(localeOf(language), status));
    std::vector<std::string> categories;
    if (U_FAILURE(status) || !rules) return categories;
    const std::unique_ptr<icu::StringEnumeration> keywords(rules->getKeywords(status));
    if (U_FAILURE(status) || !keywords) return categories;
    // The enumeration owns the keyword, so it is copied before the next call.
    while (const char* keyword = keywords->next(nullptr, status)) {
        if (U_FAILURE(status)) break;
        categories.emplace_back(keyword);
    }
    std::sort(categories.begin(), categories.end());
    return categories;
}

std::vector<std::string> pluralCategoriesOffered(std::string_view pattern) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::MessagePattern parsed(unicode(pattern), nullptr, status);
    std::vector<std::string> offered;
    if (U_FAILURE(status)) return offered;
    bool inPlural = false;
    int32_t depth = 0;
    for (int32_t i = 0; i < parsed.countParts(); ++i) {
        const auto& token = parsed.getPart(i);  // ICU's unit of a parsed pattern
        const UMessagePatternPartType type = token.getType();
        // Once a plural is open, another one nested in a branch doesn't restart the scan.
        // selectordinal has its own argument type and doesn't match.
        if (type == UMSGPAT_PART_TYPE_ARG_START && token.getArgType() == UMSGPAT_ARG_TYPE_PLURAL && !inPlural) {
            inPlural = true;
            depth = 0;
            continue;
        }
        if (!inPlural) continue;
        // Depth counts the branch messages open inside the plural, so a selector at depth 0 is its
        // own. For "{0, plural, one {# file} other {# files}}" the result is "one" and "other";
        // explicit selectors such as "=0" are listed too.
        if (type == UMSGPAT_PART_TYPE_MSG_START) ++depth;
        else if (type == UMSGPAT_PART_TYPE_MSG_LIMIT) --depth;
        else if (type == UMSGPAT_PART_TYPE_ARG_SELECTOR && depth == 0) {
            std::string selector;
            parsed.getSubstring(token).toUTF8String(selector);
            offered.push_back(selector);
        } else if (type == UMSGPAT_PART_TYPE_ARG_LIMIT && depth == 0) {
            break;  // the first plural argument only
        }
    }
    std::sort(offered.begin(), offered.end());
    return offered;
}

}  // namespace platform

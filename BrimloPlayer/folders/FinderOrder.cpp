/*
 * Orders file names by the user's language, ignoring case and reading digit runs as numbers. The
 * two list sorts share one path: each name becomes a binary collation key, the indices are sorted
 * by key, and the elements are then moved into that order. The pairwise compare asks the collator
 * directly. Both build their collator in the same way and fall back to plain byte order when there
 * is none.
 */
#include "folders/FinderOrder.hpp"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>

namespace {

// A file name is at most 255 bytes; anything longer is compared by its head.
constexpr std::size_t kMaxComparedBytes = 4096;

// The collation locale from the environment as POSIX orders it (LC_ALL, then
// LC_COLLATE, then LANG), read here rather than through the process locale so
// that a setlocale call elsewhere cannot change the order. The C and POSIX
// locales (ASCII order, every capital before every small letter) and an unset
// environment take the root collation.
icu::Locale collationLocale() {
    const char* value = nullptr;
    for (const char* name : {"LC_ALL", "LC_COLLATE", "LANG"}) {
        // A variable set to an empty string counts as unset, so the next one is tried.
        const char* v = std::getenv(name);
        if (v && *v) {
            value = v;
            break;
        }
    }
    if (!value) return icu::Locale::getRoot();
    std::string tag(value);
    // Drops the encoding and modifier: "de_DE.UTF-8@euro" becomes "de_DE", and "C.UTF-8" becomes
    // "C", which takes the root collation below.
    tag = tag.substr(0, tag.find_first_of(".@"));
    if (tag.empty() || tag == "C" || tag == "POSIX") return icu::Locale::getRoot();
    icu::Locale locale = icu::Locale::createCanonical(tag.c_str());
    if (locale.isBogus()) return icu::Locale::getRoot();
    return locale;
}

std::unique_ptr<icu::Collator> makeCollator() {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(collationLocale(), status));
    if (U_FAILURE(status) || !collator) {
        status = U_ZERO_ERROR;
        collator.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) return nullptr;
    }
    // Secondary strength tells accents apart but not case, so "A.mkv" and "a.mkv" are equal.
    // Numeric collation puts "part2" before "part10".
    collator->setStrength(icu::Collator::SECONDARY);
    collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    return collator;
}

icu::UnicodeString toUnicode(std::string_view s) {
    // The cut counts bytes and may split a character; the conversion turns the broken tail into a
    // replacement character.
    s = s.substr(0, kMaxComparedBytes);
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

// Sort keys once per name: n keys instead of n log n comparisons of text.
std::vector<std::string> sortKeys(const std::vector<std::string_view>& names) {
    std::vector<std::string> keys(names.size());
    auto collator = makeCollator();
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!collator) {
            keys[i] = std::string(names[i]);
            continue;
        }
        const icu::UnicodeString text = toUnicode(names[i]);
        std::string& key = keys[i];
        key.resize(64);
        int32_t need = collator->getSortKey(text, reinterpret_cast<uint8_t*>(key.data()), static_cast<int32_t>(key.size()));
        // getSortKey returns the full length needed even when the buffer is too small. A key of 90
        // bytes does not fit the first 64, so it is made again at 90.
        if (need > static_cast<int32_t>(key.size())) {
            key.resize(static_cast<std::size_t>(need));
            need = collator->getSortKey(text, reinterpret_cast<uint8_t*>(key.data()), need);
        }
        key.resize(need > 0 ? static_cast<std::size_t>(need) : 0);
    }
    return keys;
}

std::vector<std::size_t> stableOrder(const std::vector<std::string_view>& names) {
    const auto keys = sortKeys(names);
    std::vector<std::size_t> order(names.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Sorts indices, not names: keys "c", "a", "b" give 1, 2, 0. Being stable, it keeps names with
    // equal keys in their input order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    return order;
}

// The result points into the caller's string, which must outlive it. "/a/b/" gives "b", and "/"
// gives an empty view.
std::string_view lastComponent(const std::string& path) {
    std::string_view p = path;
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    const auto slash = p.rfind('/');
    return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

}  // namespace

// Only the sign of the result has meaning, since the byte fallback may return values other than
// -1, 0 and 1.
int finderOrderCompare(std::string_view a, std::string_view b) {
    auto collator = makeCollator();
    if (!collator) return a.compare(b);
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult r = collator->compare(toUnicode(a), toUnicode(b), status);
    if (U_FAILURE(status)) return a.compare(b);
    return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
}

void sortNamesFinderOrder(std::vector<std::string>& names) {
    std::vector<std::string_view> views(names.begin(), names.end());
    const auto order = stableOrder(views);
    std::vector<std::string> sorted;
    sorted.reserve(names.size());
    // The views point into these strings, so moving starts only after the order is complete.
    for (auto i : order) sorted.push_back(std::move(names[i]));
    names = std::move(sorted);
}

void sortUrlsFinderOrder(std::vector<platform::Url>& urls) {
    std::vector<std::string_view> views;
    views.reserve(urls.size());
    for (const auto& url : urls) views.push_back(lastComponent(url.path()));
    const auto order = stableOrder(views);
    std::vector<platform::Url> sorted;
    sorted.reserve(urls.size());
    for (auto i : order) sorted.push_back(std::move(urls[i]));
    urls = std::move(sorted);
}

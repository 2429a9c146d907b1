#include "captions/CaptionTextRules.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>

namespace caption_text {
namespace {

// Decodes the code point at i; an invalid byte reads as U+FFFD of length 1.
UChar32 decodeAt(std::string_view s, std::size_t i, std::size_t& next) {
    std::int32_t offset = static_cast<std::int32_t>(i);
    UChar32 c;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), offset, static_cast<std::int32_t>(s.size()), c);
    next = static_cast<std::size_t>(offset);
    return c < 0 ? 0xFFFD : c;
}

// Start of the code point that ends just before i.
std::size_t previousStart(std::string_view s, std::size_t i) {
    std::size_t j = i - 1;
    std::size_t back = 0;
    while (j > 0 && back < 3 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) {
        --j;
        ++back;
    }
    std::size_t next = 0;
    decodeAt(s, j, next);
    return next == i ? j : i - 1;  // a stray continuation byte is one character
}

bool isTrimSpace(UChar32 c) {
    // The tab is trimmed as well: a text of tabs is blank wherever a person sees it.
    if (c >= 0x09 && c <= 0x0D) return true;
    if (c == 0x85) return true;
    const auto mask = U_GET_GC_MASK(c);
    return (mask & U_GC_Z_MASK) != 0;
}

bool isSpaceOrTab(UChar32 c) { return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR; }

template <class Pred>
std::string trimWith(std::string_view s, Pred pred) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t next = 0;
        if (!pred(decodeAt(s, begin, next))) break;
        begin = next;
    }
    std::size_t end = s.size();
    while (end > begin) {
        const std::size_t start = previousStart(s, end);
        std::size_t next = 0;
        if (!pred(decodeAt(s, start, next))) break;
        end = start;
    }
    return std::string(s.substr(begin, end - begin));
}

bool isAscii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

}  // namespace

std::string trimmed(std::string_view text) { return trimWith(text, isTrimSpace); }

std::string trimmedOfSpacesAndTabs(std::string_view text) { return trimWith(text, isSpaceOrTab); }

std::size_t characterCount(std::string_view text) {
    if (text.empty()) return 0;
    if (isAscii(text)) {
        // CR LF is one grapheme cluster; everything else ASCII is one each.
        std::size_t n = text.size();
        for (std::size_t i = 0; i + 1 < text.size(); ++i)
            if (text[i] == '\r' && text[i + 1] == '\n') --n;
        return n;
    }
    UErrorCode status = U_ZERO_ERROR;
    thread_local std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (!iterator) return static_cast<std::size_t>(icu::UnicodeString::fromUTF8(text).countChar32());
    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    iterator->setText(u);
    std::size_t count = 0;
    iterator->first();
    while (iterator->next() != icu::BreakIterator::DONE) ++count;
    return count;
}

std::string withoutWhiteSpace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t next = 0;
        const UChar32 c = decodeAt(text, i, next);
        if (!u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) out.append(text.substr(i, next - i));
        i = next;
    }
    return out;
}

bool endsWithMark(std::string_view text, const char* const* marks, std::size_t markCount) {
    if (text.empty()) return false;
    // The last character: a mark is one code point, so the text's last grapheme
    // must be exactly that code point (a mark followed by a combining accent is
    // another character).
    const std::size_t start = previousStart(text, text.size());
    const std::string_view last = text.substr(start);
    for (std::size_t k = 0; k < markCount; ++k) {
        if (last != marks[k]) continue;
        if (start == 0) return true;
        // The mark must not be the tail of a longer cluster (e.g. after ZWJ).
        const std::string_view tail = text.substr(previousStart(text, start));
        return characterCount(tail) == 2;
    }
    return false;
}

std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace caption_text

/*
 * Recognizes text encodings and converts text to UTF-8, using byte order marks, a strict UTF-8
 * check, a guess by uchardet and conversion by iconv. The functions share no state, so a caller
 * combines them as it needs. The charset names from byteOrderMark and detectCharset can be passed
 * to convertToUtf8, which returns nothing if the name is empty or iconv doesn't know it.
 */
#include "platform/TextEncoding.hpp"

#include <iconv.h>
#include <uchardet/uchardet.h>

#include <cerrno>
#include <memory>

namespace platform::text_encoding {

namespace {

bool startsWith(std::string_view bytes, std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; }

constexpr std::string_view kUtf8Mark{"\xEF\xBB\xBF", 3};

}  // namespace

Mark byteOrderMark(std::string_view bytes) {
    using namespace std::string_view_literals;
    // The UTF-32LE mark begins with the UTF-16LE mark FF FE, so the longer one must be tested
    // first. The sv suffix keeps the NUL bytes, at which a plain C string would end.
    if (startsWith(bytes, "\xFF\xFE\x00\x00"sv)) return {ByteOrderMark::utf32LE, 4, "UTF-32LE"};
    if (startsWith(bytes, "\x00\x00\xFE\xFF"sv)) return {ByteOrderMark::utf32BE, 4, "UTF-32BE"};
    if (startsWith(bytes, "\xFF\xFE"sv)) return {ByteOrderMark::utf16LE, 2, "UTF-16LE"};
    if (startsWith(bytes, "\xFE\xFF"sv)) return {ByteOrderMark::utf16BE, 2, "UTF-16BE"};
    if (startsWith(bytes, kUtf8Mark)) return {ByteOrderMark::utf8, 3, "UTF-8"};
    return {};
}

bool isValidUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        char32_t cp = 0;
        char32_t min = 0;
        if ((c & 0xE0) == 0xC0) length = 2, cp = c & 0x1F, min = 0x80;
        else if ((c & 0xF0) == 0xE0) length = 3, cp = c & 0x0F, min = 0x800;
        else if ((c & 0xF8) == 0xF0) length = 4, cp = c & 0x07, min = 0x10000;
        else return false;
        if (i + length > s.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(s[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            cp = (cp << 6) | (next & 0x3F);
        }
        // min refuses overlong forms: C0 AF decodes to 0x2F, which is below 0x80. UTF-8 also bars
        // surrogates and values above 0x10FFFF.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

std::optional<std::string> convertToUtf8(std::string_view bytes, const char* charset) {
    if (!charset || !*charset) return std::nullopt;
    iconv_t cd = iconv_open("UTF-8", charset);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    const std::unique_ptr<void, int (*)(iconv_t)> closer(cd, iconv_close);
    // Every source unit of one byte or more becomes at most 4 bytes of UTF-8.
    std::string result(bytes.size() * 4 + 16, '\0');
    char* in = const_cast<char*>(bytes.data());
    std::size_t inLeft = bytes.size();
    char* out = result.data();
    std::size_t outLeft = result.size();
    // Bytes that are invalid or incomplete in the charset fail the whole conversion; no partial
    // text is returned.
    if (iconv(cd, &in, &inLeft, &out, &outLeft) == static_cast<std::size_t>(-1) || inLeft != 0) return std::nullopt;
    // A stateful encoding may still hold a shift sequence to end.
    if (iconv(cd, nullptr, nullptr, &out, &outLeft) == static_cast<std::size_t>(-1)) return std::nullopt;
    result.resize(result.size() - outLeft);
    // iconv may carry the source's byte order mark over as a UTF-8 one, which isn't part of the
    // text.
    if (startsWith(result, kUtf8Mark)) result.erase(0, kUtf8Mark.size());
    return result;
}

std::string detectCharset(std::string_view bytes) {
    uchardet_t detector = uchardet_new();
    if (!detector) return {};
    const std::unique_ptr<std::remove_pointer_t<uchardet_t>, void (*)(uchardet_t)> closer(detector, uchardet_delete);
    if (uchardet_handle_data(detector, bytes.data(), bytes.size()) != 0) return {};
    // This makes the detector settle its guess, so it must come before the charset is asked for.
    uchardet_data_end(detector);
    const char* name = uchardet_get_charset(detector);
    return name ? std::string(name) : std::string();
}

}  // namespace platform::text_encoding

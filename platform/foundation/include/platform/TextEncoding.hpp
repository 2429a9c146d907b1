// Text encodings of files that come from anywhere (subtitle files): the
// byte-order marks, strict conversion to UTF-8 and the detection of a legacy
// encoding from the bytes alone (uchardet, then iconv).
//
// Pure functions: any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::text_encoding {

enum class ByteOrderMark { none, utf8, utf16LE, utf16BE, utf32LE, utf32BE };

struct Mark {
    ByteOrderMark kind = ByteOrderMark::none;
    std::size_t length = 0;         // bytes of the mark
    const char* charset = nullptr;  // the iconv name of the text after it; null without a mark
};

// The mark the bytes begin with. FF FE 00 00 is the UTF-32 little-endian mark
// (a UTF-16 text never starts with a NUL character), so it is tested first.
Mark byteOrderMark(std::string_view bytes);

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool isValidUtf8(std::string_view bytes);

// The bytes in charset as UTF-8, refusing any byte that does not convert (no
// lossy conversion); a leading U+FEFF of the result is removed, whatever the
// source encoding. None for an unknown charset or bytes that do not convert.
std::optional<std::string> convertToUtf8(std::string_view bytes, const char* charset);

// The encoding that detection finds for the bytes (an iconv name such as
// "WINDOWS-1252" or "SHIFT_JIS"); empty when it finds none.
std::string detectCharset(std::string_view bytes);

}  // namespace platform::text_encoding

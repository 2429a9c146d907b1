// Byte-order marks (UTF-32 before UTF-16), strict conversion that drops a
// leading U+FEFF whatever the source, and detection of legacy encodings.
#include "platform/TextEncoding.hpp"

#include <gtest/gtest.h>

namespace {

namespace te = platform::text_encoding;
using namespace std::string_view_literals;

TEST(TextEncoding, MarksConversionAndDetection) {
    // The sv suffix keeps the zero bytes, at which a plain C string would end. Literals are split
    // before "A" because A is a hex digit and would be read as part of the escape.
    const struct {
        std::string_view bytes;
        te::ByteOrderMark kind;
        std::size_t length;
    } marks[] = {
        {"\xFF\xFE\x00\x00" "A\x00\x00\x00"sv, te::ByteOrderMark::utf32LE, 4},
        {"\x00\x00\xFE\xFF" "\x00\x00\x00" "A"sv, te::ByteOrderMark::utf32BE, 4},
        {"\xFF\xFE" "A\x00"sv, te::ByteOrderMark::utf16LE, 2},
        {"\xFE\xFF\x00" "A"sv, te::ByteOrderMark::utf16BE, 2},
        {"\xEF\xBB\xBF" "A"sv, te::ByteOrderMark::utf8, 3},
        {"A"sv, te::ByteOrderMark::none, 0},
        {""sv, te::ByteOrderMark::none, 0},
    };
    for (const auto& m : marks) {
        const te::Mark mark = te::byteOrderMark(m.bytes);
        EXPECT_EQ(mark.kind, m.kind) << m.bytes.size();
        EXPECT_EQ(mark.length, m.length);
        if (m.kind != te::ByteOrderMark::none) {
            // The mark's length says where the text starts, and its charset name is what the
            // converter takes.
            EXPECT_EQ(te::convertToUtf8(m.bytes.substr(m.length), mark.charset), "A");
        }
    }
    // A mark left in the data (UTF-16 read whole) does not survive the conversion.
    EXPECT_EQ(te::convertToUtf8("\xFF\xFE" "A\x00"sv, "UTF-16LE"), "A");
    EXPECT_EQ(te::convertToUtf8("caf\xE9"sv, "WINDOWS-1252"), "caf\xC3\xA9");
    // 0xFF occurs nowhere in UTF-8, and the result is nothing at all instead of a replacement
    // character.
    EXPECT_EQ(te::convertToUtf8("\xFF"sv, "UTF-8"), std::nullopt) << "never lossy";
    EXPECT_EQ(te::convertToUtf8("A"sv, "NO-SUCH-CHARSET"), std::nullopt);
    EXPECT_TRUE(te::isValidUtf8("caf\xC3\xA9 \xE4\xBD\xA0 \xF0\x9F\x98\x80"));
    // In order: an overlong slash, a surrogate (U+D800), a value past U+10FFFF, a sequence cut
    // short and a lone continuation byte.
    for (std::string_view bad : {"\xC0\xAF"sv, "\xED\xA0\x80"sv, "\xF4\x90\x80\x80"sv, "\xE4\xBD"sv, "\x80"sv})
        EXPECT_FALSE(te::isValidUtf8(bad));
    EXPECT_EQ(te::detectCharset("\xCF\xF0\xE8\xE2\xE5\xF2, \xEA\xE0\xEA \xF3 \xF2\xE5\xE1\xFF \xE4\xE5\xEB\xE0 "
                                "\xF1\xE5\xE3\xEE\xE4\xED\xFF? \xCC\xFB \xEF\xEE\xF8\xEB\xE8 \xE2 \xEC\xE0\xE3\xE0\xE7\xE8\xED."),
              "WINDOWS-1251");
}

}  // namespace

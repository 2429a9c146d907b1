// Subtitle file bytes to text: the byte-order marks, strict conversion and
// legacy-encoding detection on arbitrary bytes, as the subtitle loader uses
// them. Whatever comes out is well-formed UTF-8 without a NUL character or a
// leading byte-order mark.
#include "FuzzEntries.hpp"

#include "FuzzCheck.hpp"
#include "output/SubtitleFileRead.hpp"
#include "platform/TextEncoding.hpp"

#include <string>
#include <string_view>

namespace brimlo::fuzz {

void subtitleEncoding(const std::uint8_t* data, std::size_t size) {
    if (size > kParserMaxInputBytes) return;
    namespace te = platform::text_encoding;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string text;
    if (qx::decodeSubtitleBytes(bytes, text)) {
        BRIMLO_FUZZ_CHECK(te::isValidUtf8(text));
        BRIMLO_FUZZ_CHECK(text.find('\0') == std::string::npos);
        BRIMLO_FUZZ_CHECK(te::byteOrderMark(text).kind != te::ByteOrderMark::utf8);
    }
    const te::Mark mark = te::byteOrderMark(bytes);
    BRIMLO_FUZZ_CHECK(mark.length <= size);
    for (const char* charset : {"UTF-16LE", "UTF-32BE", "SHIFT_JIS"})
        if (const auto converted = te::convertToUtf8(bytes, charset)) BRIMLO_FUZZ_CHECK(te::isValidUtf8(*converted));
}

}  // namespace brimlo::fuzz

// Subtitle text to ASS: a whole SubRip or WebVTT file, one plain cue of an
// embedded track, and inline tags, on arbitrary bytes. Every Dialogue line
// the conversion writes stays one line, within the text limit.
#include "FuzzEntries.hpp"

#include "FuzzCheck.hpp"
#include "output/SubtitleTextConversion.hpp"

#include <string_view>

namespace brimlo::fuzz {

void subtitleText(const std::uint8_t* data, std::size_t size) {
    if (size > kParserMaxInputBytes) return;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string script = qx::assFromSrtText(text);
    BRIMLO_FUZZ_CHECK(script.rfind(qx::kSubRipScriptHeader, 0) == 0);
    for (std::size_t at = script.find("\nDialogue: "); at != std::string::npos;
         at = script.find("\nDialogue: ", at + 1)) {
        const std::size_t end = script.find('\n', at + 1);
        BRIMLO_FUZZ_CHECK(end != std::string::npos);
        // The times and fixed fields are short; the text is at most 10,240 units, 4 bytes each.
        BRIMLO_FUZZ_CHECK(end - at < 200 + 4 * qx::kSubtitleTextPieceMaxUnits);
    }
    std::int64_t order = 0;
    if (const auto event = qx::plainTextToAssDialogue(text, order)) {
        BRIMLO_FUZZ_CHECK(order == 1);
        BRIMLO_FUZZ_CHECK(event->find('\n') == std::string::npos);
    }
    const std::string tags = QXSubtitleInlineTagsToASS(text);
    BRIMLO_FUZZ_CHECK(tags.size() <= 2 * size + 8 * size);
}

}  // namespace brimlo::fuzz

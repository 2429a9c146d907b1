#include "caption-readers/QXCaptionCueText.hpp"

#include "platform/TextEncoding.hpp"

extern "C" {
#include <libavcodec/codec_id.h>
}

#include <cstring>

namespace qx {

namespace {

// ASS and SSA packets carry the event line's fields ReadOrder, Layer, Style,
// Name, MarginL, MarginR, MarginV and Effect before the text.
constexpr int kAssFieldsBeforeText = 8;
// 3GPP timed text: a 16-bit big-endian text length, then the text.
constexpr std::size_t kTimedTextPrefix = 2;

// Length of the white space or line break that starts (or ends, when
// `backwards`) at the edge of s; 0 when there is none. ASCII white space and
// the Unicode space and line separators a subtitle may carry.
std::size_t edgeSpace(std::string_view s, bool backwards) {
    if (s.empty()) return 0;
    static constexpr std::string_view kWide[] = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
        "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
        "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
        "\xE3\x80\x80"};
    const char edge = backwards ? s.back() : s.front();
    if (edge == ' ' || (edge >= '\t' && edge <= '\r')) return 1;
    for (std::string_view w : kWide)
        if (backwards ? s.ends_with(w) : s.starts_with(w)) return w.size();
    return 0;
}

}  // namespace

std::string captionCueMarkupStripped(std::string_view text) {
    std::string broken;
    broken.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'N' || text[i + 1] == 'n')) {
            broken += '\n';
            ++i;
        } else {
            broken += text[i];
        }
    }

    // "\{[^}]*\}|<[^>]+>" from left to right. Once a search for a closer
    // fails, no later opener of that kind can close either: the scan stays
    // linear however many openers the text holds.
    std::string out;
    out.reserve(broken.size());
    bool braceCloses = true, angleCloses = true;
    for (std::size_t i = 0; i < broken.size(); ++i) {
        const char c = broken[i];
        if (c == '{' && braceCloses) {
            const std::size_t close = broken.find('}', i + 1);
            if (close != std::string::npos) {
                i = close;
                continue;
            }
            braceCloses = false;
        } else if (c == '<' && angleCloses && i + 1 < broken.size() && broken[i + 1] != '>') {
            const std::size_t close = broken.find('>', i + 2);
            if (close != std::string::npos) {
                i = close;
                continue;
            }
            angleCloses = false;
        }
        out += c;
    }

    std::string_view trimmed(out);
    while (std::size_t n = edgeSpace(trimmed, false)) trimmed.remove_prefix(n);
    while (std::size_t n = edgeSpace(trimmed, true)) trimmed.remove_suffix(n);
    return std::string(trimmed);
}

std::optional<std::string> captionCueText(int codecId, const std::uint8_t* data, std::size_t size, bool corrupt) {
    if (corrupt || !data || size == 0) return std::nullopt;
    const char* text = reinterpret_cast<const char*>(data);
    std::size_t length = size;
    if (codecId == AV_CODEC_ID_MOV_TEXT) {
        if (size < kTimedTextPrefix) return std::nullopt;
        const std::size_t declared = (static_cast<std::size_t>(data[0]) << 8) | data[1];
        length = std::min(declared, size - kTimedTextPrefix);
        text += kTimedTextPrefix;
        if (length == 0) return std::nullopt;
    }
    if (const void* zero = std::memchr(text, 0, length)) length = static_cast<std::size_t>(static_cast<const char*>(zero) - text);
    std::string_view body(text, length);
    if (body.empty() || !platform::text_encoding::isValidUtf8(body)) return std::nullopt;

    if (codecId == AV_CODEC_ID_ASS || codecId == AV_CODEC_ID_SSA) {
        std::size_t at = 0;
        for (int commas = 0; commas < kAssFieldsBeforeText; ++commas) {
            const std::size_t comma = body.find(',', at);
            if (comma == std::string_view::npos) return std::nullopt;
            at = comma + 1;
        }
        body.remove_prefix(at);
    }
    std::string result = captionCueMarkupStripped(body);
    if (result.empty()) return std::nullopt;
    return result;
}

}  // namespace qx

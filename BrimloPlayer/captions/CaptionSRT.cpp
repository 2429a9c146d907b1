/*
 * Turns SRT and ASS text into timed cues, and caption events into SRT text or ASS event lines.
 * Both parsers unify the line ends, read times with parseTime and pass the text through
 * cleanCueText; a block or line that fails is dropped and the rest still counts. On the writing
 * side eventTimesWritable decides which events exist at all, for srtText and hasContent alike. The
 * name of a caption file is also taken apart here, checked against a set of language codes that is
 * built once and then only read.
 */
#include "captions/CaptionSRT.hpp"

#include "captions/CaptionTextRules.hpp"

#include <unicode/uchar.h>
#include <unicode/uloc.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <set>

namespace CaptionSRT {
namespace {

// 2^63 as a double: the first value that does not fit a signed 64-bit integer.
constexpr double kInt64Limit = 9223372036854775808.0;

// The lower bound is inclusive because -2^63 fits, the upper one is not. NaN fails both
// comparisons.
bool fitsInt64(double v) { return v >= -kInt64Limit && v < kInt64Limit; }

// Cuts off rather than rounds: 0.0000019 s is 1 microsecond. Gives nullopt when the count is not
// finite or does not fit 64 bits.
std::optional<std::int64_t> wholeMicros(double seconds) {
    const double us = std::trunc(seconds * 1'000'000.0);
    if (!std::isfinite(us) || !fitsInt64(us)) return std::nullopt;
    return static_cast<std::int64_t>(us);
}

// One pass from left to right that never searches the inserted text again, so a replacement may
// contain what it replaces, as when assEscape doubles backslashes. An empty pattern would match
// without advancing, hence the early return.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (true) {
        const auto at = s.find(from, i);
        if (at == std::string::npos) break;
        out.append(s, i, at - i);
        out.append(to);
        i = at + from.size();
    }
    out.append(s, i, std::string::npos);
    s = std::move(out);
}

std::string normalizedLineEnds(std::string_view text) {
    std::string s(text);
    // Pairs go first: replacing single returns first would make two line feeds of each pair, and
    // parse would take the empty line between them for the end of a block.
    replaceAll(s, "\r\n", "\n");
    std::replace(s.begin(), s.end(), '\r', '\n');
    return s;
}

// Gives at least one part, an empty one for empty input. Once maxParts is reached the last part
// keeps the remaining separators. The parts are views into s, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char separator, std::size_t maxParts = SIZE_MAX) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (parts.size() + 1 < maxParts) {
        const auto at = s.find(separator, start);
        if (at == std::string_view::npos) break;
        parts.push_back(s.substr(start, at - start));
        start = at + 1;
    }
    parts.push_back(s.substr(start));
    return parts;
}

// A decimal integer: optional sign, digits only, fits 64 bits.
std::optional<std::int64_t> parseInteger(std::string_view s) {
    if (s.empty()) return std::nullopt;
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Reading stops at the first character that does not belong to the number, so "12a" gets as
    // far as the "a"; the end check refuses it.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return negative ? -value : value;
}

std::optional<double> parseDecimal(std::string_view s) {
    if (s.empty()) return std::nullopt;
    // from_chars takes a minus but no plus, so one plus is removed here and a second sign after it
    // is refused.
    if (s[0] == '+') {
        s.remove_prefix(1);
        if (s.empty() || s[0] == '-' || s[0] == '+') return std::nullopt;
    }
    double value = 0;
    // This format also reads exponents, "inf" and "nan"; parseTime sorts out values that are not
    // finite.
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Removes every span from open to the next close (inclusive); with
// needInner, a span must hold at least one character.
std::string removeSpans(std::string_view s, char open, char close, bool needInner) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] == open) {
            const auto j = s.find(close, i + 1);
            if (j == std::string_view::npos) {
                // No closer anywhere after this opener, so none after a later one.
                out.append(s.substr(i));
                break;
            }
            // With needInner an empty pair such as "<>" stays in the text. Spans do not nest:
            // "{a{b}c}" ends at the first closer and leaves "c}".
            if (!needInner || j > i + 1) {
                i = j + 1;
                continue;
            }
        }
        out.push_back(s[i]);
        ++i;
    }
    return out;
}

// Decodes one UTF-8 character at i, which must be inside s. Malformed bytes count as no white
// space, but next still moves past them, so the loops of the callers always advance.
bool whiteSpaceAt(std::string_view s, std::size_t i, std::size_t& next) {
    std::int32_t offset = static_cast<std::int32_t>(i);
    UChar32 c;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), offset, static_cast<std::int32_t>(s.size()), c);
    next = static_cast<std::size_t>(offset);
    return c >= 0 && u_isUWhiteSpace(c);
}

std::size_t skipWhiteSpace(std::string_view s, std::size_t i) {
    std::size_t next = 0;
    while (i < s.size() && whiteSpaceAt(s, i, next)) i = next;
    return i;
}

std::optional<ParsedCue> parseBlock(const std::vector<std::string_view>& lines) {
    // Lines before the timing line, usually the cue number, are skipped without being checked.
    std::size_t timing = 0;
    while (timing < lines.size() && lines[timing].find("-->") == std::string_view::npos) ++timing;
    if (timing == lines.size()) return std::nullopt;
    const std::string_view line = lines[timing];
    const auto arrow = line.find("-->");
    if (line.find("-->", arrow + 3) != std::string_view::npos) return std::nullopt;
    const auto start = parseTime(line.substr(0, arrow));
    std::string_view rest = line.substr(arrow + 3);
    const std::size_t wordStart = skipWhiteSpace(rest, 0);
    // The end time stops at the first white space, so position settings written after it are
    // ignored.
    std::size_t wordEnd = wordStart;
    std::size_t next = 0;
    while (wordEnd < rest.size() && !whiteSpaceAt(rest, wordEnd, next)) wordEnd = next;
    const auto end = parseTime(rest.substr(wordStart, wordEnd - wordStart));
    if (!start || !end || !(*start < *end)) return std::nullopt;
    std::string raw;
    for (std::size_t k = timing + 1; k < lines.size(); ++k) {
        // The lines are joined before cleaning, so a tag that opens on one line and closes on the
        // next is removed whole.
        if (k > timing + 1) raw += '\n';
        raw.append(lines[k]);
    }
    std::string text = cleanCueText(raw);
    if (text.empty()) return std::nullopt;
    return ParsedCue{*start, *end, std::move(text)};
}

// Built on first use; the initialisation of a local static is thread-safe. ICU ends its list with
// a null pointer.
const std::set<std::string>& isoLanguageCodes() {
    static const std::set<std::string> codes = [] {
        std::set<std::string> out;
        for (const char* const* code = uloc_getISOLanguages(); code && *code; ++code) out.insert(*code);
        return out;
    }();
    return codes;
}

}  // namespace

std::string formatTime(double seconds) {
    const std::string zero = "00:00:00,000";
    if (!std::isfinite(seconds) || seconds < 0) return zero;
    if (!wholeMicros(seconds)) return zero;
    // Rounding the whole time before splitting it lets the carry reach the seconds: 1.9996 s
    // becomes 2000 ms and "00:00:02,000". 3661.5 s gives "01:01:01,500"; from 100 hours on the
    // first field grows wider.
    const double msRounded = std::round(seconds * 1000.0);
    if (!fitsInt64(msRounded)) return zero;
    const auto ms = static_cast<long long>(msRounded);
    const long long hours = ms / 3'600'000;
    const long long minutes = ms / 60'000 - 60 * hours;
    const long long secs = ms / 1000 - 60 * (ms / 60'000);
    const long long millis = ms % 1000;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%02lld:%02lld:%02lld,%03lld", hours, minutes, secs, millis);
    return buffer;
}

bool eventTimesWritable(const CaptionRenderEvent& event) {
    if (!(std::isfinite(event.start) && std::isfinite(event.end) && event.start >= 0 && event.end >= 0)) return false;
    if (!(event.start < event.end)) return false;
    // Compared again in whole microseconds, because two different doubles can fall on the same
    // one: 1.0000001 and 1.0000004 are both 1000000, and the event is refused.
    const auto startUs = wholeMicros(event.start);
    const auto endUs = wholeMicros(event.end);
    return startUs && endUs && *startUs < *endUs;
}

std::string srtText(const std::vector<CaptionRenderEvent>& events) {
    std::string out;
    out.reserve(events.size() * 80);
    std::int64_t number = 0;
    for (const CaptionRenderEvent& event : events) {
        if (!eventTimesWritable(event)) continue;
        // Only written events are counted, so a skipped one leaves no gap in the numbers.
        out += std::to_string(++number);
        out += '\n';
        out += formatTime(event.start);
        out += " --> ";
        out += formatTime(event.end);
        out += '\n';
        if (event.translation && !event.translation->empty()) {
            out += *event.translation;
            out += '\n';
        }
        out += event.source;
        out += "\n\n";
    }
    return out;
}

// Uses the same time test as srtText, so text in an event that would not be written does not
// count. False for an empty list.
bool hasContent(const std::vector<CaptionRenderEvent>& events) {
    for (const CaptionRenderEvent& event : events) {
        if (!eventTimesWritable(event)) continue;
        if (!caption_text::trimmed(event.source).empty()) return true;
        if (event.translation && !caption_text::trimmed(*event.translation).empty()) return true;
    }
    return false;
}

// "01:02:03,5" becomes 3600 + 120 + 3.5 = 3723.5. With two parts the hours are 0, so "02:03.5" is
// 123.5; the point form also serves the ASS times.
std::optional<double> parseTime(std::string_view text) {
    std::string s = caption_text::trimmedOfSpacesAndTabs(text);
    std::replace(s.begin(), s.end(), ',', '.');
    const auto parts = split(s, ':');
    if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
    // Counted from the end, so the same index finds the minutes with and without hours.
    const auto minutes = parseInteger(parts[parts.size() - 2]);
    if (!minutes || *minutes < 0 || *minutes > 59) return std::nullopt;
    const auto secs = parseDecimal(parts.back());
    if (!secs || !std::isfinite(*secs) || *secs < 0 || *secs >= 60) return std::nullopt;
    std::int64_t hours = 0;
    if (parts.size() == 3) {
        const auto h = parseInteger(parts[0]);
        if (!h || *h < 0) return std::nullopt;
        hours = *h;
    }
    const double total = static_cast<double>(*minutes) * 60 + static_cast<double>(hours) * 3600 + *secs;
    // Hours have no upper limit of their own; this keeps the total within what wholeMicros can
    // hold, which formatTime needs too.
    if (!std::isfinite(total) || total < 0 || !wholeMicros(total)) return std::nullopt;
    return total;
}

std::vector<ParsedCue> parse(std::string_view text) {
    const std::string normalized = normalizedLineEnds(text);
    std::vector<ParsedCue> cues;
    std::vector<std::string_view> block;
    auto closeBlock = [&] {
        if (block.empty()) return;
        if (auto cue = parseBlock(block)) cues.push_back(std::move(*cue));
        // Cleared even when the block gave no cue, so its lines cannot leak into the next one.
        block.clear();
    };
    for (std::string_view line : split(normalized, '\n')) {
        if (caption_text::trimmedOfSpacesAndTabs(line).empty()) {
            closeBlock();
        } else {
            block.push_back(line);
        }
    }
    // The last block often has no empty line after it.
    closeBlock();
    return cues;
}

std::vector<ParsedCue> parseASS(std::string_view text) {
    const std::string normalized = normalizedLineEnds(text);
    std::vector<ParsedCue> cues;
    for (std::string_view line : split(normalized, '\n')) {
        std::size_t lead = 0;
        while (lead < line.size() && line[lead] == ' ') ++lead;
        line.remove_prefix(lead);
        if (!line.starts_with("Dialogue:")) continue;
        line.remove_prefix(9);
        // Ten parts at most, so commas in the spoken text survive: in
        // "0,0:00:01.00,0:00:02.50,Default,,0,0,0,,Hi, you" field 9 is "Hi, you". The column order
        // is taken as fixed; a Format line is not consulted.
        const auto fields = split(line, ',', 10);
        if (fields.size() < 10) continue;
        const auto start = parseTime(fields[1]);
        const auto end = parseTime(fields[2]);
        if (!start || !end || !(*start < *end)) continue;
        std::string raw(fields[9]);
        // These are a backslash and a letter in the file, not real line ends; as line feeds they
        // end up as single spaces in cleanCueText.
        replaceAll(raw, "\\N", "\n");
        replaceAll(raw, "\\n", "\n");
        std::string cleaned = cleanCueText(raw);
        if (cleaned.empty()) continue;
        cues.push_back(ParsedCue{*start, *end, std::move(cleaned)});
    }
    // Dialogue lines need not be in time order. The stable sort keeps lines with the same start in
    // file order.
    std::stable_sort(cues.begin(), cues.end(), [](const ParsedCue& a, const ParsedCue& b) { return a.start < b.start; });
    return cues;
}

std::string cleanCueText(std::string_view raw) {
    std::string s;
    s.reserve(raw.size());
    for (char c : raw)
        if (c != '\0') s.push_back(c);
    // Spans go before the dash test, since a tag may stand in front of the dash: "<i>- Hello</i>",
    // a line end and "[door] there" come out as "Hello there".
    s = removeSpans(s, '{', '}', false);
    s = removeSpans(s, '<', '>', true);
    s = removeSpans(s, '[', ']', false);
    // An opening dash, with white space on either side, at the very start only.
    const std::size_t dash = skipWhiteSpace(s, 0);
    if (dash < s.size() && s[dash] == '-') s.erase(0, skipWhiteSpace(s, dash + 1));
    // Done before the lines are split, so a line that held nothing but notes becomes empty and is
    // dropped.
    replaceAll(s, "\u266A", "");
    s = normalizedLineEnds(s);
    std::string out;
    for (std::string_view line : split(s, '\n')) {
        const std::string trimmed = caption_text::trimmedOfSpacesAndTabs(line);
        if (trimmed.empty()) continue;
        if (!out.empty()) out += ' ';
        out += trimmed;
    }
    return out;
}

std::string assEscape(std::string_view text) {
    std::string s = normalizedLineEnds(text);
    // Backslashes go first; later they would double the ones the next replacements add.
    replaceAll(s, "\\", "\\\\");
    replaceAll(s, "{", "\\{");
    replaceAll(s, "}", "\\}");
    replaceAll(s, "\n", "\\N");
    return s;
}

std::string assEventText(std::int64_t readOrder, std::string_view source,
                         const std::optional<std::string>& translation) {
    std::string out = std::to_string(readOrder);
    if (translation && !translation->empty()) {
        out += ",0,Trans,,0,0,0,,";
        out += assEscape(*translation);
        // Added after escaping, so the line break and the style switch stay live ASS codes. Read
        // order 3 with "Salut" over "Hi" gives "3,0,Trans,,0,0,0,,Salut\N{\rSrc}Hi". The event's
        // times are not part of the text.
        out += "\\N{\\rSrc}";
        out += assEscape(source);
    } else {
        out += ",0,Solo,,0,0,0,,";
        out += assEscape(source);
    }
    return out;
}

std::optional<SidecarName> sidecarLanguageTag(std::string_view fileName) {
    const auto dot = fileName.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    if (caption_text::asciiLower(fileName.substr(dot + 1)) != "srt") return std::nullopt;
    const std::string_view stem = fileName.substr(0, dot);
    const std::string lowered = caption_text::asciiLower(stem);
    // The last marker counts, so a media name may contain one itself: "My.ai.film.ai.en.srt"
    // belongs to "My.ai.film". The search runs on the lowered copy, and the position is then used
    // in the original spelling.
    const auto at = lowered.rfind(".ai.");
    if (at == std::string::npos || at == 0) return std::nullopt;
    const auto parts = split(stem.substr(at + 4), '.');
    if (parts.size() != 1 && parts.size() != 2) return std::nullopt;
    const auto& codes = isoLanguageCodes();
    if (codes.empty()) return std::nullopt;
    SidecarName out;
    out.mediaName = std::string(stem.substr(0, at));
    for (std::string_view part : parts) {
        const std::string lower = caption_text::asciiLower(part);
        // The two Chinese tags carry a script and are not in the ISO list, so they are named here;
        // another compound tag such as "pt-BR" refuses the whole name.
        if (lower != "zh-hans" && lower != "zh-hant" && !codes.contains(lower)) return std::nullopt;
        // Kept as spelled in the file name, not lowered.
        out.tags.emplace_back(part);
    }
    return out;
}

}  // namespace CaptionSRT

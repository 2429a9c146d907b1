/*
 * Turns subtitle text into ASS, either a whole file through assFromSrtText or a single cue through
 * plainTextToAssDialogue. Both split the text into lines, pass each line they keep through
 * QXSubtitleInlineTagsToASS, join the results with \N and limit the joined text with
 * cutToUtf16Units. Lengths count UTF-16 units although the strings are UTF-8, so measuring,
 * cutting and validating all go through decodeAt, which gives a malformed byte a unit of its own
 * and so gets past bad input. No state is kept between calls; the caller owns the read order.
 */
#include "output/SubtitleTextConversion.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

namespace qx {

// The Dialogue lines of assFromSrtText follow the field order of the Events Format line and name
// the style Default, so a change to either here has to be made there too.
const char* const kSubRipScriptHeader =
    "[Script Info]\n"
    "ScriptType: v4.00+\n"
    "\n"
    "[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
    "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
    "MarginR, MarginV, Encoding\n"
    "Style: Default,Helvetica,48,&H00FFFFFF,&H000000FF,&H00000000,&H80000000,0,0,0,0,100,100,0,0,1,2,0,2,40,40,40,1\n"
    "\n"
    "[Events]\n"
    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

namespace {

// One code point of UTF-8 text at i: its value and byte length. A byte that
// starts no well-formed sequence is one unit of its own (U+FFFD).
std::pair<char32_t, std::size_t> decodeAt(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return {c, 1};
    std::size_t n;
    char32_t cp, min;
    if ((c & 0xE0) == 0xC0) n = 1, cp = c & 0x1F, min = 0x80;
    else if ((c & 0xF0) == 0xE0) n = 2, cp = c & 0x0F, min = 0x800;
    else if ((c & 0xF8) == 0xF0) n = 3, cp = c & 0x07, min = 0x10000;
    else return {0xFFFD, 1};
    // The lead byte needs n more bytes. When the text ends before them, the lead byte alone is
    // consumed and the bytes after it are decoded afresh.
    if (s.size() - i <= n) return {0xFFFD, 1};
    for (std::size_t k = 1; k <= n; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return {0xFFFD, 1};
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects overlong forms, surrogates and values past the Unicode range. C0 80, for example,
    // decodes to 0, which is below the two-byte minimum of 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
    return {cp, n + 1};
}

// Code points from U+10000 up take a surrogate pair in UTF-16.
std::size_t unitsOf(char32_t cp) { return cp >= 0x10000 ? 2 : 1; }

// Code points that continue the composed character before them: combining
// marks, joiners, variation selectors, emoji modifiers and tags, Hangul vowel
// and final jamo.
bool continuesCluster(char32_t cp) {
    static constexpr std::pair<char32_t, char32_t> kRanges[] = {
        {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05C7}, {0x0610, 0x061A},
        {0x064B, 0x065F}, {0x0670, 0x0670}, {0x06D6, 0x06ED}, {0x0900, 0x0903}, {0x093A, 0x094F},
        {0x0951, 0x0957}, {0x0962, 0x0963}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E},
        {0x1160, 0x11FF}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200C, 0x200D}, {0x20D0, 0x20FF},
        {0x302A, 0x302F}, {0x3099, 0x309A}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0x1F3FB, 0x1F3FF},
        {0xE0020, 0xE007F}, {0xE0100, 0xE01EF}};
    for (const auto& [lo, hi] : kRanges)
        if (cp >= lo && cp <= hi) return true;
    return false;
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Builds the result in one pass and never rescans what it inserted, which matters because the
// replacement for "{" itself contains "{". from must not be empty, or the search would stop
// advancing.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    for (std::size_t at; (at = s.find(from, i)) != std::string::npos; i = at + from.size()) {
        out.append(s, i, at - i);
        out.append(to);
    }
    out.append(s, i, std::string::npos);
    s.swap(out);
}

// from is lower case ASCII.
void replaceAllIgnoringCase(std::string& s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        // Only the text is folded to lower case, so an upper-case letter in from would never
        // match.
        if (s.size() - i >= from.size() &&
            std::equal(from.begin(), from.end(), s.begin() + static_cast<std::ptrdiff_t>(i),
                       [](char a, char b) { return a == lowerAscii(b); })) {
            out.append(to);
            i += from.size();
        } else {
            out.push_back(s[i++]);
        }
    }
    s.swap(out);
}

// Deletes every "<" + 1 to 64 characters other than "<" and ">" + ">".
void removeShortTags(std::string& s) {
    constexpr std::size_t kMaxTagUnits = 64;
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] == '<') {
            std::size_t j = i + 1, units = 0;
            // The scan gives up once the count passes the limit, so an unclosed "<" costs a
            // bounded look ahead. It also stops at another "<": in "<a<b>" the "<a" stays and
            // "<b>" goes.
            while (j < s.size() && s[j] != '<' && s[j] != '>' && units <= kMaxTagUnits) {
                const auto [cp, len] = decodeAt(s, j);
                units += unitsOf(cp);
                j += len;
            }
            // "<>" has no units and stays. When the test fails, just the "<" is copied and the
            // scan resumes at the byte after it.
            if (j < s.size() && s[j] == '>' && units >= 1 && units <= kMaxTagUnits) {
                i = j + 1;
                continue;
            }
        }
        out.push_back(s[i++]);
    }
    s.swap(out);
}

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }
bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view s, bool (*white)(char)) {
    while (!s.empty() && white(s.front())) s.remove_prefix(1);
    while (!s.empty() && white(s.back())) s.remove_suffix(1);
    return s;
}

// A carriage return does not count as blank here, so line ends must already be plain line feeds
// for a separator line to end a cue.
bool blankLine(std::string_view line) { return trimmed(line, isSpaceOrTab).empty(); }

// The leading decimal number of the text (after white space), 0 when none.
double leadingNumber(std::string_view s) {
    while (!s.empty() && isWhite(s.front())) s.remove_prefix(1);
    // from_chars accepts no leading plus sign.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    double value = 0;
    // The fixed format reads no exponent, so "1e3" gives 1. Trailing text is ignored; "inf" and
    // "nan" do parse, hence the finite test below.
    const auto res = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::fixed);
    if (res.ec != std::errc() || !std::isfinite(value)) return 0;
    return value;
}

// The views point into text, which must outlive them. There is at least one line: empty text gives
// one empty line, and a final line feed adds an empty last one.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t i = 0;
    for (std::size_t at; (at = text.find('\n', i)) != std::string_view::npos; i = at + 1)
        lines.push_back(text.substr(i, at - i));
    lines.push_back(text.substr(i));
    return lines;
}

}  // namespace

bool isValidUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto [cp, len] = decodeAt(s, i);
        // A genuine U+FFFD in the text is three bytes long, so the length of 1 is what marks a
        // decoding failure.
        if (cp == 0xFFFD && len == 1 && static_cast<unsigned char>(s[i]) >= 0x80) return false;
        i += len;
    }
    return true;
}

std::size_t utf16Length(std::string_view s) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < s.size();) {
        const auto [cp, len] = decodeAt(s, i);
        units += unitsOf(cp);
        i += len;
    }
    return units;
}

bool cutToUtf16Units(std::string& s, std::size_t maxUnits) {
    if (s.size() <= maxUnits) return false;  // a byte is at most one unit
    struct Point {
        std::size_t byte;
        char32_t cp;
    };
    std::vector<Point> points;
    std::size_t units = 0, i = 0, holder = std::string::npos;
    while (i < s.size()) {
        const auto [cp, len] = decodeAt(s, i);
        points.push_back({i, cp});
        units += unitsOf(cp);
        i += len;
        // The first code point to end past the limit is the one containing index maxUnits. With a
        // limit of 3, "ab" plus an emoji counts 1, 2, 4, so the emoji is the holder and "ab"
        // remains.
        if (units > maxUnits) {
            holder = points.size() - 1;
            break;
        }
    }
    if (holder == std::string::npos) return false;
    // Steps back to the start of the composed character, also across a zero-width joiner. This can
    // reach 0 and leave s empty: "e" plus U+0301 with a limit of 1 is cut to nothing.
    std::size_t k = holder;
    while (k > 0 && (continuesCluster(points[k].cp) || points[k - 1].cp == 0x200D)) --k;
    s.resize(points[k].byte);
    return true;
}

}  // namespace qx

std::string QXSubtitleInlineTagsToASS(std::string_view text) {
    std::string s(text);
    // Braces are escaped first because the tag conversion below inserts override blocks in braces,
    // which must stay unescaped. "<I>Hi</I> {x}" becomes "{\i1}Hi{\i0} \{x\}".
    if (s.find_first_of("{}") != std::string::npos) {
        qx::replaceAll(s, "{", "\\{");
        qx::replaceAll(s, "}", "\\}");
    }
    if (s.find('<') == std::string::npos) return s;
    static constexpr std::pair<std::string_view, std::string_view> kTags[] = {
        {"<i>", "{\\i1}"}, {"</i>", "{\\i0}"}, {"<b>", "{\\b1}"}, {"</b>", "{\\b0}"}, {"<u>", "{\\u1}"}, {"</u>", "{\\u0}"}};
    for (const auto& [from, to] : kTags) qx::replaceAllIgnoringCase(s, from, to);
    // Runs after the conversion, since it would delete the i, b and u tags as well. What it drops
    // is the remaining markup, such as font or class tags.
    qx::removeShortTags(s);
    return s;
}

namespace qx {

std::string assTimeFromSeconds(double seconds) {
    double hundredths = std::round(seconds * 100.0);
    // The negated comparison is also true for NaN. Both clamps come before the cast, as converting
    // an out-of-range double to an integer is undefined.
    if (!(hundredths > 0)) hundredths = 0;  // negative and NaN
    hundredths = std::min(hundredths, 2147483647.0);
    const auto c = static_cast<std::int32_t>(hundredths);
    // For 3661.239 s, c is 366124: 1 hour, 61 - 60 = 1 minute, 3661 - 3660 = 1 second and 24
    // hundredths, giving "1:01:01.24".
    const std::int32_t hours = c / 360000;
    const std::int32_t minutes = c / 6000 - hours * 60;
    const std::int32_t secs = c / 100 - (c / 6000) * 60;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%d:%02d:%02d.%02d", hours, minutes, secs, c % 100);
    return buf;
}

double srtTimestampSeconds(std::string_view timestamp) {
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    for (std::size_t at; (at = timestamp.find(':', i)) != std::string_view::npos; i = at + 1)
        parts.push_back(timestamp.substr(i, at - i));
    parts.push_back(timestamp.substr(i));
    if (parts.size() != 2 && parts.size() != 3) return 0;
    // Copied because the decimal comma has to become a point for leadingNumber. "00:01:02,500"
    // gives 0 + 60 + 2.5 = 62.5.
    std::string last(parts.back());
    std::replace(last.begin(), last.end(), ',', '.');
    const double s = leadingNumber(last);
    if (parts.size() == 3) return leadingNumber(parts[0]) * 3600 + leadingNumber(parts[1]) * 60 + s;
    return leadingNumber(parts[0]) * 60 + s;
}

std::string assFromSrtText(std::string_view text) {
    const std::vector<std::string_view> lines = splitLines(text);
    std::string out = kSubRipScriptHeader;
    std::size_t i = 0;
    const std::size_t n = lines.size();
    for (;;) {
        while (i < n && blankLine(lines[i])) ++i;
        if (i >= n) break;
        std::size_t timing;
        // The timing line may open the block or follow one identifier line, such as a SubRip
        // counter.
        if (lines[i].find("-->") != std::string_view::npos) {
            timing = i;
        } else if (i + 1 < n && lines[i + 1].find("-->") != std::string_view::npos) {
            timing = i + 1;
        } else {
            // Neither line is a timing line, so both are skipped, and one directly after them is
            // still found on the next round. i may pass n here, which the >= test above allows
            // for.
            i += 2;
            continue;
        }
        const std::string_view line = lines[timing];
        const std::size_t arrow = line.find("-->");
        const std::string_view startText = trimmed(line.substr(0, arrow), isWhite);
        std::string_view endText = trimmed(line.substr(arrow + 3), isWhite);
        // Keeps the first word after the arrow, which drops WebVTT cue settings such as
        // "align:start".
        const auto firstWhite = std::find_if(endText.begin(), endText.end(), isWhite);
        endText = endText.substr(0, static_cast<std::size_t>(firstWhite - endText.begin()));
        const double start = srtTimestampSeconds(startText), end = srtTimestampSeconds(endText);

        std::string cue;
        std::size_t cueUnits = 0;
        i = timing + 1;
        for (; i < n && !blankLine(lines[i]); ++i) {
            // A full cue still reads on to its blank line; otherwise the leftover lines would be
            // parsed as a new block.
            if (cueUnits >= kSubtitleTextPieceMaxUnits) continue;
            std::string piece(lines[i]);
            cutToUtf16Units(piece, kSubtitleTextPieceMaxUnits);
            piece = QXSubtitleInlineTagsToASS(piece);
            if (!cue.empty()) {
                cue += "\\N";
                cueUnits += 2;
            }
            cue += piece;
            cueUnits += utf16Length(piece);
        }
        // No Dialogue line is written for a cue without text or whose lines held nothing but
        // removed tags. i is already past the cue, so the loop still advances.
        if (cue.empty()) continue;
        // The count is checked before a line is added, so the last one can carry the cue over the
        // limit.
        cutToUtf16Units(cue, kSubtitleTextPieceMaxUnits);
        out += "Dialogue: 0,";
        out += assTimeFromSeconds(start);
        out += ',';
        out += assTimeFromSeconds(end);
        out += ",Default,,0,0,0,,";
        out += cue;
        out += '\n';
    }
    return out;
}

std::optional<std::string> plainTextToAssDialogue(std::string_view cueText, std::int64_t& readOrder) {
    std::string text;
    for (std::string_view line : splitLines(cueText)) {
        line = trimmed(line, isWhite);
        if (line.empty()) continue;
        if (!text.empty()) text += "\\N";
        text += QXSubtitleInlineTagsToASS(line);
    }
    // Returns before readOrder is touched, so a cue that yields no text uses up no number.
    if (text.empty()) return std::nullopt;
    cutToUtf16Units(text, kSubtitleTextPieceMaxUnits);
    // With readOrder 7, "Hi", a blank line and " there " give "7,0,Default,,0,0,0,,Hi\Nthere" and
    // leave readOrder at 8. The event has no times, as libass takes them separately with a chunk.
    std::string event = std::to_string(readOrder++);
    event += ",0,Default,,0,0,0,,";
    event += text;
    return event;
}

}  // namespace qx

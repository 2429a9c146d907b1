/*
 * Fills printf-like directives in a text from a list of typed arguments, checking each directive
 * against its argument's kind. formatLocalizedArgs copies literal text and finds each '%', parse
 * reads what follows into a Directive, and render writes the value through pad, which applies
 * sign, width and alignment. A directive that cannot be honoured is left in the output as written
 * and reported to the debug log, so a bad text still yields a string.
 */
#include "platform/LocalizedFormat.hpp"

#include "platform/Log.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

namespace platform {

namespace {

// Limits on what a directive may ask for; beyond them it is left as is.
constexpr int kMaxPosition = 64;
constexpr int kMaxWidth = 256;
// appendDouble's buffer depends on this: 309 digits, a point and 64 decimals are 374 characters,
// within its 512.
constexpr int kMaxPrecision = 64;

// Position 0 and precision -1 mean "not given". Precision 0 is a real request, so tests for a
// given precision use >= 0.
struct Directive {
    bool leftAlign = false;
    bool zeroPad = false;
    bool plus = false;
    bool space = false;
    int position = 0;  // 1-based when explicit
    int width = 0;
    int precision = -1;
    char conversion = 0;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads digits at text[i...] into value; false when there are none or they
// exceed limit.
bool readNumber(std::string_view text, std::size_t& i, int limit, int& value) {
    if (i >= text.size() || !isDigit(text[i])) return false;
    long v = 0;
    while (i < text.size() && isDigit(text[i])) {
        v = v * 10 + (text[i] - '0');
        // Tested after each digit, so v cannot overflow however long the run is. On failure value
        // is untouched, but i may already have moved.
        if (v > limit) return false;
        ++i;
    }
    value = static_cast<int>(v);
    return true;
}

enum class ParseResult { Directive, Malformed };

// Parses one directive starting after '%' at text[i]; on return i is past the
// last character consumed.
ParseResult parse(std::string_view text, std::size_t& i, Directive& d) {
    // Position: digits followed by '$'.
    {
        // Leading digits are a position only if '$' follows, so they are read on a copy of i.
        // "%2$d" sets position 2; for "%12d" i stays put and the 12 is read again as the width.
        std::size_t j = i;
        int n = 0;
        if (readNumber(text, j, kMaxPosition, n) && j < text.size() && text[j] == '$') {
            if (n == 0) return ParseResult::Malformed;
            d.position = n;
            i = j + 1;
        }
    }
    // Flags come before the width, so in "%08d" the 0 is a flag and the 8 the width.
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c == '-') d.leftAlign = true;
        else if (c == '0') d.zeroPad = true;
        else if (c == '+') d.plus = true;
        else if (c == ' ') d.space = true;
        else break;
    }
    if (i < text.size() && isDigit(text[i]) && !readNumber(text, i, kMaxWidth, d.width)) return ParseResult::Malformed;
    if (i < text.size() && text[i] == '.') {
        ++i;
        // A '.' without digits means precision 0, as in C.
        d.precision = 0;
        if (i < text.size() && isDigit(text[i]) && !readNumber(text, i, kMaxPrecision, d.precision))
            return ParseResult::Malformed;
    }
    // Length modifiers: accepted, the value is printed whole anyway.
    while (i < text.size() && (text[i] == 'h' || text[i] == 'l' || text[i] == 'q' || text[i] == 'z' ||
                               text[i] == 'j' || text[i] == 't'))
        ++i;
    if (i >= text.size()) return ParseResult::Malformed;
    char c = text[i];
    // Any letter is accepted, and render decides whether it is supported. "%x" is therefore
    // reported and copied whole, not treated as a stray '%'.
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && c != '@') return ParseResult::Malformed;
    d.conversion = c;
    ++i;
    return ParseResult::Directive;
}

// Widths count code points, not bytes: "é" takes two bytes but counts as one, so "%3@" puts two
// spaces before it.
std::size_t displayLength(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;  // count UTF-8 lead bytes, not continuation bytes
    return n;
}

// The sign is kept apart from the body so that zeros can go between them: -42 with "%06d" has
// length 3 and fill 3, giving "-00042". Left alignment overrides zero padding, and a body wider
// than the width is never cut.
void pad(std::string& out, const Directive& d, std::string_view sign, std::string_view body, bool numeric) {
    std::size_t len = sign.size() + displayLength(body);
    std::size_t fill = d.width > 0 && static_cast<std::size_t>(d.width) > len ? d.width - len : 0;
    if (d.leftAlign) {
        out.append(sign).append(body).append(fill, ' ');
    } else if (d.zeroPad && numeric) {
        out.append(sign).append(fill, '0').append(body);
    } else {
        out.append(fill, ' ').append(sign).append(body);
    }
}

std::string_view signOf(bool negative, const Directive& d) {
    if (negative) return "-";
    if (d.plus) return "+";
    if (d.space) return " ";
    return "";
}

void appendUnsigned(std::string& out, const Directive& d, bool negative, std::uint64_t magnitude) {
    char buf[32];
    // A 64-bit value has at most 20 digits, so the conversion cannot run out of room and its error
    // code is ignored.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, magnitude);
    (void)ec;
    pad(out, d, signOf(negative, d), std::string_view(buf, static_cast<std::size_t>(end - buf)), true);
}

bool appendDouble(std::string& out, const Directive& d, double v) {
    char buf[512];  // DBL_MAX in fixed notation is 309 digits, plus kMaxPrecision decimals
    // signbit also sees the sign of negative zero, which a test for v < 0 would miss: -0.0 prints
    // as "-0.000000".
    bool negative = std::signbit(v);
    double magnitude = std::fabs(v);
    int precision = d.precision < 0 ? 6 : d.precision;
    // Infinity and NaN are written as words without a precision, and are passed to pad as
    // non-numeric so that zeros never fill in front of them.
    auto [end, ec] = std::isfinite(magnitude)
                         ? std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::fixed, precision)
                         : std::to_chars(buf, buf + sizeof buf, magnitude);
    if (ec != std::errc()) return false;
    pad(out, d, signOf(negative, d), std::string_view(buf, static_cast<std::size_t>(end - buf)),
        std::isfinite(magnitude));
    return true;
}

// Appends the directive's value; false when the argument does not fit it.
bool render(std::string& out, const Directive& d, const FormatArg& arg, const char** why) {
    // Each failing branch returns before out is touched, which lets the caller append the
    // directive's own text in place of the value. The comma expressions set *why and return false
    // in one statement.
    switch (d.conversion) {
    case '@':
        if (arg.kind() != FormatArg::Kind::Text) return (*why = "%@ needs text"), false;
        if (d.precision >= 0 || d.plus || d.space) return (*why = "flag not supported with %@"), false;
        pad(out, d, "", arg.text(), false);
        return true;
    case 'd':
    case 'i':
        if (d.precision >= 0) return (*why = "precision not supported with integers"), false;
        if (arg.kind() == FormatArg::Kind::Signed) {
            std::int64_t v = arg.signedValue();
            // Negated as unsigned because the smallest int64 has no positive counterpart; this way
            // it gives 9223372036854775808.
            std::uint64_t magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
            appendUnsigned(out, d, v < 0, magnitude);
            return true;
        }
        // Signedness may differ as long as the value fits: %d takes an unsigned up to the int64
        // maximum, and %u below takes a signed one that is not negative.
        if (arg.kind() == FormatArg::Kind::Unsigned &&
            arg.unsignedValue() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            appendUnsigned(out, d, false, arg.unsignedValue());
            return true;
        }
        return (*why = "%d needs a signed integer"), false;
    case 'u':
        if (d.precision >= 0) return (*why = "precision not supported with integers"), false;
        if (arg.kind() == FormatArg::Kind::Unsigned) {
            appendUnsigned(out, d, false, arg.unsignedValue());
            return true;
        }
        if (arg.kind() == FormatArg::Kind::Signed && arg.signedValue() >= 0) {
            appendUnsigned(out, d, false, static_cast<std::uint64_t>(arg.signedValue()));
            return true;
        }
        return (*why = "%u needs an unsigned integer"), false;
    case 'f':
    case 'F':
        if (arg.kind() != FormatArg::Kind::Double) return (*why = "%f needs a floating-point number"), false;
        if (!appendDouble(out, d, arg.doubleValue())) return (*why = "number too long"), false;
        return true;
    default:
        *why = "directive not supported";
        return false;
    }
}

}  // namespace

std::string formatLocalizedArgs(std::string_view text, std::span<const FormatArg> args) {
    std::string out;
    out.reserve(text.size() + 16 * args.size());
    // Serves only the closing check for unused arguments. An argument may be used more than once,
    // as in "%1$@ %1$@".
    std::vector<bool> used(args.size(), false);
    std::size_t next = 0;  // the argument a directive without a position takes
    auto report = [&](const char* why, std::string_view directive) {
        // The views need not end in NUL, so their lengths are passed along.
        log::debug("[Format] %s: \"%.*s\" in \"%.*s\"", why, static_cast<int>(directive.size()), directive.data(),
                   static_cast<int>(text.size()), text.data());
    };

    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t percent = text.find('%', i);
        if (percent == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, percent - i));
        // Handled ahead of parse, which would reject a second '%' as malformed.
        if (percent + 1 < text.size() && text[percent + 1] == '%') {
            out.push_back('%');
            i = percent + 2;
            continue;
        }
        std::size_t j = percent + 1;
        Directive d;
        if (parse(text, j, d) == ParseResult::Malformed) {
            // Only the '%' is taken as literal; scanning resumes right after it.
            report("unfinished directive", text.substr(percent, std::min(j + 1, text.size()) - percent));
            out.push_back('%');
            i = percent + 1;
            continue;
        }
        std::string_view directive = text.substr(percent, j - percent);
        i = j;
        // An explicit position does not advance next: in "%2$@ %@" the second directive takes
        // argument 1.
        std::size_t index = d.position > 0 ? static_cast<std::size_t>(d.position - 1) : next++;
        if (index >= args.size()) {
            report("missing argument", directive);
            out.append(directive);
            continue;
        }
        // Marked before rendering, so an argument of the wrong kind is reported once and not again
        // as unused.
        used[index] = true;
        const char* why = "";
        if (!render(out, d, args[index], &why)) {
            report(why, directive);
            out.append(directive);
        }
    }
    for (std::size_t k = 0; k < used.size(); ++k) {
        if (!used[k])
            log::debug("[Format] argument %zu unused in \"%.*s\"", k + 1, static_cast<int>(text.size()), text.data());
    }
    return out;
}

}  // namespace platform

// formatLocalized: fills a text from a string table with arguments, checking
// every directive against the argument it takes. Table texts are data, not
// code: they never reach printf, and a wrong or missing argument cannot read
// memory it should not.
//
// Directives (flags "-", "+", " ", "0" and a width are allowed on all; a
// length modifier h, hh, l, ll, q, z, j or t is accepted and ignored, the
// value is printed whole):
//   %@            text (std::string, std::string_view, const char*)
//   %d %i         a signed integer, or an unsigned one up to INT64_MAX
//   %u            an unsigned integer, or a signed one that is not negative
//   %f %.Nf       a double or float, N decimals (6 without)
//   %%            a percent sign
//   %N$...        the N-th argument (from 1) instead of the next one
// Numbers are written with "." and no grouping, whatever the C locale says.
//
// Misuse gives a safe result and a debug log line, never a crash:
//   - a directive whose argument has the wrong type, or that has no argument,
//     or that is not supported (%s, %x, %.2d, ...), is left in the text as
//     it stands (an unsupported one still counts as taking an argument, as
//     in printf, so the directives after it keep their arguments);
//   - a lone "%" or an unfinished directive is left as it stands;
//   - arguments no directive takes are ignored.
//
// Pure function: call from any thread.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// One argument of formatLocalized; holds a view of text arguments, so it
// lives only for the call.
class FormatArg {
public:
    enum class Kind { Text, Signed, Unsigned, Double };

    FormatArg(const std::string& s) : kind_(Kind::Text), text_(s) {}
    FormatArg(std::string_view s) : kind_(Kind::Text), text_(s) {}
    FormatArg(const char* s) : kind_(Kind::Text), text_(s ? std::string_view(s) : std::string_view("(null)")) {}
    template <std::signed_integral T>
        requires(!std::same_as<T, char>)
    FormatArg(T v) : kind_(Kind::Signed), signed_(v) {}
    template <std::unsigned_integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    FormatArg(T v) : kind_(Kind::Unsigned), unsigned_(v) {}
    FormatArg(double v) : kind_(Kind::Double), double_(v) {}
    FormatArg(float v) : kind_(Kind::Double), double_(v) {}
    // A Bool or a char has no directive of its own: say what is meant.
    FormatArg(bool) = delete;
    FormatArg(char) = delete;

    Kind kind() const { return kind_; }
    std::string_view text() const { return text_; }
    std::int64_t signedValue() const { return signed_; }
    std::uint64_t unsignedValue() const { return unsigned_; }
    double doubleValue() const { return double_; }

private:
    Kind kind_;
    std::string_view text_;
    std::int64_t signed_ = 0;
    std::uint64_t unsigned_ = 0;
    double double_ = 0;
};

std::string formatLocalizedArgs(std::string_view tableText, std::span<const FormatArg> args);

template <class... Args>
std::string formatLocalized(std::string_view tableText, const Args&... args) {
    const std::array<FormatArg, sizeof...(Args)> packed{FormatArg(args)...};
    return formatLocalizedArgs(tableText, packed);
}

}  // namespace platform

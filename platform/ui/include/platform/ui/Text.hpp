// Fonts, attributed text and text measurement for labels, titles and text
// layers. The system font is the desktop's interface font; monospaced digits
// give every digit the same advance, so a changing number never shifts.
//
// Measurement is answered by the installed TextMeasurer (the Qt host installs
// one from its font metrics); without one a rough estimate is used so the model
// stays usable headless. Main thread only.
#pragma once

#include "platform/ui/Color.hpp"
#include "platform/ui/Geometry.hpp"

#include <memory>
#include <string>
#include <vector>

namespace platform::ui {

enum class FontWeight { regular, medium, semibold, bold };

struct Font {
    double pointSize = 13;
    FontWeight weight = FontWeight::regular;
    bool monospacedDigits = false;
    std::string family;  // empty: the system font

    static Font system(double size, FontWeight weight = FontWeight::regular) { return {size, weight, false, {}}; }
    static Font monospacedDigitSystem(double size, FontWeight weight = FontWeight::regular) { return {size, weight, true, {}}; }
    friend bool operator==(const Font&, const Font&) = default;
};

enum class TextAlignment { left, center, right };

// One run of uniformly styled text.
struct TextRun {
    std::string text;  // UTF-8
    Font font;
    OptionalColor color;  // absent: the owner's text colour
    double kern = 0;             // extra advance after each character, in points
    double baselineOffset = 0;   // points, upwards
    friend bool operator==(const TextRun&, const TextRun&) = default;
};

class AttributedString {
public:
    AttributedString() = default;
    AttributedString(std::string text, Font font, OptionalColor color = {}) { append(std::move(text), font, color); }

    AttributedString& append(std::string text, Font font, OptionalColor color = {}, double kern = 0, double baselineOffset = 0);
    AttributedString& append(const AttributedString& other);

    const std::vector<TextRun>& runs() const { return runs_; }
    std::string plainText() const;
    // Length in characters (Unicode code points), the unit of ranges.
    std::size_t length() const;
    // The plain text of characters [start, start + count), clipped to the text.
    std::string substring(std::size_t start, std::size_t count) const;
    // The part before character `end` (for measuring a prefix).
    AttributedString prefix(std::size_t end) const;
    bool isEmpty() const { return runs_.empty(); }
    friend bool operator==(const AttributedString&, const AttributedString&) = default;

private:
    std::vector<TextRun> runs_;
};

// UTF-8 helpers shared by measurement and layout.
std::vector<std::u32string::value_type> utf8Characters(const std::string& text);
std::size_t utf8Length(const std::string& text);

class TextMeasurer {
public:
    virtual ~TextMeasurer() = default;
    // Width and line height of the text on one line.
    virtual Size measure(const AttributedString& text) const = 0;
    virtual double ascender(const Font& font) const = 0;
    virtual double descender(const Font& font) const = 0;  // negative below the baseline
};

// The installed measurer (a rough estimate when none is installed).
const TextMeasurer& textMeasurer();
// Installs a measurer for the process (null restores the estimate).
void installTextMeasurer(std::shared_ptr<const TextMeasurer> measurer);

}  // namespace platform::ui

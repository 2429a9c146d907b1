/*
 * Handles styled text as a list of runs and measures it. Positions and lengths are counted in code
 * points while the runs store UTF-8 bytes, so cutting text goes through byteOffset to avoid
 * splitting a character. Measuring goes through one shared measurer, which is a rough estimate
 * until installTextMeasurer replaces it.
 */
#include "platform/ui/Text.hpp"

namespace platform::ui {

// The lead byte gives the sequence length and its top bits, and the following bytes add six bits
// each: E2 82 AC becomes 0x2, then 0x82, then 0x20AC. A stray continuation byte, or a sequence cut
// off by the end of the string, yields U+FFFD and advances one byte. Continuation bytes are masked
// without checking their form.
std::vector<char32_t> utf8Characters(const std::string& s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        int n = 1;
        char32_t cp = c;
        if (c >= 0xF0) { n = 4; cp = c & 0x07; }
        else if (c >= 0xE0) { n = 3; cp = c & 0x0F; }
        else if (c >= 0xC0) { n = 2; cp = c & 0x1F; }
        if (i + static_cast<std::size_t>(n) > s.size()) n = 1;
        for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
        out.push_back(n == 1 && c >= 0x80 ? U'\uFFFD' : cp);
        i += static_cast<std::size_t>(n);
    }
    return out;
}

// Continuation bytes have the form 10xxxxxx, so counting the others counts the characters of
// well-formed text without decoding it.
std::size_t utf8Length(const std::string& s) {
    std::size_t n = 0;
    for (const char ch : s)
        if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
    return n;
}

namespace {
// Byte offset of character `index` in s (s.size() past the end).
std::size_t byteOffset(const std::string& s, std::size_t index) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (chars == index) return i;
            ++chars;
        }
    }
    return s.size();
}
}  // namespace

AttributedString& AttributedString::append(std::string text, Font font, OptionalColor color, double kern, double baselineOffset) {
    // Empty text adds no run, so its font has no effect on the measured height.
    if (text.empty()) return *this;
    runs_.push_back({std::move(text), std::move(font), color, kern, baselineOffset});
    return *this;
}

AttributedString& AttributedString::append(const AttributedString& other) {
    runs_.insert(runs_.end(), other.runs_.begin(), other.runs_.end());
    return *this;
}

std::string AttributedString::plainText() const {
    std::string out;
    for (const TextRun& r : runs_) out += r.text;
    return out;
}

std::size_t AttributedString::length() const {
    std::size_t n = 0;
    for (const TextRun& r : runs_) n += utf8Length(r.text);
    return n;
}

std::string AttributedString::substring(std::size_t start, std::size_t count) const {
    const std::string all = plainText();
    const std::size_t b = byteOffset(all, start);
    // A count longer than the whole text means up to the end. Testing that first keeps start +
    // count from wrapping when the caller passes a huge count.
    const std::size_t e = count > utf8Length(all) ? all.size() : byteOffset(all, start + count);
    return b >= all.size() ? std::string{} : all.substr(b, e - b);
}

AttributedString AttributedString::prefix(std::size_t end) const {
    AttributedString out;
    // Characters still to be taken. With runs "abc" and "def" and end 4, the first run is copied
    // whole, one character is left, and the second run is cut to "d" with its own style.
    std::size_t left = end;
    for (const TextRun& r : runs_) {
        if (left == 0) break;
        const std::size_t n = utf8Length(r.text);
        TextRun part = r;
        if (n > left) part.text = r.text.substr(0, byteOffset(r.text, left));
        out.runs_.push_back(part);
        left -= std::min(n, left);
    }
    return out;
}

namespace {
// Allows 0.6 of the point size per character plus the kerning, and takes the height from the
// largest font. Ten characters at 20 points without kerning measure 120 by 24; line breaks are not
// considered.
class EstimatingMeasurer final : public TextMeasurer {
public:
    Size measure(const AttributedString& text) const override {
        double w = 0, h = 0;
        for (const TextRun& r : text.runs()) {
            const double n = static_cast<double>(utf8Length(r.text));
            w += n * (r.font.pointSize * 0.6 + r.kern);
            h = std::max(h, r.font.pointSize * 1.2);
        }
        return {w, h};
    }
    double ascender(const Font& f) const override { return f.pointSize * 0.95; }
    double descender(const Font& f) const override { return -f.pointSize * 0.25; }
};

std::shared_ptr<const TextMeasurer>& installed() {
    static std::shared_ptr<const TextMeasurer> m = std::make_shared<EstimatingMeasurer>();
    return m;
}
}  // namespace

const TextMeasurer& textMeasurer() { return *installed(); }

// Passing null brings the estimate back. The previous measurer loses this owner, so a reference
// obtained from textMeasurer() should not be kept across this call.
void installTextMeasurer(std::shared_ptr<const TextMeasurer> measurer) {
    installed() = measurer ? std::move(measurer) : std::make_shared<EstimatingMeasurer>();
}

}  // namespace platform::ui

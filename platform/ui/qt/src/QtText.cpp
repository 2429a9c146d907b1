/*
 * Turns the interface's fonts, colors and attributed text into Qt's, and measures and draws that
 * text. Runs are set left to right on one baseline, each starting where the last one ended.
 * runWidth and drawText must advance by the same rules, or centred and right-aligned text, placed
 * by its measured width, would be off.
 */
#include "platform/ui/qt/QtText.hpp"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>

#include <map>
#include <tuple>

namespace platform::ui::qt {

namespace {
// Model sizes are points of the interface (one logical pixel); Qt's point
// sizes assume 72 per inch against a 96 per inch logical screen.
constexpr double kPointsPerPixel = 72.0 / 96.0;

bool isDigit(char32_t c) { return c >= U'0' && c <= U'9'; }

// The key holds what toQFont sets: family, size and weight. A further font attribute would have to
// join it, or fonts that differ would share a width.
double widestDigit(const QFont& font) {
    using Key = std::tuple<QString, double, int>;
    static std::map<Key, double> cache;
    const Key key{font.family(), font.pointSizeF(), font.weight()};
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    const QFontMetricsF metrics(font);
    double widest = 0;
    for (char c = '0'; c <= '9'; ++c) widest = std::max(widest, metrics.horizontalAdvance(QChar(c)));
    cache.emplace(key, widest);
    return widest;
}

// Other runs go to Qt whole, which keeps its shaping and pair kerning.
bool needsPerCharacter(const TextRun& run) { return run.font.monospacedDigits || run.kern != 0; }
}  // namespace

QFont toQFont(const Font& font) {
    QFont f = font.family.empty() ? QGuiApplication::font() : QFont(QString::fromStdString(font.family));
    // A size of 16 becomes 12 points, which is 16 pixels at 96 per inch. Sizes below 1 are raised
    // to 1, as Qt rejects a point size of zero or less.
    f.setPointSizeF(std::max(1.0, font.pointSize) * kPointsPerPixel);
    switch (font.weight) {
    case FontWeight::regular: f.setWeight(QFont::Normal); break;
    case FontWeight::medium: f.setWeight(QFont::Medium); break;
    case FontWeight::semibold: f.setWeight(QFont::DemiBold); break;
    case FontWeight::bold: f.setWeight(QFont::Bold); break;
    }
    return f;
}

QColor toQColor(const Color& c) {
    const Color k = c.clamped();
    return QColor::fromRgbF(static_cast<float>(k.red), static_cast<float>(k.green), static_cast<float>(k.blue), static_cast<float>(k.alpha));
}

double runWidth(const TextRun& run) {
    const QFont font = toQFont(run.font);
    const QFontMetricsF metrics(font);
    if (!needsPerCharacter(run)) return metrics.horizontalAdvance(QString::fromStdString(run.text));
    double w = 0;
    for (char32_t c : utf8Characters(run.text)) {
        w += (run.font.monospacedDigits && isDigit(c)) ? widestDigit(font) : metrics.horizontalAdvance(QString::fromUcs4(&c, 1));
        // Added after every character, the last included: two characters with kern 2 gain 4.
        w += run.kern;
    }
    return w;
}

void drawText(QPainter& painter, const AttributedString& text, QPointF origin, const QColor& color) {
    double x = origin.x();
    for (const TextRun& run : text.runs()) {
        const QFont font = toQFont(run.font);
        painter.setFont(font);
        QColor c = run.color ? toQColor(*run.color) : color;
        painter.setPen(c);
        // y grows downwards, so a positive offset raises the run.
        const double y = origin.y() - run.baselineOffset;
        // An invisible run still takes up its width, so what follows stays in place.
        if (c.alpha() == 0) {
            x += runWidth(run);
            continue;
        }
        if (!needsPerCharacter(run)) {
            const QString s = QString::fromStdString(run.text);
            painter.drawText(QPointF(x, y), s);
            x += QFontMetricsF(font).horizontalAdvance(s);
            continue;
        }
        const QFontMetricsF metrics(font);
        const double cell = widestDigit(font);
        for (char32_t ch : utf8Characters(run.text)) {
            const QString s = QString::fromUcs4(&ch, 1);
            const double advance = metrics.horizontalAdvance(s);
            if (run.font.monospacedDigits && isDigit(ch)) {
                // Centres the digit in a cell as wide as the widest one: a 6-wide digit in a
                // 10-wide cell starts 2 in. Changing numbers thus keep their width.
                painter.drawText(QPointF(x + (cell - advance) / 2, y), s);
                x += cell;
            } else {
                painter.drawText(QPointF(x, y), s);
                x += advance;
            }
            x += run.kern;
        }
    }
}

// Widths add up and the tallest run gives the height; baseline offsets don't count. Empty text is
// 0 by 0.
Size QtTextMeasurer::measure(const AttributedString& text) const {
    double w = 0, h = 0;
    for (const TextRun& run : text.runs()) {
        w += runWidth(run);
        h = std::max(h, QFontMetricsF(toQFont(run.font)).height());
    }
    return {w, h};
}

double QtTextMeasurer::ascender(const Font& font) const { return QFontMetricsF(toQFont(font)).ascent(); }
// Qt reports descent as a positive number; here it is negative, and paintText relies on that sign.
double QtTextMeasurer::descender(const Font& font) const { return -QFontMetricsF(toQFont(font)).descent(); }

void installQtTextMeasurer() {
    // Later calls do nothing, so they don't replace a measurer installed in the meantime.
    static bool installed = false;
    if (installed) return;
    installed = true;
    installTextMeasurer(std::make_shared<QtTextMeasurer>());
}

}  // namespace platform::ui::qt

// Text with Qt's fonts: the system font at the model's sizes and weights,
// monospaced digits (every digit takes the advance of the widest one),
// kerning and baseline offsets, measured and drawn the same way.
// Main thread only.
#pragma once

#include "platform/ui/Text.hpp"

#include <QColor>
#include <QFont>
#include <QPointF>

class QPainter;

namespace platform::ui::qt {

QFont toQFont(const Font& font);
QColor toQColor(const Color& color);

// Width of one run on a line, in points.
double runWidth(const TextRun& run);
// Draws the text with the left end of its baseline at `origin` in a y-down
// painter space; runs without a colour use `color`.
void drawText(QPainter& painter, const AttributedString& text, QPointF origin, const QColor& color);

// Measurement from Qt's font metrics.
class QtTextMeasurer final : public TextMeasurer {
public:
    Size measure(const AttributedString& text) const override;
    double ascender(const Font& font) const override;
    double descender(const Font& font) const override;
};

// Installs QtTextMeasurer for the process (once; later calls do nothing).
void installQtTextMeasurer();

}  // namespace platform::ui::qt

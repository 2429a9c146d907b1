// A short text (a percentage, a rate, a frame rate) shown one character per
// slot; when the text changes only the characters that changed roll, like an
// odometer: up when the value rose, down when it fell, the rightmost change
// first. Each slot alternates between two text layers so the outgoing and the
// incoming character can move at once.
//
// Callers own the label's frame (textWidth sizes it) and call relayout after
// changing it. The label keeps no timer: the rolls are layer animations under
// "roll" and "rollFade" that end by themselves. Main thread only.
#pragma once

#include "platform/ui/Layer.hpp"
#include "platform/ui/Text.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QXRollingDigitLabel : public platform::ui::Layer {
public:
    struct Slot {
        std::shared_ptr<platform::ui::Layer> a;
        std::shared_ptr<platform::ui::Layer> b;
        bool activeIsA = true;
        std::optional<char32_t> character;  // what the slot shows; none beyond the text

        platform::ui::Layer& active() const { return activeIsA ? *a : *b; }
        platform::ui::Layer& inactive() const { return activeIsA ? *b : *a; }
    };

    // 4 slots, 9.5 points, semibold: the volume readout.
    static std::shared_ptr<QXRollingDigitLabel> make();
    static std::shared_ptr<QXRollingDigitLabel> make(std::size_t slotCount, double fontSize, platform::ui::FontWeight weight);

    // Shows t in colour c; rising picks the roll direction; animated rolls the
    // changed characters, otherwise they change at once.
    void setText(const std::string& t, const platform::ui::Color& c, bool rising, bool animated);
    // Width of a text in the label's font (the sum of its characters' widths).
    double textWidth(const std::string& t);
    // Re-centres the current text after the bounds changed, without animation.
    void relayout();
    // Recolours the shown characters; the text stays.
    void setTextColor(const platform::ui::Color& c);

    const std::string& text() const { return text_; }
    const std::vector<Slot>& digitSlots() const { return slots_; }
    const platform::ui::Font& font() const { return font_; }
    double fontSize() const { return fontSize_; }

    // Seconds between the starts of neighbouring changed characters.
    static constexpr double kStagger = 0.025;
    static constexpr double kRollDuration = 0.16;

private:
    QXRollingDigitLabel(std::size_t slotCount, double fontSize, platform::ui::FontWeight weight);
    double characterWidth(char32_t c);

    std::vector<Slot> slots_;
    std::string text_;
    std::map<char32_t, double> widthCache_;
    platform::ui::Font font_;
    double fontSize_;
};

// UTF-8 of one character.
std::string utf8String(char32_t c);

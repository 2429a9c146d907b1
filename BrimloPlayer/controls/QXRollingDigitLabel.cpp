/*
 * Draws a short text one character per slot and rolls the characters that differ from the previous
 * text. setText compares both texts from the right end, gives each character its centred frame,
 * and for a changed one swaps the slot's two layers so the old glyph can leave while the new one
 * arrives. Layers get their final look first and the animations only play on top, so nothing has
 * to be done when they end. relayout repeats the centring without touching the glyphs.
 */
#include "controls/QXRollingDigitLabel.hpp"

#include "platform/ui/Animation.hpp"

using namespace platform::ui;

// Branches by the number of bytes needed: the lead byte holds the length mark and the top bits,
// each following byte 0x80 plus six bits. U+00D7 takes the second branch: 0xD7 >> 6 is 3 and 0xD7
// & 0x3F is 0x17, giving C3 97.
std::string utf8String(char32_t c) {
    std::string s;
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (c >> 18));
        s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
}

std::shared_ptr<QXRollingDigitLabel> QXRollingDigitLabel::make() { return make(4, 9.5, FontWeight::semibold); }

std::shared_ptr<QXRollingDigitLabel> QXRollingDigitLabel::make(std::size_t slotCount, double fontSize, FontWeight weight) {
    return std::shared_ptr<QXRollingDigitLabel>(new QXRollingDigitLabel(slotCount, fontSize, weight));
}

// Both layers of a slot start at opacity 0, so the label shows nothing until setText. Implicit
// actions are off so that frame, opacity and colour changes take hold at once and only the added
// rolls move.
QXRollingDigitLabel::QXRollingDigitLabel(std::size_t slotCount, double fontSize, FontWeight weight)
    : Layer(LayerKind::plain), font_(Font::monospacedDigitSystem(fontSize, weight)), fontSize_(fontSize) {
    slots_.reserve(slotCount);
    for (std::size_t i = 0; i < slotCount; ++i) {
        Slot slot;
        for (auto* l : {&slot.a, &slot.b}) {
            *l = Layer::make(LayerKind::text);
            (*l)->disableActions({"bounds", "position", "transform", "opacity", "foregroundColor", "contents"});
            (*l)->setFont(font_);
            (*l)->setAlignment(TextAlignment::center);
            (*l)->setOpacity(0);
            addSublayer(*l);
        }
        slots_.push_back(std::move(slot));
    }
}

double QXRollingDigitLabel::characterWidth(char32_t c) {
    // The character alone is the key because font_ is set only in the constructor; a font that
    // could change would need the cache cleared.
    if (auto it = widthCache_.find(c); it != widthCache_.end()) return it->second;
    const double w = textMeasurer().measure(AttributedString(utf8String(c), font_)).width;
    widthCache_.emplace(c, w);
    return w;
}

double QXRollingDigitLabel::textWidth(const std::string& t) {
    double w = 0;
    for (char32_t c : utf8Characters(t)) w += characterWidth(c);
    return w;
}

namespace {
std::shared_ptr<Animation> rollIn(double g, double begin) {
    auto roll = std::make_shared<KeyframeAnimation>("transform.translation.y");
    roll->values = {-5 * g, 0.9 * g, 0.0};
    roll->keyTimes = {0, 0.7, 1};
    roll->beginTime = begin;
    return roll;
}
std::shared_ptr<Animation> rollOut(double g, double begin) {
    auto roll = std::make_shared<KeyframeAnimation>("transform.translation.y");
    roll->values = {0.0, 5 * g};
    roll->keyTimes = {0, 1};
    roll->beginTime = begin;
    return roll;
}
std::shared_ptr<Animation> fade(double from, double to, double begin) {
    auto f = std::make_shared<BasicAnimation>("opacity");
    f->fromValue = from;
    f->toValue = to;
    f->beginTime = begin;
    return f;
}
void finish(Animation& a) {
    a.duration = QXRollingDigitLabel::kRollDuration;
    a.timingFunction = TimingFunction::easeOut();
    a.fillMode = FillMode::backwards;  // a delayed character holds its starting look until its turn
    a.removedOnCompletion = true;
}
}  // namespace

// Setting the same text again finds no change and just refreshes frames and colour. An empty text
// hides all slots. Characters past the last slot count toward the centred width but are not drawn,
// so the slot count must cover the longest text.
void QXRollingDigitLabel::setText(const std::string& t, const Color& c, bool rising, bool animated) {
    const std::string old = text_;
    text_ = t;
    const std::vector<char32_t> now = utf8Characters(t);
    const std::vector<char32_t> before = utf8Characters(old);
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(now.size());
    const std::ptrdiff_t m = static_cast<std::ptrdiff_t>(before.size());
    double total = 0;
    for (char32_t ch : now) total += characterWidth(ch);

    // Aligned at the right ends; the rightmost change comes first.
    std::vector<std::ptrdiff_t> changes;
    std::vector<bool> changed(static_cast<std::size_t>(n), false);
    for (std::ptrdiff_t i = n - 1; i >= 0; --i) {
        // Index of the old character at the same distance from the right end; negative when the
        // new text is longer there. From "95%" to "100%" (m 3, n 4) the % meets the old % and
        // stays, while the slots 2, 1 and 0 are entered as changes in that order.
        const std::ptrdiff_t j = i + m - n;
        if (j >= 0 && j < m && before[static_cast<std::size_t>(j)] == now[static_cast<std::size_t>(i)]) continue;
        changed[static_cast<std::size_t>(i)] = true;
        changes.push_back(i);
    }

    const double mediaNow = currentMediaTime();
    const double g = rising ? 1 : -1;
    TransactionScope quiet(true);
    double x = (bounds().width() - total) / 2;
    const double h = bounds().height();
    for (std::size_t j = 0; j < slots_.size(); ++j) {
        Slot& slot = slots_[j];
        if (static_cast<std::ptrdiff_t>(j) >= n) {
            slot.a->setOpacity(0);
            slot.b->setOpacity(0);
            slot.character.reset();
            continue;
        }
        const char32_t ch = now[j];
        const double w = characterWidth(ch);
        const Rect frame{x, 0, w, h};
        slot.a->setFrame(frame);
        slot.b->setFrame(frame);
        x += w;
        const std::string glyph = utf8String(ch);
        if (!changed[j]) {
            // An unchanged character can still land in another slot when the length differs, so
            // its glyph is written again, without a roll.
            Layer& active = slot.active();
            active.setString(glyph);
            active.setForegroundColor(c);
            active.setOpacity(1);
            slot.character = ch;
            continue;
        }
        // From here active() is the layer that was hidden, and the one that held the old glyph is
        // inactive() and rolls out.
        slot.activeIsA = !slot.activeIsA;
        slot.character = ch;
        Layer& incoming = slot.active();
        Layer& outgoing = slot.inactive();
        incoming.setString(glyph);
        incoming.setForegroundColor(c);
        incoming.setOpacity(1);
        outgoing.setOpacity(0);
        if (!animated) continue;
        const auto place = std::find(changes.begin(), changes.end(), static_cast<std::ptrdiff_t>(j)) - changes.begin();
        // The place in changes is the turn: in the "100%" example slot 2 starts at once, slot 1
        // after 0.025 s and slot 0 after 0.05 s.
        const double delay = static_cast<double>(place) * kStagger;
        const double begin = delay > 0 ? mediaNow + delay : 0;
        auto inRoll = rollIn(g, begin), inFade = fade(0, 1, begin);
        auto outRoll = rollOut(g, begin), outFade = fade(1, 0, begin);
        for (auto* a : {&inRoll, &inFade, &outRoll, &outFade}) finish(**a);
        incoming.addAnimation(inRoll, "roll");
        incoming.addAnimation(inFade, "rollFade");
        outgoing.addAnimation(outRoll, "roll");
        outgoing.addAnimation(outFade, "rollFade");
    }
}

void QXRollingDigitLabel::relayout() {
    if (text_.empty()) return;
    const std::vector<char32_t> chars = utf8Characters(text_);
    double total = 0;
    for (char32_t ch : chars) total += characterWidth(ch);
    TransactionScope quiet(true);
    double x = (bounds().width() - total) / 2;
    const double h = bounds().height();
    const std::size_t count = std::min(chars.size(), slots_.size());
    for (std::size_t j = 0; j < count; ++j) {
        const double w = characterWidth(chars[j]);
        slots_[j].a->setFrame({x, 0, w, h});
        slots_[j].b->setFrame({x, 0, w, h});
        x += w;
    }
}

void QXRollingDigitLabel::setTextColor(const Color& c) {
    TransactionScope quiet(true);
    // Hidden layers are passed over; setText colours a layer when it brings it in.
    for (Slot& slot : slots_)
        if (slot.character) slot.active().setForegroundColor(c);
}

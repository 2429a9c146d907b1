/*
 * Builds the small controls of the welcome screen: buttons, links, rows of recent plays and a
 * wrapped notice, together with the text fitting they need. The controls decide nothing
 * themselves: a press, whether from the mouse or from accessibility, ends in a callback such as
 * onClick, and an unset callback is skipped. Hovering only changes colours and shows or hides
 * child views that were built in the constructor. Sizes are worked out twice, in fittingSize and
 * in layout, with the same margins, so a change to one needs the same change in the other. Heights
 * count upwards from the bottom edge.
 */
#include "welcome/WelcomeControls.hpp"

#include "support/LocalizedText.hpp"

#include "platform/ui/Text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

using platform::ui::Color;
using platform::ui::Font;
using platform::ui::FontWeight;
using platform::ui::Label;
using platform::ui::MouseEvent;
using platform::ui::Point;
using platform::ui::Rect;
using platform::ui::Size;

namespace welcome {

namespace {
double textWidth(const std::string& text, const Font& font) {
    return platform::ui::textMeasurer().measure(platform::ui::AttributedString(text, font)).width;
}

// The UTF-8 text of code points [begin, end).
std::string codePoints(const std::vector<char32_t>& cps, std::size_t begin, std::size_t end) {
    // Encodes each code point in one to four bytes by its size. For example U+00E9 becomes C3 A9
    // through the two-byte branch, and U+2026 becomes E2 80 A6 through the three-byte one.
    std::string out;
    for (std::size_t i = begin; i < end; ++i) {
        const char32_t c = cps[i];
        if (c < 0x80) out += static_cast<char>(c);
        else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}
}  // namespace

// Text that fits comes back unchanged. Otherwise the middle gives way to "…", cutting between code
// points so that no UTF-8 sequence is split. When not even one character fits beside it, the
// result is the "…" alone.
std::string middleTruncated(const std::string& text, const Font& font, double width) {
    if (textWidth(text, font) <= width) return text;
    const auto chars = platform::ui::utf8Characters(text);
    const std::vector<char32_t> cps(chars.begin(), chars.end());
    const auto candidate = [&](std::size_t keep) {
        // The head gets the odd character: keep = 5 leaves three at the front and two at the end.
        const std::size_t head = (keep + 1) / 2, tail = keep / 2;
        return codePoints(cps, 0, head) + "…" + codePoints(cps, cps.size() - tail, cps.size());
    };
    // The most characters that still fit, found by halving.
    std::size_t lo = 0, hi = cps.size();
    while (lo < hi) {
        // Rounding up matters: with lo = 3 and hi = 4, rounding down would give mid = 3, and lo =
        // mid would then repeat forever. The search also counts on the text growing wider as more
        // characters are kept.
        const std::size_t mid = (lo + hi + 1) / 2;
        if (textWidth(candidate(mid), font) <= width) lo = mid;
        else hi = mid - 1;
    }
    return candidate(lo);
}

// The text in lines of at most `width`, broken between words (inside a word
// only when it alone is wider); the last of at most maxLines lines ends in "…"
// when text is left over.
std::vector<std::string> wrappedLines(const std::string& text, const Font& font, double width, std::size_t maxLines) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
    std::vector<std::string> lines;
    std::string line;
    std::size_t used = 0;
    for (; used < words.size(); ++used) {
        const std::string& word = words[used];
        const std::string candidate = line.empty() ? word : line + " " + word;
        // With no width at all, an empty line still accepts a word whole, so each word lands on a
        // line of its own.
        if (textWidth(candidate, font) <= width || (line.empty() && width <= 0)) {
            line = candidate;
            continue;
        }
        if (line.empty()) {
            // One word wider than the line: as much of it as fits.
            line = welcome::middleTruncated(word, font, width);
            continue;
        }
        lines.push_back(line);
        // Leaves used at the word that did not fit, so the words from there on are the ones left
        // over.
        if (lines.size() == maxLines) break;
        line = word;
    }
    if (lines.size() < maxLines && !line.empty()) {
        lines.push_back(line);
        line.clear();
    }
    // Only runs when words are left over. A text that ends exactly on the last allowed line gets
    // no "…".
    if (used < words.size() && !lines.empty() && lines.size() == maxLines) {
        std::string rest = lines.back();
        for (std::size_t i = used; i < words.size(); ++i) rest += " " + words[i];
        // Keep the beginning of the rest: cut at the end.
        std::string cut = lines.back();
        // Drops whole words from the end until the line fits with its "…". If no word survives,
        // the rest is shortened in the middle instead, so the line is not left empty.
        while (!cut.empty() && textWidth(cut + "…", font) > width) {
            const auto pos = cut.find_last_of(' ');
            cut = pos == std::string::npos ? std::string() : cut.substr(0, pos);
        }
        lines.back() = cut.empty() ? welcome::middleTruncated(rest, font, width) : cut + "…";
    }
    return lines;
}

std::shared_ptr<Label> makeLabel(const std::string& text, const Font& font, double alpha) {
    auto label = std::make_shared<Label>();
    label->setFont(font);
    label->setText(text);
    label->setTextColor(white(alpha));
    return label;
}

// The area holds the bounds as they were when it was made, so it has to be built anew when they
// change. The old one goes first, or both would report the pointer.
void TrackedView::updateTrackingAreas() {
    if (hoverArea_) removeTrackingArea(hoverArea_.get());
    hoverArea_ = std::make_shared<platform::ui::TrackingArea>(
        bounds(), platform::ui::tracking::mouseEnteredAndExited | platform::ui::tracking::activeInKeyWindow, this);
    addTrackingArea(hoverArea_);
}

// A hit on a plain child such as a label is turned into a hit on this view, so the whole surface
// acts as one control. Nested tracked views and buttons keep their own hits.
platform::ui::View* TrackedView::hitTest(Point pointInSuperview) {
    View* hit = View::hitTest(pointInSuperview);
    if (!hit || hit == this || dynamic_cast<TrackedView*>(hit) || dynamic_cast<platform::ui::Button*>(hit)) return hit;
    return this;
}

}  // namespace welcome

using welcome::makeLabel;
using welcome::white;

// ---- Open button ----------------------------------------------------------------

WelcomeOpenButton::WelcomeOpenButton(const std::string& title, const std::string& shortcut)
    : label(makeLabel(title, Font::system(12.5), 0.88)), kbd(makeLabel(shortcut, Font{10.5, FontWeight::regular, true, "monospace"}, 0.4)) {
    layer().setBackgroundColor(white(0.09));
    layer().setCornerRadius(7);
    accessibilityElement = true;
    accessibilityRole = platform::ui::AccessibilityRole::button;
    accessibilityLabel = title;
    // The labels are taken out of accessibility so that the button is announced once, under its
    // own label.
    label->accessibilityElement = false;
    kbd->accessibilityElement = false;
    addSubview(label);
    addSubview(kbd);
}

Size WelcomeOpenButton::fittingSize() const {
    // Margin 18, title, gap 10, shortcut, margin 18. With a title of 60 and a shortcut of 30 the
    // width is 136; layout puts the shortcut at 88, which leaves 18 after it.
    return {label->fittingSize().width + 18 + 10 + kbd->fittingSize().width + 18, 30};
}

void WelcomeOpenButton::layout() {
    const Size l = label->fittingSize(), k = kbd->fittingSize();
    const double h = bounds().height();
    label->setFrame({18, std::round((h - l.height) / 2), l.width, l.height});
    kbd->setFrame({l.width + 28, std::round((h - k.height) / 2), k.width, k.height});
}

void WelcomeOpenButton::mouseDown(const MouseEvent& e) {
    if (e.button == platform::ui::MouseButton::left && onClick) onClick();
}

void WelcomeOpenButton::mouseEntered(const MouseEvent&) {
    layer().setBackgroundColor(white(0.14));
    if (onHover) onHover();
}

void WelcomeOpenButton::mouseExited(const MouseEvent&) {
    layer().setBackgroundColor(white(0.09));
    if (onHoverEnd) onHoverEnd();
}

// Takes the same path as a left click, so the control also works without a mouse.
void WelcomeOpenButton::accessibilityPerformPress() {
    if (onClick) onClick();
}

// ---- Row action button ----------------------------------------------------------------

WelcomeRowActionButton::WelcomeRowActionButton(const std::string& title, Color tint_, double fontSize)
    : label(makeLabel(title, Font::system(fontSize, FontWeight::semibold), 1)), tint(tint_) {
    layer().setCornerRadius(6);
    label->setTextColor(tint.withAlpha(0.9));
    label->setAlignment(platform::ui::TextAlignment::center);
    label->accessibilityElement = false;
    // No accessibility label is set here. The title may be a bare sign, so the row that makes the
    // button supplies the words.
    accessibilityElement = true;
    accessibilityRole = platform::ui::AccessibilityRole::button;
    addSubview(label);
}

void WelcomeRowActionButton::layout() {
    const Size s = label->fittingSize();
    const Rect b = bounds();
    label->setFrame({std::round((b.width() - s.width) / 2), std::round((b.height() - s.height) / 2), s.width, s.height});
}

void WelcomeRowActionButton::mouseDown(const MouseEvent& e) {
    if (e.button == platform::ui::MouseButton::left && onClick) onClick();
}

void WelcomeRowActionButton::mouseEntered(const MouseEvent&) {
    layer().setBackgroundColor(tint.withAlpha(0.18));
    label->setTextColor(tint);
}

void WelcomeRowActionButton::mouseExited(const MouseEvent&) {
    // Goes back to no background, the state the constructor leaves, so the row's own colour shows
    // through again.
    layer().setBackgroundColor(std::nullopt);
    label->setTextColor(tint.withAlpha(0.9));
}

void WelcomeRowActionButton::accessibilityPerformPress() {
    if (onClick) onClick();
}

// ---- Triangle ----------------------------------------------------------------

TriangleView::TriangleView() : shape_(platform::ui::Layer::make(platform::ui::LayerKind::shape)) {
    // Without implicit animations the shape takes a new frame at once and stays in step with its
    // view.
    shape_->setImplicitAnimationsEnabled(false);
    shape_->setAnchorPoint({0, 0});
    shape_->setFillColor(white(0.85));
    layer().addSublayer(shape_);
}

// The shape is a separate layer that has to be resized by hand, after the base call so that
// bounds() is already the new one. The path points right, with its tip at half the height.
void TriangleView::setFrame(const Rect& frame) {
    View::setFrame(frame);
    const double w = frame.width(), h = frame.height();
    shape_->setFrame(bounds());
    shape_->setPath(platform::ui::Path::polygon({{0, 0}, {0, h}, {w, h / 2}}));
}

// ---- Row ----------------------------------------------------------------

namespace {
double playedFraction(const RecentPlay& entry) {
    // Written as !(duration > 0) so that NaN is refused along with zero and negative lengths. A
    // position of 30 in 120 gives 0.25, and one past the end is held at 1.
    if (!(entry.duration > 0) || !std::isfinite(entry.duration) || !std::isfinite(entry.position)) return 0;
    return std::clamp(entry.position / entry.duration, 0.0, 1.0);
}

std::string metaText(const RecentPlay& entry) {
    if (entry.isFinished()) return localizedText("welcome.finished");
    const std::string remaining = entry.remainingTimeText();
    // An unknown length leaves nothing to say.
    if (remaining.empty()) return {};
    return fillTextFormat(localizedText("welcome.remainFmt"), {remaining});
}

// The system colours of the row buttons.
const Color kSystemGreen = Color::rgb(52 / 255.0, 199 / 255.0, 89 / 255.0);
const Color kSystemRed = Color::rgb(255 / 255.0, 69 / 255.0, 58 / 255.0);
}  // namespace

// The play and remove buttons are made for each row but start hidden; setHovered swaps them with
// the time text. The full title is kept apart from nameLabel, whose text layout shortens.
WelcomeRowView::WelcomeRowView(const RecentPlay& entry, bool first)
    : isFirst(first),
      fraction(playedFraction(entry)),
      title(entry.title),
      nameLabel(makeLabel(entry.title, Font::system(12.5), 0.82)),
      metaLabel(makeLabel(metaText(entry), Font::monospacedDigitSystem(11), 0.38)),
      playButton(std::make_shared<WelcomeRowActionButton>("▶\xEF\xB8\x8E", kSystemGreen, 9)),
      removeButton(std::make_shared<WelcomeRowActionButton>("✕", kSystemRed, 11)) {
    layer().setCornerRadius(7);
    accessibilityElement = true;
    accessibilityRole = platform::ui::AccessibilityRole::button;
    accessibilityLabel = entry.title;
    accessibilityValue = metaLabel->text();
    nameLabel->accessibilityElement = false;
    metaLabel->accessibilityElement = false;
    addSubview(nameLabel);
    addSubview(metaLabel);
    // Only the first row gets the triangle and the progress bar. In other rows these pointers stay
    // null, which is why layout tests them.
    if (isFirst) {
        layer().setBackgroundColor(white(0.07));
        triangle = std::make_shared<TriangleView>();
        progressTrack = std::make_shared<platform::ui::View>();
        progressTrack->layer().setBackgroundColor(white(0.1));
        progressTrack->layer().setCornerRadius(1);
        progressFill = std::make_shared<platform::ui::View>();
        progressFill->layer().setBackgroundColor(white(0.55));
        progressFill->layer().setCornerRadius(1);
        addSubview(triangle);
        addSubview(progressTrack);
        addSubview(progressFill);
    }
    playButton->accessibilityLabel = localizedText("welcome.play");
    removeButton->accessibilityLabel = localizedText("welcome.removeFromList");
    playButton->setHidden(true);
    removeButton->setHidden(true);
    // The callbacks are looked up at the moment of the press, so the row's owner can set or
    // replace them after construction.
    playButton->onClick = [this] {
        if (onClick) onClick();
    };
    removeButton->onClick = [this] {
        if (onRemove) onRemove();
    };
    addSubview(playButton);
    addSubview(removeButton);
}

void WelcomeRowView::layout() {
    const double W = bounds().width(), H = bounds().height();
    // The first row keeps its text near the top to leave room for the bar at height 7; other rows
    // centre it. A plain row 31 high puts the text at 8.
    const double ty = isFirst ? H - 27 : std::round((H - 15) / 2);
    const Size meta = metaLabel->fittingSize();
    // An empty time text takes no room, whatever size the label reports for it.
    const double metaWidth = metaLabel->text().empty() ? 0 : meta.width;
    metaLabel->setFrame({W - 10 - metaWidth, ty + 1, metaWidth, meta.height});
    removeButton->setFrame({W - 30, ty - 3, 22, 22});
    playButton->setFrame({W - 56, ty - 3, 22, 22});
    const double x = isFirst ? 28 : 10;
    // Leaves 14 before the time text, or 10 before the play button, whichever needs more. In a
    // first row 300 wide with a time text of 80, the name gets 300 - 28 - 104 = 168 and ends at
    // 196, while the time starts at 210. With no time text, 66 is still kept free, so the buttons
    // do not cover the name on hover.
    const double nameWidth = std::max(0.0, W - x - std::max(metaWidth + 24, 66.0));
    // Shortens from the stored title, not from the label's present text; otherwise a row that grew
    // wider could not get its lost characters back.
    nameLabel->setText(welcome::middleTruncated(title, nameLabel->font(), nameWidth));
    nameLabel->setFrame({x, ty, nameWidth, 16});
    if (triangle) triangle->setFrame({11, ty + 3, 9, 10});
    if (progressTrack) progressTrack->setFrame({28, 7, std::max(0.0, W - 38), 2});
    // The fill shares the track's origin and takes its part of the width: at W = 300 and a
    // fraction of 0.5 it covers 131 of 262.
    if (progressFill) progressFill->setFrame({28, 7, std::max(0.0, (W - 38) * fraction), 2});
}

void WelcomeRowView::mouseDown(const MouseEvent& e) {
    // A right click ends here even with no menu callback, so it cannot start playback. Any other
    // button counts as a click on the row.
    if (e.button == platform::ui::MouseButton::right) {
        if (onContextMenu) onContextMenu(e.locationInHost);
        return;
    }
    if (onClick) onClick();
}

void WelcomeRowView::setHovered(bool hovered) {
    hovered_ = hovered;
    // The first row keeps a background at rest, so it returns to its own colour while the others
    // return to none.
    if (hovered) layer().setBackgroundColor(white(isFirst ? 0.1 : 0.05));
    else layer().setBackgroundColor(isFirst ? platform::ui::OptionalColor(white(0.07)) : std::nullopt);
    // The time text and the two buttons share the right end of the row, so only one of them may
    // show at a time.
    metaLabel->setHidden(hovered);
    playButton->setHidden(!hovered);
    removeButton->setHidden(!hovered);
}

void WelcomeRowView::mouseEntered(const MouseEvent&) {
    setHovered(true);
    if (onHover) onHover();
}

void WelcomeRowView::mouseExited(const MouseEvent&) { setHovered(false); }

void WelcomeRowView::accessibilityPerformPress() {
    if (onClick) onClick();
}

// ---- Clear link ----------------------------------------------------------------

WelcomeClearLink::WelcomeClearLink(const std::string& title) : label(makeLabel(title, Font::system(11), 0.3)) {
    accessibilityElement = true;
    accessibilityRole = platform::ui::AccessibilityRole::button;
    accessibilityLabel = title;
    label->accessibilityElement = false;
    addSubview(label);
}

Size WelcomeClearLink::fittingSize() const {
    const Size s = label->fittingSize();
    // Adds 8 in each direction, which makes the area that takes clicks larger than the small text.
    return {s.width + 8, s.height + 8};
}

void WelcomeClearLink::mouseDown(const MouseEvent& e) {
    if (e.button == platform::ui::MouseButton::left && onClick) onClick();
}

void WelcomeClearLink::mouseEntered(const MouseEvent&) { label->setTextColor(white(0.6)); }
void WelcomeClearLink::mouseExited(const MouseEvent&) { label->setTextColor(white(0.3)); }

void WelcomeClearLink::accessibilityPerformPress() {
    if (onClick) onClick();
}

// ---- Set-default link ----------------------------------------------------------------

WelcomeSetDefaultLink::WelcomeSetDefaultLink(const std::string& title)
    : label(makeLabel(title, Font::system(11), 0.35)), dismissLabel(makeLabel("✕", Font::system(10, FontWeight::semibold), 0.4)) {
    accessibilityElement = true;
    accessibilityRole = platform::ui::AccessibilityRole::button;
    accessibilityLabel = title;
    label->accessibilityElement = false;
    dismissLabel->accessibilityElement = false;
    dismissLabel->setHidden(true);
    addSubview(label);
    addSubview(dismissLabel);
}

// The place of the ✕ depends on the title's width, so a new title needs a new layout. The
// accessibility label has to change along with the visible text.
void WelcomeSetDefaultLink::setTitle(const std::string& title) {
    label->setText(title);
    accessibilityLabel = title;
    setNeedsLayout();
}

Size WelcomeSetDefaultLink::fittingSize() const {
    const Size l = label->fittingSize(), d = dismissLabel->fittingSize();
    // Room for the ✕ is counted even while it is hidden, so the link does not change its width
    // when the pointer enters.
    return {l.width + 4 + 8 + d.width + 4, l.height + 8};
}

void WelcomeSetDefaultLink::layout() {
    const Size l = label->fittingSize(), d = dismissLabel->fittingSize();
    label->setFrame({4, 4, l.width, l.height});
    dismissLabel->setFrame({l.width + 12, 4 + std::round((l.height - d.height) / 2), d.width, d.height});
}

void WelcomeSetDefaultLink::mouseDown(const MouseEvent& e) {
    if (e.button != platform::ui::MouseButton::left) return;
    const Point p = e.locationIn(*this);
    // Near the ✕ counts as a dismissal, but only while it shows.
    if (!dismissLabel->isHidden() && p.x >= dismissLabel->frame().minX() - 4) {
        if (onDismiss) onDismiss();
    } else if (onClick) {
        onClick();
    }
}

void WelcomeSetDefaultLink::mouseEntered(const MouseEvent&) {
    label->setTextColor(white(0.7));
    dismissLabel->setHidden(false);
}

void WelcomeSetDefaultLink::mouseExited(const MouseEvent&) {
    label->setTextColor(white(0.35));
    dismissLabel->setHidden(true);
}

// A press through accessibility means the link's action; it does not reach onDismiss.
void WelcomeSetDefaultLink::accessibilityPerformPress() {
    if (onClick) onClick();
}

// ---- Bezel button ----------------------------------------------------------------

WelcomeBezelButton::WelcomeBezelButton(const std::string& title) {
    setFont(Font::system(12));
    setTitle(title);
    accessibilityLabel = title;
    layer().setCornerRadius(6);
    // Comes after the font and title are set, because applyLook rebuilds the title from them.
    applyLook();
}

// The title's width is rounded up before 28 is added: 61.3 gives 62 + 28 = 90.
Size WelcomeBezelButton::fittingSize() const { return {std::ceil(titleWidth()) + 28, 24}; }

void WelcomeBezelButton::setEnabled(bool enabled) {
    // The base call has to come first, since applyLook reads the state back through isEnabled;
    // setHighlighted follows the same order.
    Button::setEnabled(enabled);
    applyLook();
}

void WelcomeBezelButton::setHighlighted(bool highlighted) {
    Button::setHighlighted(highlighted);
    applyLook();
}

void WelcomeBezelButton::applyLook() {
    layer().setBackgroundColor(white(isHighlighted() ? 0.22 : 0.12));
    const Color tint = white(isEnabled() ? 0.9 : 0.35);
    setContentTintColor(tint);
    // The title's run carries its colour: set it again in the new tint.
    setAttributedTitle(platform::ui::AttributedString(attributedTitle().plainText(), font(), tint));
}

WelcomeNotice::WelcomeNotice(std::string text, Font font, double alpha, bool centred)
    : text_(std::move(text)), font_(std::move(font)), alpha_(alpha), centred_(centred) {
    fitTo(std::numeric_limits<double>::max());  // one line until a layout gives it its room
}

// Joins the lines as they are shown, so a text that was cut comes back with its "…" and not in
// full as text_ holds it.
std::string WelcomeNotice::text() const {
    std::string out;
    for (const auto& line : lines_) out += (out.empty() ? "" : " ") + line->text();
    return out;
}

void WelcomeNotice::fitTo(double width) {
    // Layout passes come often and mostly at the same width: the lines stand.
    if (fittedWidth_ == width && !lines_.empty()) {
        // Keeps the position but sets the size again, in case the frame was given another size
        // since the last fit.
        setFrame({frame().minX(), frame().minY(), fittedSize_.width, fittedSize_.height});
        return;
    }
    fittedWidth_ = width;
    // The old labels must leave the view before the list is cleared, or they would stay on screen
    // under the new ones.
    for (const auto& line : lines_) line->removeFromSuperview();
    lines_.clear();
    std::vector<std::string> texts = welcome::wrappedLines(text_, font_, width, kMaxLines);
    // An empty text still gets one empty line, so lines_ is not left empty and the check for an
    // unchanged width above can succeed.
    if (texts.empty()) texts.emplace_back();
    double widest = 0, height = 0;
    for (const std::string& text : texts) {
        auto line = welcome::makeLabel(text, font_, alpha_);
        if (centred_) line->setAlignment(platform::ui::TextAlignment::center);
        const Size s = line->fittingSize();
        // A label that reports more than the allowed width is held to it, so the notice does not
        // grow past its room.
        widest = std::max(widest, std::min(s.width, width));
        height = std::max(height, s.height);
        lines_.push_back(line);
        addSubview(line);
    }
    // The first line on top; the notice grows upwards from its origin.
    double y = height * static_cast<double>(lines_.size());
    for (const auto& line : lines_) {
        y -= height;
        line->setFrame({0, y, widest, height});
    }
    fittedSize_ = {widest, height * static_cast<double>(lines_.size())};
    setFrame({frame().minX(), frame().minY(), fittedSize_.width, fittedSize_.height});
}

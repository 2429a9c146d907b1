// The small controls of the welcome view: the open button, the recent-play
// rows with their play and remove buttons, the clear-history and set-default
// links, the failure notice's buttons and the play triangle of the first row.
// Each is drawn by its own layers, keeps one tracking area over its bounds
// (entered and exited, while the window is key) and acts on a press, so a
// click never drags the window.
//
// Main thread only.
#pragma once

#include "recents/RecentPlay.hpp"

#include "platform/ui/Controls.hpp"
#include "platform/ui/View.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace welcome {

// White at an alpha: the welcome view's colour for text and fills.
inline platform::ui::Color white(double alpha) { return platform::ui::Color::white(1, alpha); }

// The text shortened in its middle with "…" so it fits the width; as it is
// when it fits.
std::string middleTruncated(const std::string& text, const platform::ui::Font& font, double width);

// The text in lines of at most `width`, broken between words (inside a word
// only when it alone is wider); the last of at most maxLines lines ends in "…"
// when text is left over.
std::vector<std::string> wrappedLines(const std::string& text, const platform::ui::Font& font, double width,
                                      std::size_t maxLines);

// A label sized to its text, without an accessibility role of its own.
std::shared_ptr<platform::ui::Label> makeLabel(const std::string& text, const platform::ui::Font& font, double alpha);

// A control: one tracking area follows its bounds, and a press on its labels
// or drawings is its own (only a control inside it takes presses itself).
class TrackedView : public platform::ui::View {
public:
    void updateTrackingAreas() override;
    platform::ui::View* hitTest(platform::ui::Point pointInSuperview) override;

private:
    std::shared_ptr<platform::ui::TrackingArea> hoverArea_;
};

}  // namespace welcome

// A transient notice: its text on one line, or wrapped onto a second when the
// room is short, the second shortened at its end when even two do not hold it.
class WelcomeNotice : public platform::ui::View {
public:
    static constexpr std::size_t kMaxLines = 2;
    // centred: each line centred in the notice (else flush left).
    WelcomeNotice(std::string text, platform::ui::Font font, double alpha, bool centred = false);
    // The whole text, as given.
    // What is shown, the lines joined by a space.
    std::string text() const;
    std::size_t lineCount() const { return lines_.size(); }
    // Lays the text out in lines no wider than width; the notice keeps its
    // origin and takes the lines' size.
    void fitTo(double width);

private:
    std::string text_;
    platform::ui::Font font_;
    double alpha_;
    bool centred_;
    std::vector<std::shared_ptr<platform::ui::Label>> lines_;
    std::optional<double> fittedWidth_;  // the width the lines were made for
    platform::ui::Size fittedSize_{};
};

class WelcomeOpenButton : public welcome::TrackedView {
public:
    WelcomeOpenButton(const std::string& title, const std::string& shortcut);
    std::function<void()> onClick, onHover, onHoverEnd;
    platform::ui::Size fittingSize() const;
    void layout() override;
    void mouseDown(const platform::ui::MouseEvent&) override;
    void mouseEntered(const platform::ui::MouseEvent&) override;
    void mouseExited(const platform::ui::MouseEvent&) override;
    void accessibilityPerformPress() override;
    const std::shared_ptr<platform::ui::Label> label, kbd;
};

class WelcomeRowActionButton : public welcome::TrackedView {
public:
    WelcomeRowActionButton(const std::string& title, platform::ui::Color tint, double fontSize);
    std::function<void()> onClick;
    void layout() override;
    void mouseDown(const platform::ui::MouseEvent&) override;
    void mouseEntered(const platform::ui::MouseEvent&) override;
    void mouseExited(const platform::ui::MouseEvent&) override;
    void accessibilityPerformPress() override;
    const std::shared_ptr<platform::ui::Label> label;
    const platform::ui::Color tint;
};

// The play symbol of the first row: a filled triangle pointing right.
class TriangleView : public platform::ui::View {
public:
    TriangleView();
    void setFrame(const platform::ui::Rect& frame) override;

private:
    std::shared_ptr<platform::ui::Layer> shape_;
};

class WelcomeRowView : public welcome::TrackedView {
public:
    static constexpr double kFirstHeight = 42;
    static constexpr double kOtherHeight = 34;

    WelcomeRowView(const RecentPlay& entry, bool isFirst);
    std::function<void()> onClick, onRemove, onHover;
    // Shows the row's menu (its one item removes the entry) at a point of the host.
    std::function<void(platform::ui::Point)> onContextMenu;
    const bool isFirst;
    const double fraction;  // position over duration, 0...1
    double height() const { return isFirst ? kFirstHeight : kOtherHeight; }
    bool isHovered() const { return hovered_; }
    void layout() override;
    void mouseDown(const platform::ui::MouseEvent&) override;
    void mouseEntered(const platform::ui::MouseEvent&) override;
    void mouseExited(const platform::ui::MouseEvent&) override;
    void accessibilityPerformPress() override;

    const std::string title;
    const std::shared_ptr<platform::ui::Label> nameLabel, metaLabel;
    std::shared_ptr<TriangleView> triangle;                   // first row only
    std::shared_ptr<platform::ui::View> progressTrack, progressFill;  // first row only
    const std::shared_ptr<WelcomeRowActionButton> playButton, removeButton;

private:
    void setHovered(bool hovered);
    bool hovered_ = false;
};

class WelcomeClearLink : public welcome::TrackedView {
public:
    explicit WelcomeClearLink(const std::string& title);
    std::function<void()> onClick;
    platform::ui::Size fittingSize() const;
    void mouseDown(const platform::ui::MouseEvent&) override;
    void mouseEntered(const platform::ui::MouseEvent&) override;
    void mouseExited(const platform::ui::MouseEvent&) override;
    void accessibilityPerformPress() override;
    const std::shared_ptr<platform::ui::Label> label;
};

class WelcomeSetDefaultLink : public welcome::TrackedView {
public:
    explicit WelcomeSetDefaultLink(const std::string& title);
    std::function<void()> onClick, onDismiss;
    void setTitle(const std::string& title);
    platform::ui::Size fittingSize() const;
    void layout() override;
    void mouseDown(const platform::ui::MouseEvent&) override;
    void mouseEntered(const platform::ui::MouseEvent&) override;
    void mouseExited(const platform::ui::MouseEvent&) override;
    void accessibilityPerformPress() override;
    const std::shared_ptr<platform::ui::Label> label, dismissLabel;
};

// A push button with a rounded bezel: the failure notice's Open and Retry.
class WelcomeBezelButton : public platform::ui::Button {
public:
    explicit WelcomeBezelButton(const std::string& title);
    platform::ui::Size fittingSize() const;
    void setEnabled(bool enabled) override;

protected:
    void setHighlighted(bool highlighted) override;

private:
    void applyLook();
};

// The two stock controls the interface builds on: a push button (title,
// attributed title or symbol image; enabled state, on/off state, highlight
// while pressed; its action runs on a release inside) and a label (one line
// of plain or attributed text). Both draw through sublayers of their own
// layer: a text layer and, for a button's symbol, a shape layer.
// Main thread only.
#pragma once

#include "platform/ui/Symbols.hpp"
#include "platform/ui/View.hpp"

#include <functional>
#include <string>

namespace platform::ui {

class Button : public View {
public:
    Button();

    // The action, run on a release inside after a press (or by performClick).
    std::function<void(Button&)> onAction;

    bool isEnabled() const { return enabled_; }
    virtual void setEnabled(bool enabled);
    int state() const { return state_; }  // 0 off, 1 on
    void setState(int state) { state_ = state; }
    bool isHighlighted() const { return highlighted_; }

    void setTitle(const std::string& title);
    virtual void setAttributedTitle(const AttributedString& title);
    const AttributedString& attributedTitle() const { return title_; }
    void setFont(const Font& font);
    const Font& font() const { return font_; }
    // Tint of the symbol and of plain titles.
    void setContentTintColor(OptionalColor color);
    OptionalColor contentTintColor() const { return tint_; }
    // The symbol image; false (and no image) for a name that has no drawing.
    bool setSymbol(const std::string& name, double pointSize, FontWeight weight = FontWeight::medium);
    const std::string& symbolName() const { return symbolName_; }

    // Where the title is laid out, in bounds space (the bounds by default).
    virtual Rect titleRect() const { return bounds(); }
    // Width of the attributed title.
    double titleWidth() const;

    void performClick();
    Layer& imageLayer() const { return *imageLayer_; }

    void mouseDown(const MouseEvent& e) override;
    void mouseDragged(const MouseEvent& e) override;
    void mouseUp(const MouseEvent& e) override;
    void accessibilityPerformPress() override;
    bool isAccessibilityEnabled() const override { return enabled_; }
    void layout() override;
    void setFrame(const Rect& frame) override;

protected:
    // The pressed look follows; subclasses add theirs.
    virtual void setHighlighted(bool highlighted);
    void layoutTitleAndImage();

private:
    void applyTint();
    bool enabled_ = true;
    int state_ = 0;
    bool highlighted_ = false;
    bool pressed_ = false;
    AttributedString title_;
    Font font_ = Font::system(13);
    OptionalColor tint_ = Color::white();
    std::string symbolName_;
    std::optional<Symbol> symbol_;
    std::shared_ptr<Layer> titleLayer_;
    std::shared_ptr<Layer> imageLayer_;   // the symbol's filled part
    std::shared_ptr<Layer> strokeLayer_;  // the symbol's stroked part
};

class Label : public View {
public:
    Label();
    void setText(const std::string& text);
    void setAttributedText(const AttributedString& text);
    const AttributedString& attributedText() const { return text_; }
    std::string text() const { return text_.plainText(); }
    void setFont(const Font& font);
    const Font& font() const { return font_; }
    void setTextColor(OptionalColor color);
    OptionalColor textColor() const { return color_; }
    void setAlignment(TextAlignment alignment);
    // The size the text needs on one line.
    Size fittingSize() const;
    void setFrame(const Rect& frame) override;

private:
    void apply();
    AttributedString text_;
    Font font_ = Font::system(13);
    OptionalColor color_ = Color::white();
    std::shared_ptr<Layer> textLayer_;
};

}  // namespace platform::ui

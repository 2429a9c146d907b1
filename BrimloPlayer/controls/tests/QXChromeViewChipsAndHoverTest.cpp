// The control bar's chips, HDR tag and rate menu, and its two pointer
// behaviours: the rate chip's text and fixed width, the rate menu's marks and
// answer, the HDR tag, the Motion+ lamp colours and blocked look, the XDR
// chip, the turbo lock; the preview card that sharpens only after the pointer
// rested on an exact picture, a drag that asks for no previews, and the glow
// that slides between the transport buttons and cross-fades elsewhere.
#include "controls/QXChromeView.hpp"

#include "controls/AppFullFeatureTier.hpp"
#include "controls/ControlBarPalette.hpp"
#include "controls/QXHoverPreviewCard.hpp"
#include "controls/tests/ControlsTestSupport.hpp"
#include "support/LocalizedText.hpp"

#include <cstdlib>
#include <memory>

namespace {

using namespace platform::ui;

class ChipsAndHoverTest : public ControlsTest {
protected:
    ChipsAndHoverTest() {
        ::setenv("QX_UI_DUST", "0", 1);
        host_.setSize({1200, 700});
        bar_ = QXChromeView::make();
        host_.contentView().addSubview(bar_);
        bar_->actions.durationProvider = [this] { return duration_; };
        bar_->actions.onRateSelected = [this](double r) { calls_.push_back("rate " + std::to_string(r)); };
        bar_->actions.onHoverTime = [this](double) { calls_.push_back("hoverTime"); };
        bar_->actions.onHoverPreviewRequest = [this](double) { calls_.push_back("request"); };
        bar_->actions.onHoverPreviewCommit = [this](double t) { calls_.push_back("commit " + std::to_string(int(t))); };
        bar_->actions.onHoverExit = [this] { calls_.push_back("exit"); };
        bar_->actions.previewImageProvider = [this](double) -> std::optional<std::pair<std::shared_ptr<const PresentedImage>, bool>> {
            if (!image_) return std::nullopt;
            return std::make_pair(image_, exact_);
        };
        bar_->layoutControls({0, 0, 1200, 700});
        bar_->show();
        advance(0.2);
        frame();
    }
    ~ChipsAndHoverTest() override { ::unsetenv("QX_UI_DUST"); }

    void render(double rate, const MotionPresentation& motion = MotionPresentation::noMedia(),
                const XDRPresentation& xdr = XDRPresentation::none()) {
        model_.lifecycle = PlayerPresentationLifecycle::playing;
        model_.duration = duration_;
        model_.playbackRate = rate;
        model_.motion = motion;
        model_.xdr = xdr;
        bar_->render(model_);
    }
    static std::shared_ptr<const PresentedImage> picture() {
        auto image = std::make_shared<PresentedImage>();
        image->width = 16;
        image->height = 9;
        image->stride = 16 * 4;
        image->pixels = std::make_shared<const std::vector<std::uint8_t>>(16 * 9 * 4, 200);
        return image;
    }
    static MotionPresentation motion(double coverage, bool bypassed = false) {
        MotionPresentation m;
        m.visualState = MotionPresentation::VisualState::on;
        m.hasMedia = m.isAvailable = m.isActive = m.requested = true;
        m.contentBypassed = bypassed;
        m.coverage = coverage;
        m.sourceFPS = 24;
        m.outputFPS = 48;
        return m;
    }

    std::shared_ptr<QXChromeView> bar_;
    ChromePresentation model_ = ChromePresentation::initial();
    double duration_ = 100;
    std::shared_ptr<const PresentedImage> image_;
    bool exact_ = false;
    std::vector<std::string> calls_;
};

TEST_F(ChipsAndHoverTest, TheRateChipAndItsMenu) {
    const double width = bar_->rateChip().frame().size.width;
    EXPECT_GE(width, 48);
    for (const auto& [rate, text] : std::vector<std::pair<double, std::string>>{
             {1.0, "1\xC3\x97"}, {1.5, "1.5\xC3\x97"}, {1.25, "1.25\xC3\x97"}, {0.25, "0.25\xC3\x97"}}) {
        render(rate);
        EXPECT_EQ(bar_->rateChip().lastText(), text);
        EXPECT_EQ(bar_->rateChip().frame().size.width, width) << "one width for every rate";
    }
    auto marked = [&] {
        std::vector<int> tags;
        for (const auto& item : bar_->rateMenuItems())
            if (item.on) tags.push_back(item.tag);
        return tags;
    };
    std::vector<int> all;
    for (const auto& item : bar_->rateMenuItems()) all.push_back(item.tag);
    EXPECT_EQ(all, (std::vector<int>{25, 50, 100, 125, 150, 200, 300, 400, 500}));
    render(1.2);
    EXPECT_TRUE(marked().empty());
    render(1.2500001);
    EXPECT_EQ(marked(), std::vector<int>{125});

    // The chip opens the menu through the window's presenter; a pick answers with its rate.
    std::vector<QXChromeView::RateMenuItem> shown;
    bar_->rateMenuPresenter = [&](const std::vector<QXChromeView::RateMenuItem>& items, Rect) { shown = items; };
    bar_->rateTapped();
    EXPECT_EQ(shown.size(), 9u);
    bar_->rateMenuPicked(50);
    EXPECT_EQ(calls_, std::vector<std::string>{"rate " + std::to_string(0.5)});
}

TEST_F(ChipsAndHoverTest, TheHDRTagAndTheXDRChip) {
    model_.hdrDescription = "SDR";
    render(1.0);
    EXPECT_FALSE(bar_->hdrLabel().isHidden());
    EXPECT_EQ(bar_->hdrLabel().attributedText().plainText(), "SDR");
    model_.hdrDescription = "HDR10";
    model_.hdrDetail = "HDR10, 1000 nits";
    render(1.0);
    EXPECT_EQ(bar_->hdrLabel().attributedText().plainText(), "HDR");
    EXPECT_EQ(bar_->hdrLabel().toolTip, "HDR10, 1000 nits");

    XDRPresentation x{true, true, true, true, 2.0};
    render(1.0, MotionPresentation::noMedia(), x);
    EXPECT_TRUE(bar_->xdrChip().isEnabled());
    EXPECT_EQ(bar_->xdrChip().state(), 1);
    EXPECT_EQ(bar_->xdrChip().toolTip, localizedText("chrome.xdr.tooltip.on"));
    x.contentSDR = false;
    render(1.0, MotionPresentation::noMedia(), x);
    EXPECT_FALSE(bar_->xdrChip().isEnabled());
    EXPECT_EQ(bar_->xdrChip().toolTip, localizedText("chrome.xdr.tooltip.contentHDR"));
}

TEST_F(ChipsAndHoverTest, TheMotionLampSaysHowMuchIsSmoothedAndTheTurboLockDimsOnlyTheMotionChip) {
    if (!appFullFeatureTier()) GTEST_SKIP() << "no Motion+ chip without the full feature tier";
    struct Row {
        double coverage;
        bool bypassed;
        Color lamp;
        bool enabled;
    };
    const std::vector<Row> rows = {
        {0.85, false, Color::rgb(1.0, 0.584, 0.0), true},
        {0.9, false, Color::rgb(0.204, 0.780, 0.349), true},
        {0.95, true, Color::rgb(1.0, 0.231, 0.188), false},
    };
    for (const Row& r : rows) {
        render(1.0, motion(r.coverage, r.bypassed));
        advance(1.0);
        frame();
        ASSERT_NE(bar_->motionChip().lamp(), nullptr);
        const std::vector<double> want{r.lamp.red, r.lamp.green, r.lamp.blue, r.lamp.alpha};
        EXPECT_EQ(bar_->motionChip().lamp()->colorTo(), want) << "coverage " << r.coverage;
        EXPECT_EQ(bar_->motionChip().isEnabled(), r.enabled);
        EXPECT_EQ(bar_->motionChip().toolTip.empty(), false);
    }
    render(1.0, motion(0.95));
    XDRPresentation x{true, true, true, false, 2.0};
    render(1.0, motion(0.95), x);
    bar_->setTurboLocked(true);
    EXPECT_FALSE(bar_->motionChip().isEnabled());
    EXPECT_DOUBLE_EQ(bar_->motionChip().alphaValue(), 0.4);
    EXPECT_TRUE(bar_->xdrChip().isEnabled());
    EXPECT_DOUBLE_EQ(bar_->xdrChip().alphaValue(), 1.0);
    bar_->setTurboLocked(false);
    EXPECT_TRUE(bar_->motionChip().isEnabled());
}

TEST_F(ChipsAndHoverTest, TheCardSharpensOnlyAfterThePointerRestsOnAnExactPicture) {
    image_ = picture();
    exact_ = false;
    bar_->updateHover(300, 0.25, true, QXChromeView::HoverRequest::preview);
    EXPECT_FALSE(bar_->previewCard().isHidden());
    EXPECT_TRUE(bar_->previewCard().isDimmed());
    advance(0.2);
    EXPECT_TRUE(bar_->hoverStationary());
    EXPECT_FALSE(bar_->previewCard().isRevealed()) << "an inexact picture stays dim";
    // The exact picture arrives; the window refreshes the hover without a move.
    exact_ = true;
    bar_->updateHover(bar_->lastHoverX(), bar_->lastHoverRatio(), false, QXChromeView::HoverRequest::none);
    EXPECT_TRUE(bar_->previewCard().isRevealed());

    // Moving again dims it; a move pushes the still deadline on, and 0.12 s after the last move it sharpens.
    bar_->updateHover(320, 0.27, true, QXChromeView::HoverRequest::preview);
    EXPECT_TRUE(bar_->previewCard().isDimmed());
    advance(0.08);
    bar_->updateHover(330, 0.28, true, QXChromeView::HoverRequest::preview);
    advance(0.08);
    EXPECT_FALSE(bar_->hoverStationary()) << "0.16 s after the first move, 0.08 s after the last";
    advance(0.06);
    EXPECT_TRUE(bar_->hoverStationary());
    EXPECT_TRUE(bar_->previewCard().isRevealed());

    // A drag asks for nothing; the release over the bar commits once.
    calls_.clear();
    bar_->updateHover(500, 0.4, true, QXChromeView::HoverRequest::none);
    bar_->updateHover(400, 0.5, false, QXChromeView::HoverRequest::commit);
    EXPECT_EQ(calls_, std::vector<std::string>{"commit 50"});
    // Leaving hides the bubble at once and tells the window once.
    calls_.clear();
    bar_->updateHover(std::nullopt, 0, true, QXChromeView::HoverRequest::preview);
    bar_->endHover(true);
    EXPECT_TRUE(bar_->bubble().isHidden());
    EXPECT_EQ(calls_, std::vector<std::string>{"exit"});

    // Without a duration there is no bubble.
    duration_ = 0;
    bar_->updateHover(200, 0.2, true, QXChromeView::HoverRequest::preview);
    EXPECT_TRUE(bar_->bubble().isHidden());
}

// The window's provider wraps the engine's picture in a new object at every
// call: the same pixels are the same picture, kept by the card as it is (no
// cross-fade from a picture to itself at every move); other pixels swap.
TEST_F(ChipsAndHoverTest, TheSamePictureInANewWrapperKeepsTheCardsImage) {
    const auto pixels = std::make_shared<const std::vector<std::uint8_t>>(16 * 9 * 4, 200);
    const auto wrap = [](const std::shared_ptr<const std::vector<std::uint8_t>>& bytes, int width, int height) {
        auto image = std::make_shared<PresentedImage>();
        image->width = width;
        image->height = height;
        image->stride = static_cast<std::size_t>(width) * 4;
        image->pixels = bytes;
        return std::shared_ptr<const PresentedImage>(image);
    };
    image_ = wrap(pixels, 16, 9);
    bar_->updateHover(300, 0.25, true, QXChromeView::HoverRequest::preview);
    advance(0.3);
    frame();
    const ImageRef first = bar_->previewCard().imageLayer().contents();
    ASSERT_NE(first, nullptr);
    struct Row {
        const char* what;
        std::shared_ptr<const PresentedImage> next;
        bool swaps;
    };
    const auto other = std::make_shared<const std::vector<std::uint8_t>>(16 * 9 * 4, 90);
    const Row rows[] = {
        {"the same pixels in a new wrapper", wrap(pixels, 16, 9), false},
        {"the same bytes read at another size", wrap(pixels, 9, 16), true},
        {"other pixels", wrap(other, 16, 9), true},
    };
    double x = 300;
    for (const Row& row : rows) {
        const ImageRef before = bar_->previewCard().imageLayer().contents();
        image_ = row.next;
        x += 20;
        bar_->updateHover(x, x / 1200, true, QXChromeView::HoverRequest::preview);
        const ImageRef after = bar_->previewCard().imageLayer().contents();
        EXPECT_EQ(after != before, row.swaps) << row.what;
        EXPECT_EQ(bar_->previewCard().imageLayer().animationForKey("swap") != nullptr, row.swaps) << row.what;
        advance(0.3);
        frame();
    }
}

TEST_F(ChipsAndHoverTest, TheGlowSlidesBetweenTransportButtonsAndCrossFadesElsewhere) {
    // The buttons report the pointer through their hover closures, as a move over them does.
    auto enter = [](auto& b) { b.onHoverChanged(b, true); };
    auto exit = [](auto& b) { b.onHoverChanged(b, false); };
    ASSERT_TRUE(bar_->backBtn().onHoverChanged) << "the bar draws the glow (reduce motion is off)";
    enter(bar_->backBtn());
    advance(0.3);
    frame();
    Layer* active = opacityNow(bar_->glowA()) > 0.5 ? &bar_->glowA() : &bar_->glowB();
    EXPECT_NEAR(opacityNow(*active), 1.0, 1e-6);
    // Back to forward: the same layer slides over.
    exit(bar_->backBtn());
    enter(bar_->fwdBtn());
    EXPECT_TRUE(active->animationForKey("position")) << "a slide";
    advance(0.3);
    frame();
    EXPECT_EQ(active->frame(), bar_->fwdBtn().frame());

    // Mute to full screen: the other layer fades in where the glow goes.
    exit(bar_->fwdBtn());
    advance(0.5);
    enter(bar_->muteBtn());
    advance(0.3);
    frame();
    Layer* muteGlow = opacityNow(bar_->glowA()) > 0.5 ? &bar_->glowA() : &bar_->glowB();
    enter(bar_->fsBtn());
    Layer* other = muteGlow == &bar_->glowA() ? &bar_->glowB() : &bar_->glowA();
    EXPECT_EQ(other->frame(), bar_->fsBtn().frame()) << "a cross-fade";
    EXPECT_FALSE(other->animationForKey("position"));
    EXPECT_TRUE(other->animationForKey("opacity"));

    // Leaving play and entering back 0.2 s later still slides.
    exit(bar_->fsBtn());
    advance(0.5);
    enter(bar_->playBtn());
    advance(0.3);
    frame();
    exit(bar_->playBtn());
    advance(0.2);
    Layer* playGlow = opacityNow(bar_->glowA()) > opacityNow(bar_->glowB()) ? &bar_->glowA() : &bar_->glowB();
    enter(bar_->backBtn());
    EXPECT_TRUE(playGlow->animationForKey("position")) << "a quick move between transport buttons slides";
}

// A new picture in a shown card fades in over the picture it replaces, never
// from the card's empty background; the first picture has nothing beneath it.
TEST(HoverPreviewCard, ASwapCrossFadesFromTheOldPicture) {
    const auto image = [](std::uint32_t pixel) {
        auto out = std::make_shared<platform::ui::Image>();
        out->width = 16;
        out->height = 9;
        out->pixels.assign(16 * 9, pixel);
        return platform::ui::ImageRef(out);
    };
    const auto first = image(0xff202020), second = image(0xff808080);
    QXHoverPreviewCard card;
    card.setHidden(false);
    ASSERT_TRUE(card.setImage(first));
    card.place(100, 0, 400);
    EXPECT_EQ(card.outgoingLayer().contents(), nullptr);
    EXPECT_EQ(card.imageLayer().animationForKey("swap"), nullptr);

    ASSERT_TRUE(card.setImage(second));
    EXPECT_EQ(card.imageLayer().contents(), second);
    EXPECT_EQ(card.outgoingLayer().contents(), first) << "the old picture stays beneath while the new one fades in";
    EXPECT_NE(card.imageLayer().animationForKey("swap"), nullptr);
    EXPECT_EQ(card.outgoingLayer().frame(), card.imageLayer().frame());
}

}  // namespace

/*
 * Builds the welcome view, fills it and lays it out: a fixed-width panel on the left with the
 * texture, icon, names and open button, and on the right the recent plays, an empty-list text or a
 * failure notice. Closures given to the controls hold the view weakly and pass presses on to
 * callbacks that its owner may leave unset. Changes to the entries or notices swap subviews and
 * ask for a new layout pass, which computes the frames with y growing upwards. Whether the list
 * shows depends on the entries and on a failure notice being present, and that is decided in one
 * place. The right side stays without its header, rows and clear link until the entries are first
 * loaded.
 */
#include "welcome/WelcomeView.hpp"

#include "recents/RecentPlays.hpp"
#include "recents/RecentPlaysWarmer.hpp"
#include "recents/ResumeSaveQueue.hpp"
#include "support/LocalizedText.hpp"

#include "platform/MainExecutor.hpp"
#include "platform/UserDefaults.hpp"
#include "platform/ui/Path.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

using platform::ui::AttributedString;
using platform::ui::Color;
using platform::ui::Font;
using platform::ui::FontWeight;
using platform::ui::Label;
using platform::ui::Rect;
using platform::ui::Size;
using platform::ui::View;
using welcome::makeLabel;
using welcome::wrappedLines;
using welcome::white;

namespace {

Color srgb(int r, int g, int b) { return Color::rgb(r / 255.0, g / 255.0, b / 255.0); }


// Three layers, drawn bottom to top: a rounded tile that casts the shadow, a gradient over the
// same tile, and the play triangle. The tile leaves 8 points free on each side of the 76-point
// icon.
std::shared_ptr<View> makeIcon() {
    auto icon = std::make_shared<View>();
    icon->accessibilityElement = false;
    const Rect tile{8, 8, 60, 60};
    auto base = platform::ui::Layer::make(platform::ui::LayerKind::shape);
    base->setImplicitAnimationsEnabled(false);
    base->setAnchorPoint({0, 0});
    base->setFrame({0, 0, 76, 76});
    base->setPath(platform::ui::Path().addRoundedRect(tile, 13.5));
    base->setFillColor(srgb(34, 76, 196));
    base->setShadowColor(Color::black());
    base->setShadowOpacity(0.55);
    base->setShadowRadius(14);
    // Negative y is downwards here, so the shadow falls below the tile.
    base->setShadowOffset({0, -8});
    auto sheen = platform::ui::Layer::make(platform::ui::LayerKind::gradient);
    sheen->setImplicitAnimationsEnabled(false);
    sheen->setAnchorPoint({0, 0});
    sheen->setFrame(tile);
    // The same radius as the tile underneath, or the tile's corners would show around the
    // gradient.
    sheen->setCornerRadius(13.5);
    sheen->setColors({srgb(96, 150, 255), srgb(28, 58, 170)});
    sheen->setStartPoint({0.5, 1});
    sheen->setEndPoint({0.5, 0});
    auto play = platform::ui::Layer::make(platform::ui::LayerKind::shape);
    play->setImplicitAnimationsEnabled(false);
    play->setAnchorPoint({0, 0});
    play->setFrame({0, 0, 76, 76});
    // The corners average to x = (31 + 31 + 53) / 3, about 38.3, and y = 38, so the triangle's
    // weight sits at the middle of the 76-point icon, not its bounding box.
    play->setPath(platform::ui::Path::polygon({{31, 25}, {31, 51}, {53, 38}}));
    play->setFillColor(white(0.95));
    icon->layer().addSublayer(base);
    icon->layer().addSublayer(sheen);
    icon->layer().addSublayer(play);
    return icon;
}

Size fitting(const Label& label) { return label.fittingSize(); }

}  // namespace

// Made in two steps because build() calls shared_from_this(), which works only once a shared_ptr
// owns the view; the constructor is too early for it.
std::shared_ptr<WelcomeView> WelcomeView::create(const Rect& frame, Dependencies dependencies) {
    std::shared_ptr<WelcomeView> view(new WelcomeView(frame, std::move(dependencies)));
    view->build();
    return view;
}

WelcomeView::WelcomeView(const Rect& frame, Dependencies dependencies) : deps_(std::move(dependencies)) {
    setFrame(frame);
    identifier = "welcome";
}

WelcomeView::~WelcomeView() = default;

platform::UserDefaults& WelcomeView::defaults() const {
    return deps_.defaults ? *deps_.defaults : platform::UserDefaults::standard();
}

void WelcomeView::build() {
    layer().setBackgroundColor(srgb(16, 16, 18));
    leftPanel_ = std::make_shared<View>();
    leftPanel_->layer().setMasksToBounds(true);
    leftPanel_->layer().setBackgroundColor(srgb(12, 12, 16));
    addSubview(leftPanel_);
    textureView_ = std::make_shared<View>();
    // The image is centred at its own size, not stretched, and the panel's mask cuts off what
    // reaches past it.
    textureView_->layer().setContentsGravity(platform::ui::ContentsGravity::center);
    // Invisible until showTexture() raises the alpha, at once or with a fade.
    textureView_->setAlphaValue(0);
    leftPanel_->addSubview(textureView_);
    buildLeftPanel();
    headerLabel_ = std::make_shared<Label>();
    headerLabel_->setAttributedText(
        AttributedString().append(localizedText("welcome.continueWatching"), Font::system(10.5, FontWeight::medium), white(0.32), 2.4));
    // Like the header label, the link is made here but becomes a subview only in reloadEntries().
    clearLink_ = std::make_shared<WelcomeClearLink>(localizedText("menu.clearHistory"));
    std::weak_ptr<WelcomeView> weak = std::static_pointer_cast<WelcomeView>(shared_from_this());
    clearLink_->onClick = [weak] {
        if (auto self = weak.lock(); self && self->onClearAll) self->onClearAll();
    };
    setNeedsLayout();
}

void WelcomeView::buildLeftPanel() {
    std::weak_ptr<WelcomeView> weak = std::static_pointer_cast<WelcomeView>(shared_from_this());
    iconView_ = makeIcon();
    leftPanel_->addSubview(iconView_);
    nameLabel_ = makeLabel(localizedText("app.displayName"), Font::system(16, FontWeight::semibold), 0.95);
    leftPanel_->addSubview(nameLabel_);
    versionLabel_ = makeLabel(fillTextFormat(localizedText("welcome.versionFmt"), {deps_.shortVersion + " (" + deps_.buildVersion + ")"}),
                              Font::monospacedDigitSystem(10.5), 0.32);
    leftPanel_->addSubview(versionLabel_);
    openButton_ = std::make_shared<WelcomeOpenButton>(localizedText("welcome.openVideo"), localizedText("welcome.openShortcut"));
    openButton_->onClick = [weak] {
        if (auto self = weak.lock(); self && self->onOpenFile) self->onOpenFile();
    };
    openButton_->onHover = [weak] {
        auto self = weak.lock();
        if (!self) return;
        if (self->deps_.warmOpenPanelLane) self->deps_.warmOpenPanelLane(true);
        if (self->onOpenIntent) self->onOpenIntent();
    };
    openButton_->onHoverEnd = [weak] {
        if (auto self = weak.lock(); self && self->onOpenIntentEnd) self->onOpenIntentEnd();
    };
    leftPanel_->addSubview(openButton_);
    setDefaultLink_ = std::make_shared<WelcomeSetDefaultLink>(localizedText("defaultPlayer.title"));
    // Hidden and transparent together: setDefaultLinkVisible() acts only on a hidden link, and its
    // fade starts from this alpha of 0.
    setDefaultLink_->setHidden(true);
    setDefaultLink_->setAlphaValue(0);
    setDefaultLink_->onClick = [weak] {
        if (auto self = weak.lock(); self && self->onSetDefault) self->onSetDefault();
    };
    setDefaultLink_->onDismiss = [weak] {
        if (auto self = weak.lock()) self->dismissSetDefaultLink();
    };
    leftPanel_->addSubview(setDefaultLink_);
}

// ---- Recent plays ----------------------------------------------------------------

void WelcomeView::reloadEntries() {
    // The rows are thrown away and made anew on each reload, so none can show an entry that the
    // store no longer has.
    entries_ = RecentPlays::loadEntries(defaults());
    for (auto& row : rightRows_) row->removeFromSuperview();
    rightRows_.clear();
    if (emptyListLabel_) emptyListLabel_->removeFromSuperview();
    emptyListLabel_.reset();
    if (!headerLabel_->superview()) addSubview(headerLabel_);
    headerLabel_->setHidden(entries_.empty());
    std::weak_ptr<WelcomeView> weak = std::static_pointer_cast<WelcomeView>(shared_from_this());
    if (!entries_.empty()) {
        // Entries beyond kMaxRows stay in entries_ without a row. Index 0 gets the taller
        // first-row form.
        for (std::size_t i = 0; i < std::min(entries_.size(), kMaxRows); ++i) {
            const RecentPlay entry = entries_[i];
            auto row = std::make_shared<WelcomeRowView>(entry, i == 0);
            // The closure keeps its own copy of the entry, because entries_ is replaced by the
            // next reload while a press may still be under way.
            row->onClick = [weak, entry] {
                if (auto self = weak.lock(); self && self->onPlay) self->onPlay(entry);
            };
            row->onRemove = [weak, path = entry.path] {
                if (auto self = weak.lock()) self->removeEntry(path);
            };
            row->onHover = [weak, path = entry.path] {
                auto self = weak.lock();
                if (!self) return;
                // A warmFile given in the dependencies replaces the shared warmer altogether; only
                // without one is the shared one used.
                if (self->deps_.warmFile) self->deps_.warmFile(path);
                else RecentPlaysWarmer::shared()->warmFile(path, false);
            };
            row->onContextMenu = [weak, path = entry.path](platform::ui::Point at) {
                auto self = weak.lock();
                if (!self || !self->onContextMenu) return;
                // The menu item looks the view up again when it is chosen, since the view may have
                // gone while the menu was open.
                self->onContextMenu(at, {{localizedText("welcome.removeFromList"), [weak, path] {
                                              if (auto s = weak.lock()) s->removeEntry(path);
                                          }}});
            };
            addSubview(row);
            rightRows_.push_back(std::move(row));
        }
    } else {
        emptyListLabel_ = std::make_shared<WelcomeNotice>(localizedText("welcome.emptyList"), Font::system(12), 0.28, true);
        addSubview(emptyListLabel_);
    }
    if (!clearLink_->superview()) addSubview(clearLink_);
    clearLink_->setHidden(entries_.empty());
    // Comes after the rows are made: new rows start out visible and must be hidden when a failure
    // notice is up.
    applyFailureVisibility();
    setNeedsLayout();
}

// Removes the entry on the queue and reloads on the main thread afterwards, so the row stays on
// screen until the store has changed.
void WelcomeView::removeEntry(const std::string& path) {
    const platform::QueuePtr queue = deps_.resumeSaveQueue ? deps_.resumeSaveQueue : resumeSaveQueue();
    std::weak_ptr<WelcomeView> weak = std::static_pointer_cast<WelcomeView>(shared_from_this());
    // A plain pointer goes into the job, which does not keep the store alive: a store given in the
    // dependencies has to outlive the queued removals. The removal is carried out even if the view
    // has gone by then; only the reload is dropped.
    platform::UserDefaults* store = &defaults();
    queue->async([weak, path, store] {
        RecentPlays::removeEntry(path, *store);
        platform::postToMain([weak] {
            if (auto self = weak.lock()) self->reloadEntries();
        });
    });
}

// ---- Notices ----------------------------------------------------------------

void WelcomeView::showNotice(const std::string& text) {
    // An older notice goes at once, without a fade, so two never overlap.
    if (transientNotice_) transientNotice_->removeFromSuperview();
    auto notice = std::make_shared<WelcomeNotice>(text, Font::system(11), 0.45);
    addSubview(notice);
    transientNotice_ = notice;
    setNeedsLayout();
    std::weak_ptr<WelcomeView> weak = std::static_pointer_cast<WelcomeView>(shared_from_this());
    std::weak_ptr<WelcomeNotice> weakNotice = notice;
    // Counted in microseconds so that a fraction of a second survives the conversion to an
    // integer: 2.5 seconds would become 2,500,000.
    platform::postToMainAfter(std::chrono::microseconds(static_cast<std::int64_t>(kNoticeSeconds * 1e6)), [weak, weakNotice] {
        auto self = weak.lock();
        auto label = weakNotice.lock();
        if (self && label) self->fadeOutNotice(label);
    });
}

void WelcomeView::fadeOutNotice(const std::shared_ptr<WelcomeNotice>& notice) {
    // A newer notice took its place: that one has its own timer.
    if (notice != transientNotice_) return;
    // Let go before the fade starts. Layout then leaves the fading notice alone, and a new one
    // arriving within the 0.3 seconds does not remove it early; its superview holds it until the
    // fade ends.
    transientNotice_.reset();
    std::weak_ptr<WelcomeNotice> weakNotice = notice;
    notice->animateAlphaValue(0, 0.3, [weakNotice] {
        if (auto label = weakNotice.lock()) label->removeFromSuperview();
    });
}

void WelcomeView::setDefaultLinkVisible(const std::string& title) {
    if (!setDefaultLink_->isHidden()) return;
    setDefaultLink_->setTitle(title);
    // The title sets the link's width, from which layout() computes its place.
    setNeedsLayout();
    setDefaultLink_->setHidden(false);
    setDefaultLink_->animateAlphaValue(1, 0.3);
}

void WelcomeView::hideSetDefaultLink() {
    if (setDefaultLink_->isHidden()) return;
    std::weak_ptr<WelcomeSetDefaultLink> link = setDefaultLink_;
    setDefaultLink_->animateAlphaValue(0, 0.25, [link] {
        // Shown again meanwhile: the model alpha is 1 then, and it stays.
        if (auto l = link.lock(); l && l->alphaValue() == 0) l->setHidden(true);
    });
}

void WelcomeView::dismissSetDefaultLink() {
    hideSetDefaultLink();
    if (onSetDefaultDismiss) onSetDefaultDismiss();
}

void WelcomeView::showFailureNotice(const std::string& title, const std::string& message, bool retryEnabled,
                                    std::function<void()> retryAction) {
    // The notice's views are made on the first failure and reused by later ones, which change only
    // the texts, the retry state and the action.
    if (!failureNotice_) {
        failureNotice_ = std::make_shared<View>();
        failureNotice_->identifier = "welcomeFailureNotice";
        failureTitle_ = makeLabel({}, Font::system(15, FontWeight::semibold), 0.95);
        failureTitle_->setAlignment(platform::ui::TextAlignment::center);
        failureMessage_ = std::make_shared<View>();
        failureOpenButton_ = std::make_shared<WelcomeBezelButton>(localizedText("emptyState.action.open"));
        failureRetryButton_ = std::make_shared<WelcomeBezelButton>(localizedText("emptyState.action.retry"));
        std::weak_ptr<WelcomeView> weak = std::static_pointer_cast<WelcomeView>(shared_from_this());
        failureOpenButton_->onAction = [weak](platform::ui::Button&) {
            if (auto self = weak.lock()) self->failureOpenClicked();
        };
        failureRetryButton_->onAction = [weak](platform::ui::Button&) {
            if (auto self = weak.lock()) self->failureRetryClicked();
        };
        failureNotice_->addSubview(failureTitle_);
        failureNotice_->addSubview(failureMessage_);
        failureNotice_->addSubview(failureOpenButton_);
        failureNotice_->addSubview(failureRetryButton_);
        addSubview(failureNotice_);
    }
    failureTitle_->setText(title);
    failureMessageText_ = message;
    failureRetryButton_->setEnabled(retryEnabled);
    failureRetryAction_ = std::move(retryAction);
    applyFailureVisibility();
    // The message's lines exist from here on, before the next layout pass.
    layoutFailureNotice();
    setNeedsLayout();
}

void WelcomeView::removeFailureNotice() {
    if (!failureNotice_) return;
    failureNotice_->removeFromSuperview();
    failureNotice_.reset();
    failureTitle_.reset();
    failureMessage_.reset();
    failureOpenButton_.reset();
    failureRetryButton_.reset();
    // Dropped with the views, so whatever the action captured is released as well.
    failureRetryAction_ = nullptr;
    // Must follow the reset above, because it reads failureNotice_ to decide whether the list
    // comes back.
    applyFailureVisibility();
    setNeedsLayout();
}

void WelcomeView::failureOpenClicked() {
    if (onOpenFile) onOpenFile();
}

void WelcomeView::failureRetryClicked() {
    if (failureRetryButton_ && !failureRetryButton_->isEnabled()) return;
    // Runs a copy. The action may itself show or remove a failure notice, which replaces
    // failureRetryAction_, and a function must not be destroyed while it runs.
    if (auto action = failureRetryAction_) action();
}

// The one rule for the right side: a failure notice hides the whole list, and without one the
// header and the clear link still need at least one entry. A transient notice is not affected.
void WelcomeView::applyFailureVisibility() {
    const bool failure = failureNotice_ != nullptr;
    headerLabel_->setHidden(failure || entries_.empty());
    clearLink_->setHidden(failure || entries_.empty());
    if (emptyListLabel_) emptyListLabel_->setHidden(failure);
    for (auto& row : rightRows_) row->setHidden(failure);
}

// ---- Layout ----------------------------------------------------------------

void WelcomeView::layout() {
    const double H = bounds().height();
    leftPanel_->setFrame({0, 0, kPanelWidth, H});
    textureView_->setFrame({0, 0, kPanelWidth, H});
    // The icon and what hangs below it, down to the open button at iconY - 110, are 110 + 76 = 186
    // points high and centred as a block. For H = 500, iconY is 343 - 76 = 267 and the block runs
    // from 157 to 343.
    const double iconY = std::round((H + 186) * 0.5 - 76);
    iconView_->setFrame({87, iconY, 76, 76});
    const Size name = fitting(*nameLabel_);
    nameLabel_->setFrame({std::round((kPanelWidth - name.width) / 2), iconY - 36, name.width, name.height});
    const Size version = fitting(*versionLabel_);
    versionLabel_->setFrame({std::round((kPanelWidth - version.width) / 2), iconY - 54, version.width, version.height});
    const Size open = openButton_->fittingSize();
    openButton_->setFrame({std::round((kPanelWidth - open.width) / 2), iconY - 110, open.width, open.height});
    const Size link = setDefaultLink_->fittingSize();
    // The title's width alone is used for centring, so the room taken by the dismiss mark does not
    // push the title aside.
    const double linkLabelWidth = fitting(*setDefaultLink_->label).width;
    setDefaultLink_->setFrame({std::round((kPanelWidth - linkLabelWidth) * 0.5 - 4), 12, link.width, link.height});
    layoutRightSide();
}

void WelcomeView::layoutRightSide() {
    const double W = bounds().width(), H = bounds().height();
    const Size header = fitting(*headerLabel_);
    headerLabel_->setFrame({274, H - 60, header.width, header.height});
    // Rows are stacked downwards from here. For H = 500 the first, 42 high, spans 388 to 430 and
    // the second, 34 high, 354 to 388. Their width stops at 0 when the view is narrower than 276.
    double top = H - 70;
    for (auto& row : rightRows_) {
        const double h = row->height();
        row->setFrame({264, top - h, std::max(0.0, W - 276), h});
        top -= h;
    }
    if (emptyListLabel_) {
        // Never wider than the right side: a long text wraps onto a second line.
        emptyListLabel_->fitTo(std::max(0.0, W - 276));
        // Read only after fitTo(), which sets the size. The text is then centred between x = 252
        // and the right edge: for W = 700 around 476.
        const Size s = emptyListLabel_->frame().size;
        emptyListLabel_->setFrame({std::round((W + 252) / 2 - s.width / 2), std::round(H / 2 - s.height / 2), s.width, s.height});
    }
    const Size clear = clearLink_->fittingSize();
    clearLink_->setFrame({W - 22 - clear.width, 14, clear.width, clear.height});
    // The fitting size includes a margin of 4 on each side. The label is placed from here because
    // the link has no layout() of its own.
    clearLink_->label->setFrame({4, 4, clear.width - 8, clear.height - 8});
    if (failureNotice_) layoutFailureNotice();
    if (transientNotice_) {
        // Left of the clear-history link when that shows, never under it: a
        // long notice wraps onto a second line (a file name too long for a
        // line is shortened in its middle).
        const double right = clearLink_->isHidden() ? W - 22 : W - 22 - clear.width - 12;
        // For W = 700 and a clear link 80 wide, right is 700 - 22 - 80 - 12 = 586 and the room
        // 312; with the link hidden it is 404.
        const double room = std::max(0.0, right - 274);
        // Only the origin counts here: fitTo() keeps it and fills in the size.
        transientNotice_->setFrame({274, 15, 0, 0});
        transientNotice_->fitTo(room);
    }
}

void WelcomeView::layoutFailureNotice() {
    const double W = bounds().width(), H = bounds().height();
    // The notice starts at x = 274 and ends 22 before the right edge, together 296; the message is
    // inset by 8 more on each side. W = 700 gives 404 and 388.
    const double a = std::max(0.0, W - 296), f = std::max(0.0, a - 16);
    const Size title = fitting(*failureTitle_);
    const Font messageFont = Font::system(12);
    // Goes through a copy of the list, since removing a subview changes the original. The lines
    // are made again on each pass because their breaks depend on the width.
    for (auto sub : std::vector<std::shared_ptr<View>>(failureMessage_->subviews())) sub->removeFromSuperview();
    const std::vector<std::string> lines = wrappedLines(failureMessageText_, messageFont, f, 3);
    // 12 * 1.3 = 15.6 rounds up to 16, so three lines take 48 and stay well below the limit of
    // 200.
    const double lineHeight = std::ceil(messageFont.pointSize * 1.3);
    const double g = std::min(200.0, lineHeight * static_cast<double>(lines.size()));
    // Lines are placed from the top down: with three of them y becomes 32, 16 and 0.
    double y = g;
    for (const std::string& text : lines) {
        auto line = makeLabel(text, messageFont, 0.6);
        line->setAlignment(platform::ui::TextAlignment::center);
        y -= lineHeight;
        line->setFrame({0, y, f, lineHeight});
        failureMessage_->addSubview(line);
    }
    const Size openSize = failureOpenButton_->fittingSize(), retrySize = failureRetryButton_->fittingSize();
    const double l = std::max(openSize.height, retrySize.height);
    // Title, gap of 8, message, gap of 18, buttons. With a title of 18, a message of 48 and
    // buttons of 24 that is 116: the buttons stand at 0, the message at 42 and the title at 98.
    const double m = title.height + 8 + g + 18 + l;
    failureNotice_->setFrame({274, std::round((H - m) / 2), a, m});
    failureTitle_->setFrame({0, m - title.height, a, title.height});
    failureMessage_->setFrame({8, l + 18, f, g});
    const double both = openSize.width + 12 + retrySize.width;
    const double x = std::round((a - both) / 2);
    failureOpenButton_->setFrame({x, 0, openSize.width, l});
    failureRetryButton_->setFrame({x + openSize.width + 12, 0, retrySize.width, l});
}

// ---- Texts ----------------------------------------------------------------

std::vector<std::string> WelcomeView::visibleTexts() const {
    // A visible text with its top left corner, kept so that the texts can be put in order once the
    // whole tree has been walked.
    struct Found {
        double top, x;
        std::string text;
    };
    std::vector<Found> found;
    // A std::function, because the lambda has to call itself for the subviews.
    std::function<void(const View&)> walk = [&](const View& view) {
        // Returns before the subviews are visited, so one hidden or fully transparent view leaves
        // out everything inside it.
        if (view.isHidden() || !(view.alphaValue() > 0)) return;
        if (auto* label = dynamic_cast<const Label*>(&view); label && !label->text().empty()) {
            const Rect b = label->bounds();
            // Converted to this view's coordinates, as labels sit at different depths and their
            // own frames could not be compared. The top is maxY because y grows upwards.
            const platform::ui::Point topLeft = label->convertPointToView({b.minX(), b.maxY()}, this);
            found.push_back({topLeft.y, topLeft.x, label->text()});
        }
        // A button's title is read from the button itself and is recorded even when empty, unlike
        // a label's text.
        if (auto* button = dynamic_cast<const platform::ui::Button*>(&view)) {
            const Rect b = button->bounds();
            const platform::ui::Point topLeft = button->convertPointToView({b.minX(), b.maxY()}, this);
            found.push_back({topLeft.y, topLeft.x, button->attributedTitle().plainText()});
        }
        for (const auto& sub : view.subviews()) walk(*sub);
    };
    walk(*this);
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        if (std::abs(a.top - b.top) > 2) return a.top > b.top;
        return a.x < b.x;
    });
    std::vector<std::string> texts;
    for (auto& f : found) texts.push_back(std::move(f.text));
    return texts;
}

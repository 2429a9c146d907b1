// The on-screen control bar of a player window: 150 points high and as wide as
// the window's content, laid over the bottom of the picture. Over a dark
// gradient, inside a centred content column, it shows the timeline row
// (elapsed time, the progress bar, remaining time) and the control row
// (play/pause, back and forward 5 s on the left; HDR label, XDR chip, Motion+
// chip, rate chip, mute, volume and full screen on the right). Above the
// timeline it shows the hover time bubble and the preview card; behind the
// play button the turbo shock ring; behind the transport buttons a hover glow.
//
// A pure view: it keeps only the values it was last told, never calls the
// engine, and hands every gesture to the player window through `actions`.
// The window drives it through PlayerChromePresenting. While hidden it only
// records what it is told; the next show brings every control up to date.
//
// Main thread only; made only through make().
#pragma once

#include "controls/QXChipButton.hpp"
#include "controls/QXDamageBand.hpp"
#include "controls/QXHoverBubble.hpp"
#include "controls/QXHoverPreviewCard.hpp"
#include "controls/QXIconButton.hpp"
#include "controls/QXPlayPauseButton.hpp"
#include "controls/QXProgressView.hpp"
#include "controls/QXSpinIconButton.hpp"
#include "controls/QXVolumeControl.hpp"
#include "player/ChromeControlActions.hpp"
#include "player/ChromePresentation.hpp"
#include "player/PlayerChromePresenting.hpp"
#include "platform/MainWorkItem.hpp"
#include "platform/NotificationCenter.hpp"
#include "platform/ui/Controls.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QXChromeView : public platform::ui::View, public PlayerChromePresenting {
public:
    static constexpr double kHeight = 150;

    // One appearance of a chip, built fresh for each update.
    struct ChipLamp {
        bool on = false;
        platform::ui::OptionalColor color;
        bool visible = false;
    };
    struct ChipAppearance {
        std::string title;
        std::optional<platform::ui::AttributedString> titleAttributed;
        std::string titleAttributedKey;
        std::optional<platform::ui::AttributedString> compactTitleAttributed;
        platform::ui::Color textColor = platform::ui::Color::white();
        platform::ui::Color fill = platform::ui::Color::clear();
        platform::ui::OptionalColor border;
        double borderWidth = 0;
        std::string tip;
        std::string a11yValue;
        bool enabled = false;
        bool on = false;
        bool lockable = false;
        std::optional<ChipLamp> lamp;
    };
    // One entry of the rate menu: its title, the rate times 100 and whether it is the current rate.
    struct RateMenuItem {
        std::string title;
        int tag = 0;
        bool on = false;
    };

    static std::shared_ptr<QXChromeView> make();
    ~QXChromeView() override;

    // Every gesture leaves the bar through one of these (set by the window,
    // each holding it weakly); an absent one makes the gesture do nothing.
    ChromeControlActions actions;
    // Opens the rate menu over the chip (host space, y up, the chip's frame);
    // the menu answers with rateMenuPicked. Absent: the chip opens nothing.
    std::function<void(const std::vector<RateMenuItem>& items, platform::ui::Rect chipInHost)> rateMenuPresenter;

    // PlayerChromePresenting
    void render(const ChromePresentation& presentation) override;
    void show() override;
    void hide() override;
    void layout(const ChromeBounds& bounds) override;
    void cancelInteractions() override;

    void layoutControls(const platform::ui::Rect& contentBounds);
    void feedDustSnapshot();
    void refreshDamageBands();
    // x in progress-bar coordinates (none: the hover ended), its fraction, whether
    // the pointer moved, and what to ask for.
    enum class HoverRequest { none, preview, commit };
    void updateHover(std::optional<double> x, double ratio, bool pointerMoved, HoverRequest request);
    void endHover(bool animated);
    // Test hook of the window's automation: 0 entered, 1 moved, 2 down,
    // 3 dragged, 4 up, else exited, at the ratio of the progress bar's width.
    void simulatePointer(int kind, double ratio);
    void timelineStyleChanged();

    // Turbo.
    void setTurboLocked(bool locked);
    void setTurboActive(bool on);
    void animateTurboRing();
    bool latestTurbo() const { return latestTurbo_; }

    // Target-action entry points.
    void playTapped();
    void backTapped();
    void fwdTapped();
    void muteTapped();
    void fsTapped();
    void volChanged();
    void rateTapped();
    void rateMenuPicked(int tag);
    void motionSmoothingTapped();
    void xdrTapped();
    std::vector<RateMenuItem> rateMenuItems() const;

    // Render steps that the window and the turbo lock call on their own.
    void renderTurboRate();
    void renderMotionChip();
    void renderXDRChip();
    void renderHDRLabel();
    void layoutTrailingControls(bool animated);

    View* hitTest(platform::ui::Point pointInSuperview) override;

    // Readings.
    bool isBarHidden() const { return isHidden(); }
    QXProgressView& track() const { return *track_; }
    QXPlayPauseButton& playBtn() const { return *playBtn_; }
    QXSpinIconButton& backBtn() const { return *backBtn_; }
    QXSpinIconButton& fwdBtn() const { return *fwdBtn_; }
    QXIconButton& muteBtn() const { return *muteBtn_; }
    QXIconButton& fsBtn() const { return *fsBtn_; }
    QXVolumeControl& volSlider() const { return *volSlider_; }
    QXChipButton& rateChip() const { return *rateChip_; }
    QXChipButton& motionChip() const { return *motionChip_; }
    QXChipButton& xdrChip() const { return *xdrChip_; }
    platform::ui::Label& hdrLabel() const { return *hdrLabel_; }
    platform::ui::Label& curLabel() const { return *curLabel_; }
    platform::ui::Label& remLabel() const { return *remLabel_; }
    QXHoverBubble& bubble() const { return *bubble_; }
    QXHoverPreviewCard& previewCard() const { return *previewCard_; }
    platform::ui::Layer& scrim() const { return *scrim_; }
    platform::ui::Layer& turboRing() const { return *turboRing_; }
    platform::ui::Layer& glowA() const { return *glowA_; }
    platform::ui::Layer& glowB() const { return *glowB_; }
    const std::vector<QXDamageBand>& damageBands() const { return damageBands_; }
    std::uint64_t damageGen() const { return damageGen_; }
    double latestPosition() const { return latestPosition_; }
    bool motionCompact() const { return motionCompact_; }
    bool turboLocked() const { return turboLocked_; }
    std::optional<double> lastHoverX() const { return lastHoverX_; }
    double lastHoverRatio() const { return lastHoverRatio_; }
    bool hoverStationary() const { return hoverStationary_; }
    const std::optional<ChromePresentation>& lastRenderedModel() const { return lastRenderedModel_; }
    // Times the bar finished a hide (the fade ran out while still hidden).
    std::uint64_t completedHides() const { return completedHides_; }

private:
    QXChromeView();
    void construct();

    double duration() const { return actions.durationProvider ? actions.durationProvider() : 0; }
    void handleScrub(double ratio, bool began);
    void handleScrubEnded(double ratio, bool moved);
    void updateTimeLabels(double p, double d);
    void renderPlayButton(bool animated);
    void renderVolume(bool muted, double percent);
    void renderVolumeBoost();
    void renderMuteSymbol(bool muted, double percent);
    void renderHDR(const std::optional<std::string>& description, const std::optional<std::string>& detail);
    void renderMotion(const MotionPresentation& motion);
    void setVolumeFrame(bool animated, const platform::ui::Rect& rect);
    void prepareChipMetrics();
    void applyChipAppearance(const ChipAppearance& a, QXChipButton& chip);
    void runInterfaceAudit();
    bool isInWindow() const { return host() != nullptr; }
    platform::ui::ImageRef previewImageFor(double seconds, bool* exact);

    // Hover and glow.
    void scheduleHoverStill(double interval);
    void hoverStillFired();
    void cancelHoverStill();
    void installGlow();
    void resetGlow();
    void glowEnter(platform::ui::Button& button);
    void glowExit(platform::ui::Button& button);
    bool isTransportButton(const platform::ui::Button* button) const;

    std::shared_ptr<platform::ui::Layer> scrim_;
    std::shared_ptr<QXPlayPauseButton> playBtn_;
    std::shared_ptr<QXSpinIconButton> backBtn_;
    std::shared_ptr<QXSpinIconButton> fwdBtn_;
    std::shared_ptr<QXIconButton> muteBtn_;
    std::shared_ptr<QXIconButton> fsBtn_;
    std::shared_ptr<QXVolumeControl> volSlider_;
    std::shared_ptr<QXChipButton> rateChip_;
    std::shared_ptr<platform::ui::Label> hdrLabel_;
    std::shared_ptr<QXChipButton> motionChip_;
    std::shared_ptr<QXChipButton> xdrChip_;
    std::shared_ptr<QXProgressView> track_;
    std::shared_ptr<platform::ui::Label> curLabel_;
    std::shared_ptr<platform::ui::Label> remLabel_;
    std::shared_ptr<QXHoverBubble> bubble_;
    std::shared_ptr<QXHoverPreviewCard> previewCard_;
    std::shared_ptr<platform::ui::Layer> glowA_;
    std::shared_ptr<platform::ui::Layer> glowB_;
    std::shared_ptr<platform::ui::Layer> turboRing_;

    std::vector<QXDamageBand> damageBands_;
    std::uint64_t damageGen_ = 0;
    platform::NotificationCenter::Registration styleObserver_;
    XDRPresentation xdrPresentation_ = XDRPresentation::none();
    double latestPosition_ = 0;
    double latestDuration_ = 0;
    double currentRate_ = 1;
    bool latestPlaying_ = false;
    double latestVolumePct_ = 100;
    bool latestMuted_ = false;
    VolumeBoostPresentation latestVolumeBoost_ = VolumeBoostPresentation::normal;
    std::optional<std::string> latestHDRDescription_;
    std::optional<std::string> latestHDRDetail_;
    std::map<bool, platform::ui::AttributedString> hdrTitles_;
    platform::ui::Size hdrLabelSize_{0, 0};
    std::optional<bool> renderedHDRKind_;
    std::optional<std::string> renderedHDRDetail_;
    double regularRateWidth_ = 48;
    double regularXDRWidth_ = 48;
    MotionPresentation motionPresentation_ = MotionPresentation::noMedia();
    std::optional<MotionPresentation> turboFrozenMotion_;
    std::optional<ChromePresentation> lastRenderedModel_;
    bool motionCompact_ = false;
    std::optional<double> lastHoverX_;
    double lastHoverRatio_ = 0;
    bool lastImageExact_ = false;
    bool hoverStationary_ = false;
    std::shared_ptr<platform::MainWorkItem> hoverStillTimer_;
    double hoverStillDeadline_ = 0;
    platform::ui::Layer* activeGlow_ = nullptr;
    platform::ui::Button* glowButton_ = nullptr;
    platform::ui::Button* lastGlowButton_ = nullptr;
    double lastGlowExit_ = 0;
    std::string lastCurText_;
    std::string lastRemText_;
    std::int64_t lastCurSec_ = -1;
    std::int64_t lastRemSec_ = -1;
    double lastRenderedRate_ = 0;
    bool rateRendered_ = false;
    bool latestTurbo_ = false;
    bool lastRenderedTurbo_ = false;
    double scrubTargetSec_ = 0;
    bool lampTransitionsSuppressed_ = false;
    bool turboLocked_ = false;
    bool fullFeatureTier_ = false;
    std::uint64_t completedHides_ = 0;
    std::uint64_t visibilityGeneration_ = 0;  // moves with every show and hide
    // The last preview picture converted for the card, by the picture it came from.
    std::shared_ptr<const PresentedImage> previewSource_;
    platform::ui::ImageRef previewConverted_;
};

/*
 * Builds a row of Qt controls over a picture and turns clicks, drags and hovers into calls to the
 * closures in actions_. State comes back separately: the render methods and showScrubTime write
 * the widgets from values the caller passes, and nothing here stores the playback position or the
 * volume. Placement is explicit arithmetic redone by layoutIn or layoutControls, with no Qt layout
 * behind it. Visibility goes through fadeTo and applyOpacity, which keep opacity_, the graphics
 * effect and the widget's shown state in step; hover reads the same opacity_ before showing its
 * label.
 */
#include "ui/ClassicControlBar.hpp"

#include "player/PlaybackTime.hpp"
#include "support/LocalizedText.hpp"
#include "ui/ScrubSlider.hpp"

#include "platform/Log.hpp"

#include <QFontDatabase>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kShowMilliseconds = 150;
constexpr int kHideMilliseconds = 250;
constexpr double kCornerRadius = 8;
// The panel stands in for a dark heads-up material: near-black, mostly opaque.
const QColor kPanelColor(22, 22, 24, 200);
const QColor kHoverLabelColor(0, 0, 0, 153);  // black at 0.6
constexpr int kVolumeMax = 100;
// The slider's upper end once the boost is unlocked; renderVolume switches between the two limits.
constexpr int kBoostedVolumeMax = 500;

const QString kPauseGlyph = QStringLiteral("\u23F8");
const QString kPlayGlyph = QStringLiteral("\u25B6");
const QString kSpeakerGlyph = QString::fromUtf8("\xF0\x9F\x94\x8A");       // U+1F50A
const QString kMutedSpeakerGlyph = QString::fromUtf8("\xF0\x9F\x94\x87");  // U+1F507

// A fixed-pitch font gives every digit the same width, so the running time does not shift as its
// digits change.
QFont digitFont(QFont::Weight weight) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(11);
    font.setWeight(weight);
    return font;
}

QLabel* makeLabel(QWidget* parent, const QString& text, QFont::Weight weight, Qt::Alignment alignment) {
    auto* label = new QLabel(text, parent);
    label->setFont(digitFont(weight));
    label->setAlignment(alignment | Qt::AlignVCenter);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Qt::white);
    label->setPalette(palette);
    return label;
}

// Without a focus policy a click leaves the keyboard focus where it was. An empty action makes the
// button do nothing when clicked.
QPushButton* makeButton(QWidget* parent, const QString& title, std::function<void()> action) {
    auto* button = new QPushButton(title, parent);
    button->setFocusPolicy(Qt::NoFocus);
    button->setFlat(true);
    QPalette palette = button->palette();
    palette.setColor(QPalette::ButtonText, Qt::white);
    button->setPalette(palette);
    QObject::connect(button, &QPushButton::clicked, button, [action = std::move(action)] {
        if (action) action();
    });
    return button;
}

QString timePair(double position, double duration) {
    return QString::fromStdString(formatPlaybackTime(position) + " / " + formatPlaybackTime(duration));
}

}  // namespace

ClassicControlBar::ClassicControlBar(Actions actions, QWidget* parent) : QWidget(parent), actions_(std::move(actions)) {
    setAutoFillBackground(false);

    playButton_ = makeButton(this, kPauseGlyph, actions_.playPause);
    rewindButton_ = makeButton(this, QString::fromStdString(localizedText("chrome.classic.rewind")), actions_.rewind);
    forwardButton_ = makeButton(this, QString::fromStdString(localizedText("chrome.classic.forward")), actions_.forward);
    muteButton_ = makeButton(this, kSpeakerGlyph, actions_.mute);

    slider_ = new ScrubSlider(this);
    slider_->onTrackBegan = [this] {
        if (actions_.sliderPressed) actions_.sliderPressed();
    };
    slider_->onTrackEnded = [this] {
        if (actions_.sliderReleased) actions_.sliderReleased();
    };
    slider_->onHover = [this](std::optional<double> fraction, int x) { hover(fraction, x); };
    connect(slider_, &QSlider::valueChanged, this, [this](int) {
        if (actions_.sliderChanged) actions_.sliderChanged(slider_->fraction());
    });

    timeLabel_ = makeLabel(this, QStringLiteral("00:00 / 00:00"), QFont::Normal, Qt::AlignRight);
    rateLabel_ = makeLabel(this, QStringLiteral("1.0x"), QFont::Medium, Qt::AlignRight);

    volumeSlider_ = new QSlider(Qt::Horizontal, this);
    volumeSlider_->setFocusPolicy(Qt::NoFocus);
    volumeSlider_->setRange(0, kVolumeMax);
    // Set before the connection below, so the starting value is not reported as a change of
    // volume.
    volumeSlider_->setValue(kVolumeMax);
    volumeSlider_->setTracking(true);
    connect(volumeSlider_, &QSlider::valueChanged, this, [this](int value) {
        if (actions_.volume) actions_.volume(value);
    });
    volumeLabel_ = makeLabel(this, QStringLiteral("100%"), QFont::Normal, Qt::AlignHCenter);

    // Made in the parent because the label sits above the bar's own rectangle, where a child of
    // the bar would be clipped.
    hoverTimeLabel_ = makeLabel(parent, QString(), QFont::Normal, Qt::AlignHCenter);
    hoverTimeLabel_->setAutoFillBackground(true);
    QPalette palette = hoverTimeLabel_->palette();
    palette.setColor(QPalette::Window, kHoverLabelColor);
    hoverTimeLabel_->setPalette(palette);
    hoverTimeLabel_->hide();

    // Whether an effect exists is decided here, once: fadeTo takes its absence to mean that the
    // bar must switch at once instead of fading.
    if (!testAttribute(Qt::WA_NativeWindow)) setGraphicsEffect(new QGraphicsOpacityEffect(this));
    applyOpacity(0);
    raise();
    hoverTimeLabel_->raise();
}

// The label belongs to the parent, so the bar has to remove it itself. If the parent deleted it
// first, the QPointer is null and the delete does nothing.
ClassicControlBar::~ClassicControlBar() { delete hoverTimeLabel_.data(); }

void ClassicControlBar::layoutIn(int width, int height) {
    setGeometry(0, height - kHeight, width, kHeight);
    layoutControls();
}

void ClassicControlBar::layoutControls() {
    // Places in the bar, top-left origin; each control is centred in the 48-point height.
    const int w = width();
    // Chained from the left edge. QRect::right() is the last pixel inside, hence each + 1: play
    // covers 8 to 43, so rewind starts at 43 + 1 + 4 = 48, forward at 106 and the time at 168.
    playButton_->setGeometry(8, 8, 36, 32);
    rewindButton_->setGeometry(playButton_->geometry().right() + 1 + 4, 8, 54, 32);
    forwardButton_->setGeometry(rewindButton_->geometry().right() + 1 + 4, 8, 54, 32);
    timeLabel_->setGeometry(forwardButton_->geometry().right() + 1 + 8, 16, 120, 16);
    // Chained from the right edge, so the order matters: each control reads the x of the one
    // placed before it. At a width of 800, mute is at 748, the volume slider at 664, its label at
    // 618 and the rate at 570.
    muteButton_->setGeometry(w - 8 - 44, 8, 44, 32);
    volumeSlider_->setGeometry(muteButton_->x() - 4 - 80, 16, 80, 16);
    volumeLabel_->setGeometry(volumeSlider_->x() - 4 - 42, 16, 42, 16);
    rateLabel_->setGeometry(volumeLabel_->x() - 8 - 40, 16, 40, 16);
    // A narrow window keeps the slider usable; it may then overlap the rate.
    const int x0 = timeLabel_->geometry().right() + 1 + 8;
    // Takes what the two chains leave: at a width of 800 that is 570 - 8 - 296 = 266. Below a
    // width of 594 the minimum of 60 applies.
    slider_->setGeometry(x0, 14, std::max(60, rateLabel_->x() - 8 - x0), 20);
}

// The glyph shows what a click will do, not the current state.
void ClassicControlBar::renderPlaying(bool playing) { playButton_->setText(playing ? kPauseGlyph : kPlayGlyph); }

void ClassicControlBar::renderTimeline(double position, double duration, double rate) {
    timeLabel_->setText(timePair(position, duration));
    // A duration that is zero, negative or NaN puts the slider at the start instead of dividing by
    // it.
    slider_->setFraction(duration > 0 ? position / duration : 0);
    rateLabel_->setText(QString::fromStdString(platform::log::format("%.1fx", rate)));
}

void ClassicControlBar::renderVolume(double percent, bool muted, VolumeBoostPresentation boost) {
    // Keeps the changes below from reaching actions_.volume as if the person had moved the slider.
    const QSignalBlocker blocker(volumeSlider_);
    // The range goes first, since setValue clamps to it: 250 set under a maximum of 100 would end
    // at 100.
    volumeSlider_->setMaximum(boost == VolumeBoostPresentation::unlocked ? kBoostedVolumeMax : kVolumeMax);
    // lround has no usable result for NaN or infinity, so those show as 0.
    const long rounded = std::isfinite(percent) ? std::lround(percent) : 0;
    volumeSlider_->setValue(static_cast<int>(rounded));
    volumeLabel_->setText(QString::number(rounded) + QLatin1Char('%'));
    muteButton_->setText(percent == 0 || muted ? kMutedSpeakerGlyph : kSpeakerGlyph);
}

// Shares its label with renderTimeline, so whichever is called last is what shows.
void ClassicControlBar::showScrubTime(double target, double duration) { timeLabel_->setText(timePair(target, duration)); }

void ClassicControlBar::hover(std::optional<double> fraction, int x) {
    const double duration = actions_.duration ? actions_.duration() : 0;
    if (!hoverTimeLabel_) return;
    if (!fraction || !(duration > 0) || opacity_ <= 0) {
        hoverTimeLabel_->hide();
        return;
    }
    hoverTimeLabel_->setText(QString::fromStdString(formatPlaybackTime(*fraction * duration)));
    hoverTimeLabel_->adjustSize();
    // Adds 4 pixels on each side of the centred text.
    const QSize size(hoverTimeLabel_->width() + 8, 18);
    const QPoint inParent = slider_->mapTo(parentWidget(), QPoint(x, 0));
    // Centred on the pointer but kept inside the parent: with a parent 800 wide and a label 48
    // wide, a pointer at 10 gives 0 and one at 790 gives 752. The inner max keeps the upper bound
    // from falling below 0, which std::clamp does not allow.
    const int left = std::clamp(inParent.x() - size.width() / 2, 0, std::max(0, parentWidget()->width() - size.width()));
    hoverTimeLabel_->setGeometry(left, y() - size.height() - 4, size.width(), size.height());
    hoverTimeLabel_->show();
    hoverTimeLabel_->raise();
}

void ClassicControlBar::fadeIn() { fadeTo(1, kShowMilliseconds); }

void ClassicControlBar::fadeOut() {
    // The bar's opacity effect does not cover this sibling, so it is hidden separately.
    if (hoverTimeLabel_) hoverTimeLabel_->hide();
    fadeTo(0, kHideMilliseconds);
}

void ClassicControlBar::fadeTo(double target, int milliseconds) {
    // At most one animation drives the opacity. A finished one stays until the next fade deletes
    // it here.
    if (fade_) {
        fade_->stop();
        delete fade_;
        fade_ = nullptr;
    }
    if (opacity_ == target) {
        applyOpacity(target);
        return;
    }
    // A native child (the picture's window surface) cannot be see-through: it
    // shows and hides at once.
    if (!graphicsEffect()) {
        applyOpacity(target);
        return;
    }
    fade_ = new QVariantAnimation(this);
    fade_->setDuration(milliseconds);
    // Starts from the current opacity, so a reversal does not jump: a fade-in stopped at 0.4 goes
    // from 0.4 to 0, over the full fade-out time.
    fade_->setStartValue(opacity_);
    fade_->setEndValue(target);
    connect(fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) { applyOpacity(value.toDouble()); });
    fade_->start();
}

void ClassicControlBar::applyOpacity(double opacity) {
    opacity_ = opacity;
    if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(graphicsEffect())) effect->setOpacity(opacity);
    // Hidden outright at 0, because a widget that is merely transparent would still take the
    // mouse.
    setVisible(opacity > 0);
}

void ClassicControlBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // A window of its own over the picture's surface cannot see through:
    // it shows the panel's colour over black.
    if (testAttribute(Qt::WA_NativeWindow)) painter.fillRect(rect(), Qt::black);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath panel;
    panel.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
    painter.fillPath(panel, kPanelColor);
}

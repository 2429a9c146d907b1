// The particle timeline: a band of a few thousand glowing grains that takes
// the place of the drawn seek track. A thin rail of grains runs along the
// centre line; right of the playhead a looser cloud, whose density and
// brightness follow the file's data rate and whose colours follow the
// thumbnails' colour strip; left of it the grains condense into a brighter,
// whiter band that rises into a crest at the playhead; grains near the pointer
// swell, whiten and glow above standard white where the display allows.
//
// The progress view owns the host: it places the host's layer, writes the
// playhead and pointer and reports presses; the control bar hands it each new
// colour strip. The host simulates its grains once per display refresh while
// anything moves, hands them to its renderer, and pauses its display link once
// everything has settled. The display link reaches the host through a weak
// proxy, so a link never keeps a host alive.
//
// Main thread only.
#pragma once

#include "BrimloPlayerZovudArod/QXThumbDustSnapshot.hpp"
#include "controls/QXDamageBand.hpp"
#include "controls/QXDustModel.hpp"
#include "controls/QXDustTuning.hpp"
#include "platform/DisplayLink.hpp"
#include "platform/ui/Geometry.hpp"
#include "platform/ui/Layer.hpp"
#include "platform/ui/View.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace platform::gpu {
class WindowTarget;
}

// One grain as the GPU reads it (32 bytes, the shader's layout).
struct QXDustGrain {
    float pos[2] = {0, 0};          // points of the host layer, y down from its top
    float size = 0;                 // sprite diameter in points
    float lum = 0;                  // brightness; above 1 is extended-range light
    float col[4] = {1, 1, 1, 0};    // linear extended sRGB; w = pointer glow 0...1
};
static_assert(sizeof(QXDustGrain) == 32);

// A scalar animation with a cubic ease-out.
struct QXDustTween {
    float value = 0;
    float from = 0;
    float to = 0;
    float dur = 0;
    float t = 0;

    bool finished() const { return dur <= t; }
    void retarget(float target, float seconds);
    void advance(float dt);
    // Jumps to v, finished.
    void rest(float v);
};

// Draws the host's grains (the GPU side); the host only needs to know whether
// it can draw yet and to hand over each frame.
class QXDustRendering {
public:
    virtual ~QXDustRendering() = default;
    // The pipelines exist: frames can be drawn.
    virtual bool ready() const = 0;
    // The grain count changed (or the pipelines just arrived).
    virtual void ensureBuffers(std::size_t grainCount) = 0;
    // One frame of n grains on a W x H point layer at the backing scale. False
    // only when no drawable was free at once, or the window has not shown the
    // frame before yet (the host asks again at its next tick); true once
    // drawn, or when drawing cannot work now.
    virtual bool render(const QXDustGrain* grains, std::size_t n, float W, float H, float scale,
                        const QXDustTuning& tuning) = 0;
    // The window has not shown the frame drawn before yet, so one drawn now
    // would replace it unseen: the host steps its grains only once a frame
    // can go out (the renderer counts these answers and stops holding back
    // after a few, for a window that is not drawn at all).
    virtual bool holdsFrameBack() { return false; }
    // Extended-range content wanted (switched on at the first hover).
    virtual void setWantsExtendedDynamicRange(bool on) = 0;
    // Where the next frames go: laid over the picture in the window's own
    // surface, their top-left corner at (x, y) window pixels, or (null) into
    // the host's layer. A renderer that has shown frames in a window takes
    // them away from it when told null or when it goes.
    virtual void setWindowPlacement(std::shared_ptr<platform::gpu::WindowTarget> target, int x, int y) {
        (void)target;
        (void)x;
        (void)y;
    }
};

class QXDustHost : public std::enable_shared_from_this<QXDustHost> {
public:
    static std::shared_ptr<QXDustHost> make();
    ~QXDustHost();
    QXDustHost(const QXDustHost&) = delete;
    QXDustHost& operator=(const QXDustHost&) = delete;

    // The surface the strip lives in (the progress view adds it to its tree).
    const std::shared_ptr<platform::ui::Layer>& layer() const { return layer_; }
    const QXDustTuning& tuning() const { return tuning_; }

    // The renderer, once it can draw: installs it, sizes its buffers and
    // requests a frame so the first frame draws at once.
    void installRenderer(std::shared_ptr<QXDustRendering> renderer);
    // The view whose display link drives the host.
    void setView(const std::shared_ptr<platform::ui::View>& view) { view_ = view; }
    // The screen's largest extended-range colour component (1 on a standard
    // display), asked while hovering; none without a screen.
    void setScreenHeadroomProvider(std::function<std::optional<double>()> provider) { headroom_ = std::move(provider); }

    // The colour strip and the media duration in seconds.
    void setSnapshot(std::shared_ptr<const QXThumbDustSnapshot> snapshot, double durationSeconds);
    void setDamageBands(std::vector<QXDamageBand> bands, double durationSeconds);
    void setBounds(const platform::ui::Rect& bounds, double backingScale);
    // Playhead x in points; moves under 0.25 points do not wake the host.
    void setPlayhead(float x);
    void hoverStart(float x);
    void pointerMoved(float x);
    void hoverEnd();
    void press(float x);
    void endPress(bool stillInside);
    void setVisible(bool visible);
    void detach();
    void requestFrame();

    // Seconds between frames while only the playhead moves the grains.
    static constexpr double kRestingFrameInterval = 1.0 / 12;

    // One display-link callback at the link's target time (seconds).
    void tick(double targetTimestamp);
    // Advances the simulation by dt seconds; answers whether everything settled.
    bool step(float dt);

    // Readings.
    std::size_t grainCount() const { return n_; }
    const std::vector<QXDustGrain>& grains() const { return grains_; }
    const std::vector<float>& born() const { return born_; }
    const std::vector<float>& home() const { return home_; }
    const std::vector<float>& uThreshold() const { return u_; }
    const std::vector<bool>& railGrains() const { return rail_; }
    const std::vector<float>& ys() const { return ys_; }
    const std::optional<QXDustBins>& bins() const { return bins_; }
    const std::vector<std::uint8_t>& damageBins() const { return damageBins_; }
    const QXDustModel::SampleBorn& sampleBorn() const { return sampleBorn_; }
    const std::vector<QXDustRGB>& colorCur() const { return colorCur_; }
    const QXDustTween& pressTween() const { return press_; }
    const QXDustTween& openTween() const { return open_; }
    int rebound() const { return rebound_; }
    float width() const { return W_; }
    float height() const { return H_; }
    float backingScale() const { return scale_; }
    float edrAvail() const { return edrAvail_; }
    const std::shared_ptr<platform::DisplayLink>& link() const { return link_; }
    bool isLinkRunning() const { return link_ && !link_->isPaused(); }
    std::uint64_t steps() const { return steps_; }  // taken by ticks

private:
    QXDustHost();
    void seedGrains();
    void rebuildBins(bool logging);
    void rebuildDamageBins();
    void registerSampleBirths(const QXThumbDustSnapshot* snapshot);
    void pressEnded();
    // Tells the renderer where frames go: the window surface the view's host
    // shows its tree through (the strip's place there), or none.
    void placeInWindow(const platform::ui::View& view);

    std::shared_ptr<platform::ui::Layer> layer_;
    QXDustTuning tuning_;
    std::weak_ptr<platform::ui::View> view_;
    std::shared_ptr<QXDustRendering> renderer_;
    std::function<std::optional<double>()> headroom_;

    float W_ = 0;
    float H_ = 0;
    float scale_ = 2;
    platform::ui::Rect viewBounds_{};
    std::size_t n_ = 0;
    std::vector<float> home_, side_, rest_, j2_, j3_, u_;
    std::vector<bool> ember_, rail_;
    std::vector<float> xs_, ys_, born_;
    // Each grain's approach factor for the step length approachDt_ (the
    // display link's steps mostly repeat one length).
    std::vector<float> approach_;
    float approachDt_ = -1;
    bool approachRm_ = false;
    // Beyond this squared distance from the playhead (in units of 9 points)
    // the crest's exponential is 0 in single precision.
    static constexpr float kCrestUnderflow = 110.0f;
    std::vector<QXDustGrain> grains_;
    bool firstFrame_ = true;
    float split_ = 0;
    float px_ = -10000;
    bool hovering_ = false;
    QXDustTween open_;
    QXDustTween press_;
    int rebound_ = 0;
    float edrAvail_ = 0;
    std::optional<QXDustBins> bins_;
    std::uint64_t snapshotGen_ = ~std::uint64_t{0};
    std::int64_t durationUs_ = 0;
    std::vector<QXDustRGB> colorCur_;
    QXDustModel::SampleBorn sampleBorn_;
    bool seenSnapshot_ = false;
    std::shared_ptr<platform::DisplayLink> link_;
    bool visible_ = true;
    double lastTs_ = 0;
    bool frameOwed_ = false;  // the last stepped frame did not go out
    std::uint64_t frames_ = 0;
    std::uint64_t steps_ = 0;
    bool debug_ = false;
    std::shared_ptr<const QXThumbDustSnapshot> pendingSnapshot_;
    std::vector<QXDamageBand> damageBands_;
    std::vector<std::uint8_t> damageBins_;
};

// Draws the particle host's grains on the GPU layer: each frame uploads the
// grain records into the next buffer of a ring of three and draws them twice,
// once as round grains combined by maximum (overlapping grains never add up to
// more than the brightest of them), once as soft additive halos around the
// grains under the pointer. Everything is drawn in linear extended-range colour
// into a half-float layer, so light above standard white stays such on
// displays with extended dynamic range.
//
// The shader is compiled from source on a utility-priority global queue when
// the renderer is attached; the result is installed on the main thread, and
// only while the host still exists. Without a GPU device nothing is ever
// drawn; a shader or pipeline failure is logged and nothing is installed.
//
// In a window whose pictures go straight into its surface the frames are
// drawn into a texture of the renderer's own and laid over the picture there
// by the GPU (WindowTarget::setOverlayTexture): nothing is read back, and the
// controls' pixels above the strip stay as they were. That texture keeps its
// frame, so a frame draws again only the columns where grains changed
// (QXDustRedraw): under the pointer a few hundred grains, not thousands. Elsewhere (the
// offscreen platform, a window that reads its pictures back) each frame is
// read back and becomes the host's layer contents.
//
// Threads: attach, ensureBuffers and render on the main thread; the compile
// touches no renderer state off the main thread.
#pragma once

#include "controls/QXDustHost.hpp"
#include "controls/QXDustRedraw.hpp"
#include "platform/GpuCommandBuffer.hpp"
#include "platform/GpuDevice.hpp"
#include "platform/GpuLayer.hpp"
#include "platform/GpuPipeline.hpp"
#include "platform/GpuTexture.hpp"
#include "platform/GpuWindowTarget.hpp"
#include "platform/ui/Image.hpp"

#include <memory>
#include <mutex>
#include <vector>

class QXDustRenderer : public QXDustRendering {
public:
    struct Pipelines {
        std::shared_ptr<platform::gpu::Device> device;
        std::shared_ptr<platform::gpu::CommandQueue> queue;
        std::shared_ptr<platform::gpu::RenderPipelineState> pso;      // grains, max blending
        std::shared_ptr<platform::gpu::RenderPipelineState> haloPSO;  // halos, additive
        std::shared_ptr<platform::gpu::RenderPipelineState> clearPSO; // clears the columns drawn again
    };

    // A renderer with its layer configured; nothing compiled yet.
    QXDustRenderer();

    // Makes a renderer for the host and queues the shader compile; the host
    // gets the renderer once the pipelines exist (and the host still does).
    // Presented frames become the contents of the host's layer, so the strip
    // composites with the rest of the controls above the picture.
    static std::shared_ptr<QXDustRenderer> attach(const std::shared_ptr<QXDustHost>& host);
    // Builds the pipelines on the calling thread: none without a device; on a
    // compile or pipeline failure logs the reason and answers none.
    static std::optional<Pipelines> compilePipelines();
    // The shader text ("dust_v", "dust_f").
    static const char* shaderSource();
    // A presented half-float frame (linear extended sRGB) as layer contents:
    // sRGB-encoded premultiplied ARGB, light above standard white clamped to
    // what the display shows. Null for another pixel format or an empty frame.
    static platform::ui::ImageRef layerContents(const platform::gpu::PresentedImage& frame, double scale);

    // Main thread: takes the compiled pipelines and gives the layer the device.
    void install(Pipelines pipelines);

    bool ready() const override { return p_.pso && p_.haloPSO && p_.clearPSO && p_.queue; }
    void ensureBuffers(std::size_t grainCount) override;
    bool render(const QXDustGrain* grains, std::size_t n, float W, float H, float scale,
                const QXDustTuning& tuning) override;
    bool holdsFrameBack() override;
    void setWantsExtendedDynamicRange(bool on) override { layer_->setWantsExtendedDynamicRangeContent(on); }
    void setWindowPlacement(std::shared_ptr<platform::gpu::WindowTarget> target, int x, int y) override;
    ~QXDustRenderer() override;
    // Frames go to a window's surface (the last placement named one).
    bool inWindow() const { return windowTarget_ != nullptr; }
    // The texture frames go into when kept from frame to frame: in a window,
    // or without one once setDrawsIntoOwnTexture is on.
    const std::shared_ptr<platform::gpu::Texture>& windowTexture() const { return windowTexture_; }
    // Frames go into the renderer's own kept texture even with no window
    // (where the window path draws them), not to the layer.
    void setDrawsIntoOwnTexture(bool on);
    // Frames drawn into the kept texture over only the columns that changed.
    std::uint64_t framesDrawnInPart() const { return framesInPart_; }
    // How far a grain may move or change before its columns are drawn again
    // (QXDustRedraw's tolerances; 0 and 0: any change). The next frame is whole.
    void setRedrawTolerance(float px, float light) { redraw_ = QXDustRedraw(px, light); }

    // Drawable size in pixels (scale x W, scale x H), set with the host's bounds.
    void setDrawableSize(float W, float H, float scale);
    platform::gpu::Layer& layer() const { return *layer_; }
    std::size_t ringSize() const { return buffers_.size(); }
    std::size_t bufferIndex() const { return bufferIndex_; }
    std::uint64_t framesDrawn() const { return frames_; }
    // Grain points drawn so far (only grains with light are drawn).
    std::uint64_t grainsDrawn() const { return grainsDrawn_; }
    // Halo points drawn so far (only grains whose glow is above kHaloGlowMin get one).
    std::uint64_t halosDrawn() const { return halosDrawn_; }
    static constexpr float kHaloGlowMin = 0.02f;
    // Ticks in a row a frame waits for the window to show the one before.
    static constexpr int kMaxFramesHeldBack = 3;

    static constexpr int kRingSize = 3;

private:
    std::shared_ptr<platform::gpu::Layer> layer_;
    Pipelines p_;
    // A ring of grain buffers being made off the main thread (the device
    // thread may be busy with a first draw for tens of milliseconds).
    struct BufferOrder;
    // Takes a finished order as the ring; true while one is still on its way.
    bool ringOnItsWay();

    std::vector<std::shared_ptr<platform::gpu::Buffer>> buffers_;
    std::shared_ptr<BufferOrder> order_;  // null: none on its way
    std::size_t bufferIndex_ = 0;
    std::uint64_t frames_ = 0;
    std::uint64_t grainsDrawn_ = 0;
    std::uint64_t halosDrawn_ = 0;
    int framesHeldBack_ = 0;
    bool debug_ = false;
    // Window-surface frames: the target, the place and the texture drawn into.
    std::shared_ptr<platform::gpu::WindowTarget> windowTarget_;
    int windowX_ = 0;
    int windowY_ = 0;
    std::shared_ptr<platform::gpu::Texture> windowTexture_;
    bool ownTexture_ = false;
    // What the kept texture holds: the grains as drawn and their look.
    QXDustRedraw redraw_;
    std::uint64_t framesInPart_ = 0;
};

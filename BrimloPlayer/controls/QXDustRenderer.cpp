#include "controls/QXDustRenderer.hpp"

#include "platform/DispatchQueue.hpp"
#include "platform/Env.hpp"
#include "platform/Log.hpp"
#include "platform/ui/Transaction.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

using namespace platform::gpu;

namespace {
Size pixelSize(float W, float H, float scale) {
    const auto px = [](float v) { return v > 0 && v < 16384 ? static_cast<int>(std::lround(v)) : 0; };
    return {px(W * scale), px(H * scale)};
}
}  // namespace

const char* QXDustRenderer::shaderSource() {
    return R"(
#pragma qx_vertex dust_v
#pragma qx_fragment dust_f
#pragma qx_vertex dust_clear_v
#pragma qx_fragment dust_clear_f
struct Grain { vec2 pos; float size; float lum; vec4 col; };
#ifdef QX_STAGE_VERTEX
layout(std430, binding = 0) readonly buffer Grains { Grain grains[]; };
// u: layer width and height in points, backing scale, halo-pass flag.
layout(std140, binding = 1) uniform Frame { vec4 u; };
// h: halo radius, normalised halo amplitude, whitening gain, whitening cap.
layout(std140, binding = 2) uniform Look { vec4 h; };
layout(location = 0) flat out vec3 vRgb;
layout(location = 1) flat out float vLum;
layout(location = 2) flat out float vHalo;
layout(location = 3) flat out float vWhiten;
void dust_v() {
    Grain g = grains[gl_VertexID];
    vec4 clip = vec4(g.pos.x / u.x * 2.0 - 1.0, 1.0 - g.pos.y / u.y * 2.0, 0.0, 1.0);
    float glow = g.col.w;
    float lum = g.lum;
    float pointSize;
    if (u.w > 0.5) {
        pointSize = glow > 0.02 ? h.x * 2.0 * u.z : 0.0;
        if (pointSize <= 0.0) clip = vec4(2.0, 2.0, 0.0, 1.0);
        vHalo = h.y * glow * glow;
    } else {
        pointSize = g.size * u.z;
        if (pointSize < 1.0) {
            lum *= pointSize * pointSize;
            pointSize = 1.0;
        }
        vHalo = -1.0;
    }
    gl_Position = clip;
    gl_PointSize = max(pointSize, 1.0);
    vRgb = g.col.rgb;
    vLum = lum;
    vWhiten = min(h.w, h.z * glow);
}
// A triangle over the whole frame: columns drawn again are cleared inside
// the scissor first.
void dust_clear_v() {
    gl_Position = vec4(float((gl_VertexID & 1) * 4 - 1), float((gl_VertexID & 2) * 2 - 1), 0.0, 1.0);
}
#endif
#ifdef QX_STAGE_FRAGMENT
layout(location = 0) flat in vec3 vRgb;
layout(location = 1) flat in float vLum;
layout(location = 2) flat in float vHalo;
layout(location = 3) flat in float vWhiten;
layout(location = 0) out vec4 color;
void dust_f() {
    vec2 d = gl_PointCoord - vec2(0.5);
    float r2 = 4.0 * dot(d, d);
    if (vHalo >= 0.0) {
        float a = exp(-2.5 * r2) * vHalo;
        color = vec4(mix(vRgb, vec3(1.0), 0.55) * a, a);
    } else {
        if (r2 > 1.0) discard;
        color = vec4(mix(vRgb, vec3(1.0), vWhiten) * vLum, min(1.0, vLum));
    }
}
void dust_clear_f() { color = vec4(0.0); }
#endif
)";
}

QXDustRenderer::QXDustRenderer() : layer_(std::make_shared<Layer>()) {
    debug_ = platform::env::present("QX_DEBUG");
    layer_->setOpaque(false);
    layer_->setFramebufferOnly(true);
    layer_->setMaximumDrawableCount(3);
    layer_->setPixelFormat(PixelFormat::RGBA16Float);
    layer_->setColorSpace("extendedLinearSRGB");
    layer_->setWantsExtendedDynamicRangeContent(false);
}

std::optional<QXDustRenderer::Pipelines> QXDustRenderer::compilePipelines() {
    auto device = Device::shared();
    if (!device || !device->isAvailable()) return std::nullopt;
    platform::Error error;
    auto fail = [&] {
        platform::log::writeLine("[Dust] shader/PSO 失败: " + error.localizedDescription);
        return std::nullopt;
    };
    auto library = device->newLibraryWithSource(shaderSource(), &error);
    if (!library) return fail();
    auto vertex = library->newFunction("dust_v", &error);
    if (!vertex) return fail();
    auto fragment = library->newFunction("dust_f", &error);
    if (!fragment) return fail();
    auto pipeline = [&](BlendOperation op, const char* label) {
        RenderPipelineDescriptor pd;
        pd.label = label;
        pd.vertexFunction = vertex;
        pd.fragmentFunction = fragment;
        auto& a = pd.colorAttachments[0];
        a.pixelFormat = PixelFormat::RGBA16Float;
        a.blendingEnabled = true;
        a.rgbBlendOperation = a.alphaBlendOperation = op;
        a.sourceRGBBlendFactor = a.destinationRGBBlendFactor = BlendFactor::One;
        a.sourceAlphaBlendFactor = a.destinationAlphaBlendFactor = BlendFactor::One;
        return device->newRenderPipelineState(pd, &error);
    };
    Pipelines p;
    p.pso = pipeline(BlendOperation::Max, "dust grains");
    if (!p.pso) return fail();
    p.haloPSO = pipeline(BlendOperation::Add, "dust halos");
    if (!p.haloPSO) return fail();
    {
        auto clearVertex = library->newFunction("dust_clear_v", &error);
        if (!clearVertex) return fail();
        auto clearFragment = library->newFunction("dust_clear_f", &error);
        if (!clearFragment) return fail();
        RenderPipelineDescriptor pd;
        pd.label = "dust clear";
        pd.vertexFunction = clearVertex;
        pd.fragmentFunction = clearFragment;
        pd.colorAttachments[0].pixelFormat = PixelFormat::RGBA16Float;
        p.clearPSO = device->newRenderPipelineState(pd, &error);
        if (!p.clearPSO) return fail();
    }
    p.queue = device->newCommandQueue(&error);
    if (!p.queue) return fail();
    p.device = std::move(device);
    return p;
}

namespace {
float halfToFloat(std::uint16_t h) {
    const std::uint32_t sign = (h >> 15) & 1, exponent = (h >> 10) & 31, mantissa = h & 1023;
    float value;
    if (exponent == 0) value = std::ldexp(static_cast<float>(mantissa), -24);
    else if (exponent == 31) value = mantissa ? 0.0f : 65504.0f;  // not a number draws nothing
    else value = std::ldexp(static_cast<float>(mantissa | 1024), static_cast<int>(exponent) - 25);
    return sign ? -value : value;
}

// sRGB encoding of 0...1 in 4096 steps.
const std::array<std::uint8_t, 4097>& srgbEncodeTable() {
    static const auto table = [] {
        std::array<std::uint8_t, 4097> t{};
        for (std::size_t i = 0; i < t.size(); ++i) {
            const double v = static_cast<double>(i) / 4096.0;
            const double e = v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
            t[i] = static_cast<std::uint8_t>(std::lround(std::clamp(e, 0.0, 1.0) * 255.0));
        }
        return t;
    }();
    return table;
}
}  // namespace

platform::ui::ImageRef QXDustRenderer::layerContents(const PresentedImage& frame, double scale) {
    if (frame.pixelFormat != PixelFormat::RGBA16Float || frame.width <= 0 || frame.height <= 0) return nullptr;
    const std::size_t rowBytes = static_cast<std::size_t>(frame.width) * 8;
    if (frame.bytesPerRow < rowBytes || frame.pixels.size() < frame.bytesPerRow * static_cast<std::size_t>(frame.height))
        return nullptr;
    const auto& encode = srgbEncodeTable();
    auto image = std::make_shared<platform::ui::Image>();
    image->width = frame.width;
    image->height = frame.height;
    image->scale = scale > 0 ? scale : 1;
    image->pixels.resize(static_cast<std::size_t>(frame.width) * static_cast<std::size_t>(frame.height));
    for (int y = 0; y < frame.height; ++y) {
        std::uint16_t row[4];
        const std::uint8_t* src = frame.pixels.data() + frame.bytesPerRow * static_cast<std::size_t>(y);
        std::uint32_t* dst = image->pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(frame.width);
        for (int x = 0; x < frame.width; ++x) {
            std::memcpy(row, src + static_cast<std::size_t>(x) * 8, 8);
            const float a = std::clamp(halfToFloat(row[3]), 0.0f, 1.0f);
            if (!(a > 0)) {
                dst[x] = 0;
                continue;
            }
            std::uint32_t argb = static_cast<std::uint32_t>(std::lround(a * 255.0f)) << 24;
            for (int c = 0; c < 3; ++c) {
                // Unpremultiplied linear value, clamped to standard white, encoded, premultiplied again.
                const float v = std::clamp(halfToFloat(row[c]) / a, 0.0f, 1.0f);
                const auto e = static_cast<float>(encode[static_cast<std::size_t>(v * 4096.0f + 0.5f)]);
                argb |= static_cast<std::uint32_t>(std::lround(e * a)) << (16 - 8 * c);
            }
            dst[x] = argb;
        }
    }
    return image;
}

std::shared_ptr<QXDustRenderer> QXDustRenderer::attach(const std::shared_ptr<QXDustHost>& host) {
    auto renderer = std::make_shared<QXDustRenderer>();
    std::weak_ptr<QXDustHost> weakHost = host;
    // Frames read back (no window surface to draw into) come back on the GPU's
    // handler thread: converted there, shown on the main thread while the
    // host lives (the layer is only touched there), unless frames have gone
    // to a window's surface since.
    std::weak_ptr<platform::ui::Layer> weakLayer = host->layer();
    std::weak_ptr<QXDustRenderer> weakRenderer = renderer;
    renderer->layer_->setPresenter([weakLayer, weakRenderer](const std::shared_ptr<const PresentedImage>& frame) {
        if (!frame) return;
        auto contents = std::const_pointer_cast<platform::ui::Image>(layerContents(*frame, 1));
        if (!contents) return;
        platform::mainQueue()->async([weakLayer, weakRenderer, contents] {
            auto r = weakRenderer.lock();
            if (!r || r->inWindow()) return;
            if (auto l = weakLayer.lock()) {
                contents->scale = l->contentsScale() > 0 ? l->contentsScale() : 1;
                platform::ui::TransactionScope scope(true);
                l->setContents(contents);
            }
        });
    });
    platform::globalQueue(platform::Qos::utility)->async([weakHost, renderer] {
        // A host gone before the compile starts gets nothing either: no
        // device is started (and no driver loaded) for a strip nobody shows.
        if (weakHost.expired()) return;
        auto pipelines = compilePipelines();
        if (!pipelines) return;
        platform::mainQueue()->async([weakHost, renderer, p = std::move(*pipelines)]() mutable {
            auto h = weakHost.lock();
            if (!h) return;
            renderer->install(std::move(p));
            renderer->setDrawableSize(h->width(), h->height(), h->backingScale());
            h->installRenderer(renderer);
        });
    });
    return renderer;
}

QXDustRenderer::~QXDustRenderer() {
    if (windowTarget_) windowTarget_->setOverlayTexture(nullptr, 0, 0);
}

void QXDustRenderer::setWindowPlacement(std::shared_ptr<WindowTarget> target, int x, int y) {
    if (windowTarget_ && windowTarget_ != target) windowTarget_->setOverlayTexture(nullptr, 0, 0);
    if (!target && !ownTexture_) windowTexture_.reset();
    if (debug_ && (windowTarget_ != nullptr) != (target != nullptr))
        platform::log::debug("[Dust] 窗口表面 %d", target ? 1 : 0);
    windowTarget_ = std::move(target);
    windowX_ = x;
    windowY_ = y;
}

void QXDustRenderer::setDrawsIntoOwnTexture(bool on) {
    ownTexture_ = on;
    if (!on && !windowTarget_) windowTexture_.reset();
}

void QXDustRenderer::install(Pipelines pipelines) {
    p_ = std::move(pipelines);
    layer_->setDevice(p_.device);
}

void QXDustRenderer::setDrawableSize(float W, float H, float scale) {
    layer_->setDrawableSize(pixelSize(W, H, scale));
}

struct QXDustRenderer::BufferOrder {
    std::size_t bytes = 0;
    std::mutex mutex;
    bool done = false;                                      // under mutex
    std::vector<std::shared_ptr<platform::gpu::Buffer>> made;  // under mutex
};

void QXDustRenderer::ensureBuffers(std::size_t grainCount) {
    if (!p_.device || grainCount == 0) {
        buffers_.clear();
        order_.reset();
        return;
    }
    // Room for the grains and, after them, the copies of the glowing ones.
    const std::size_t need = 2 * grainCount * sizeof(QXDustGrain);
    if (order_ && order_->bytes >= need) return;
    if (!order_ && !buffers_.empty() && buffers_.front()->length() >= need) return;
    // Made on a utility queue, which waits for the device thread instead of
    // the main thread; frames wait for the ring (render answers false).
    auto order = std::make_shared<BufferOrder>();
    order->bytes = need;
    order_ = order;
    platform::globalQueue(platform::Qos::utility)->async([order, device = p_.device] {
        std::vector<std::shared_ptr<platform::gpu::Buffer>> made;
        for (int i = 0; i < kRingSize; ++i)
            if (auto b = device->newBuffer(order->bytes)) made.push_back(std::move(b));
        std::lock_guard lock(order->mutex);
        order->made = std::move(made);
        order->done = true;
    });
}

bool QXDustRenderer::ringOnItsWay() {
    if (!order_) return false;
    {
        std::lock_guard lock(order_->mutex);
        if (!order_->done) return true;
        buffers_ = std::move(order_->made);
    }
    order_.reset();
    bufferIndex_ = 0;
    return false;
}

bool QXDustRenderer::holdsFrameBack() {
    // Over a window drawn less often than the link ticks (a 30-a-second film
    // under a 60-a-second hover), a frame the window has not shown yet would
    // be replaced unseen: the grains move on and the next tick draws them.
    // A window that is not drawn at all (hidden, the controls gone) holds
    // the frames back only a few ticks.
    if (windowTarget_ && windowTexture_ && framesHeldBack_ < kMaxFramesHeldBack &&
        windowTarget_->overlayTexture() == windowTexture_ && windowTarget_->overlayTextureFrameWaiting()) {
        ++framesHeldBack_;
        return true;
    }
    return false;
}

bool QXDustRenderer::render(const QXDustGrain* grains, std::size_t n, float W, float H, float scale,
                            const QXDustTuning& tuning) {
    if (ringOnItsWay()) return false;
    if (!ready() || n < 1 || buffers_.empty()) return true;
    const Size size = pixelSize(W, H, scale);
    if (!(size.width > 0) || !(size.height > 0)) return true;
    std::shared_ptr<Drawable> drawable;
    std::shared_ptr<Texture> into;
    if (holdsFrameBack()) return false;
    framesHeldBack_ = 0;
    const bool kept = windowTarget_ || ownTexture_;
    if (kept) {
        // One texture is enough: frames are drawn into it and sampled from
        // it on the device thread alone. It keeps each frame, so the next
        // one draws only the columns where grains changed.
        if (!windowTexture_ || windowTexture_->width() != size.width || windowTexture_->height() != size.height) {
            redraw_.reset();
            windowTexture_ = p_.device->newTexture(TextureDescriptor::texture2D(PixelFormat::RGBA16Float, size.width,
                                                                                size.height,
                                                                                TextureUsageRenderTarget |
                                                                                    TextureUsageShaderRead));
            if (!windowTexture_) return true;
        }
        into = windowTexture_;
    } else {
        if (layer_->drawableSize() != size) setDrawableSize(W, H, scale);
        platform::Error error;
        drawable = layer_->nextDrawableWithTimeout(0, &error);
        if (!drawable) return error.code != static_cast<std::int64_t>(platform::gpu::GpuErrorCode::Timeout);
        into = drawable->texture();
    }
    const auto& buffer = buffers_[bufferIndex_];
    const std::size_t room = buffer->length() / sizeof(QXDustGrain);
    const std::size_t count = std::min(n, room);
    const float h[4] = {tuning.haloR, tuning.haloA / std::max(tuning.grainsPerPt * 1.12f * tuning.haloR, 1.0f),
                        tuning.whitenK, tuning.whitenMax};
    const QXDustRedraw::Geometry geometry{W, H, scale, size.width, size.height, h[0], h[1], h[2], h[3]};
    const bool inPart = kept && redraw_.plan(grains, count, geometry, kHaloGlowMin);
    if (inPart && redraw_.spans().empty()) {
        // Nothing changed that shows: the kept frame is this one.
        redraw_.commit(grains, count, geometry, false);
        return true;
    }
    // The frame in runs of slots: each run's grain points, then its halos.
    // The grain pass takes only grains with light: one without (not born, or
    // died out; the host gives it a brightness of exactly 0) draws 0 under
    // the maximum blend over a clear frame whose grains are never negative,
    // and each costs a point's setup on the device all the same. The halo
    // pass takes only the grains that glow (the pointer's few, none at all
    // while it is away). A frame drawn in part takes, for each span, the
    // grains that meet it, in the order a whole frame draws them.
    struct Run {
        QXDustRedraw::Span span;
        std::size_t lit = 0, litCount = 0, halo = 0, haloCount = 0;
    };
    std::vector<Run> runs;
    auto* slots = static_cast<QXDustGrain*>(buffer->contents());
    std::size_t used = 0;
    const auto fill = [&](Run& run, bool whole) {
        const auto meets = [&](std::size_t i) { return whole || redraw_.meets(grains[i], run.span, kHaloGlowMin); };
        run.lit = used;
        for (std::size_t i = 0; i < count && used < room; ++i)
            if (grains[i].lum != 0 && meets(i)) slots[used++] = grains[i];
        run.litCount = used - run.lit;
        run.halo = used;
        for (std::size_t i = 0; i < count && used < room; ++i)
            if (grains[i].col[3] > kHaloGlowMin && meets(i)) slots[used++] = grains[i];
        run.haloCount = used - run.halo;
    };
    if (inPart) {
        for (const QXDustRedraw::Span& span : redraw_.spans()) fill(runs.emplace_back(Run{span}), false);
    }
    // A whole frame, or spans whose grains did not all fit the buffer.
    const bool whole = !inPart || used >= room;
    if (whole) {
        runs.clear();
        used = 0;
        fill(runs.emplace_back(Run{{0, size.width}}), true);
    }
    bufferIndex_ = (bufferIndex_ + 1) % buffers_.size();

    RenderPassDescriptor pass;
    pass.colorAttachments[0] = {into, whole ? LoadAction::Clear : LoadAction::Load, StoreAction::Store, {0, 0, 0, 0}};
    auto cb = p_.queue->commandBuffer();
    auto enc = cb ? cb->renderCommandEncoder(pass) : nullptr;
    if (!enc) {
        redraw_.reset();
        return true;
    }
    float u[4] = {W, H, scale, 0};
    enc->setVertexBuffer(buffer, 0, 0);
    enc->setVertexBytes(h, sizeof h, 2);
    std::size_t lit = 0, halos = 0;
    for (const Run& run : runs) {
        if (!whole) {
            enc->setScissorRect({run.span.x0, 0, run.span.x1 - run.span.x0, size.height});
            enc->setRenderPipelineState(p_.clearPSO);
            enc->drawPrimitives(PrimitiveType::Triangle, 0, 3);
        }
        if (run.litCount > 0) {
            enc->setRenderPipelineState(p_.pso);
            u[3] = 0;
            enc->setVertexBytes(u, sizeof u, 1);
            enc->drawPrimitives(PrimitiveType::Point, static_cast<int>(run.lit), static_cast<int>(run.litCount));
        }
        if (run.haloCount > 0) {
            enc->setRenderPipelineState(p_.haloPSO);
            u[3] = 1;
            enc->setVertexBytes(u, sizeof u, 1);
            enc->drawPrimitives(PrimitiveType::Point, static_cast<int>(run.halo), static_cast<int>(run.haloCount));
        }
        lit += run.litCount;
        halos += run.haloCount;
    }
    grainsDrawn_ += lit;
    halosDrawn_ += halos;
    enc->endEncoding();
    if (drawable) cb->presentDrawable(drawable);
    cb->commit();
    if (kept) {
        redraw_.commit(grains, count, geometry, whole);
        if (!whole) ++framesInPart_;
    }
    // After the commit: the window's next draw samples the finished frame,
    // and encodes it again only where it changed.
    if (windowTarget_) {
        std::optional<std::vector<WindowTarget::Overlay::Changed>> changed;
        if (!whole) {
            changed.emplace();
            for (const Run& run : runs) changed->push_back({run.span.x0, 0, run.span.x1 - run.span.x0, size.height});
        }
        windowTarget_->setOverlayTexture(windowTexture_, windowX_, windowY_, std::move(changed));
    }
    ++frames_;
    if (debug_ && (frames_ == 1 || frames_ % 600 == 0))
        platform::log::debug("[Dust] 帧 %d 颗粒 %d 尺寸 %.0fx%.0f@%.0fx EDR=%d 局部 %llu", static_cast<int>(frames_),
                             static_cast<int>(n), static_cast<double>(W), static_cast<double>(H),
                             static_cast<double>(scale), layer_->wantsExtendedDynamicRangeContent() ? 1 : 0,
                             static_cast<unsigned long long>(framesInPart_));
    return true;
}

#include "output/QXMetalRenderer.hpp"

#include "output/LayerColorSpaces.hpp"
#include "output/VideoPipelines.hpp"

#include "platform/Bundle.hpp"
#include "platform/Clock.hpp"
#include "platform/Env.hpp"
#include "platform/LocalizedFormat.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace qx {

using platform::gpu::PixelFormat;
using platform::gpu::RenderPipelineState;

namespace {

constexpr std::uint32_t kNoKey = 0xFFFFFFFFu;
// Screens whose potential headroom does not pass this are SDR screens.
constexpr double kEdrCapableThreshold = 1.01;
// A headroom change of this many nits or less keeps the output peak.
constexpr float kPeakHysteresisNits = 1.0f;

// QX_EDR_HEADROOM, read once per process, only in automation mode.
double forcedEdrHeadroom() {
    static const double value = [] {
        if (!platform::log::automationEnabled()) return 10.0;
        const double v = platform::env::number("QX_EDR_HEADROOM", 10.0, 0.0, 1e9);
        return v > 0 ? v : 10.0;
    }();
    return value;
}

std::string colorSpaceName(std::int32_t key) {
    auto cs = layerColorSpaceForKey(key);
    return cs ? cs->name : std::string();
}

}  // namespace

void QXPrewarmMetalDevice() {
    platform::globalQueue(platform::Qos::userInitiated)->async([] {
        platform::gpu::Device::shared();
        layerColorSpaceForKey(1);
    });
}

std::shared_ptr<QXMetalRenderer> QXMetalRenderer::initWithLayer(std::shared_ptr<platform::gpu::Layer> layer,
                                                                std::uint32_t logId) {
    const std::int64_t start = platform::clock::uptimeMicros();
    platform::Error error;
    auto device = platform::gpu::Device::shared(&error);
    if (!device || !layer) {
        platform::log::debugCore(logId, "[Renderer] no GPU device: %s", error.localizedDescription.c_str());
        return nullptr;
    }
    const double deviceMs = (platform::clock::uptimeMicros() - start) / 1000.0;
    std::shared_ptr<QXMetalRenderer> r(new QXMetalRenderer());
    r->_qxLogId = logId;
    r->_layer = std::move(layer);
    r->_device = device;

    const std::vector<std::uint8_t> zeros(sizeof(DoviUniforms), 0);
    r->_doviZeroBuf = device->newBuffer(zeros.data(), zeros.size());

    auto& L = *r->_layer;
    L.setDevice(device);
    L.setFramebufferOnly(!platform::env::present("QX_RENDERDUMP"));
    L.setMaximumDrawableCount(platform::env::integer("QX_DRAWABLES", 3, INT32_MIN, INT32_MAX) == 2 ? 2 : 3);

    std::lock_guard lock(r->_cfgMtx);
    r->applyEdrCapabilityLocked(L.edrHeadroom(), L.potentialEdrHeadroom());
    L.setPixelFormat(PixelFormat::BGRA8Unorm);
    L.setWantsExtendedDynamicRangeContent(false);
    r->_layerTagKey = 1;
    L.setColorSpace(colorSpaceName(1));

    r->_queue = device->newCommandQueue();
    r->_textureCache = platform::gpu::TextureCache::create(device);
    r->_submitQueue = platform::makeSerialQueue(platform::log::format("dev.brimloplayer.render-submit.c%u", logId),
                                                platform::Qos::userInteractive);
    r->setUpFramePath();
    const std::int64_t buildStart = platform::clock::uptimeMicros();
    r->buildPipeline();
    platform::log::debugCore(logId, "[Launch] device_ms=%.3f pipeline_ms=%.3f", deviceMs,
                             (platform::clock::uptimeMicros() - buildStart) / 1000.0);
    platform::log::debugCore(logId, "[Renderer] screen EDR current=%.3f capable=%d", r->_displayCurrentEDR,
                             r->_displayEdrCapable ? 1 : 0);
    return r;
}

QXMetalRenderer::~QXMetalRenderer() {
    _compareBuffer.reset();
    _compareConverted.reset();
    if (_textureCache) _textureCache->flush();
}

bool QXMetalRenderer::isReady() const {
    std::lock_guard lock(_cfgMtx);
    return _pipeline != nullptr;
}

void QXMetalRenderer::warmUpGPU() {
    std::shared_ptr<RenderPipelineState> pipeline;
    PixelFormat format;
    {
        std::lock_guard lock(_cfgMtx);
        pipeline = _pipeline;
        format = _layer->pixelFormat();
    }
    if (!_device || !pipeline) return;
    if (format == PixelFormat::Invalid) format = PixelFormat::BGRA8Unorm;
    auto target = _device->newTexture(platform::gpu::TextureDescriptor::texture2D(
        format, 8, 8, platform::gpu::TextureUsageRenderTarget | platform::gpu::TextureUsageShaderRead));
    auto queue = _device->newCommandQueue();
    if (!target || !queue) return;
    auto cb = queue->commandBuffer();
    if (!cb) return;
    platform::gpu::RenderPassDescriptor pass;
    pass.colorAttachments[0].texture = target;
    pass.colorAttachments[0].loadAction = platform::gpu::LoadAction::Clear;
    pass.colorAttachments[0].storeAction = platform::gpu::StoreAction::Store;
    auto enc = cb->renderCommandEncoder(pass);
    const Uniforms u{};
    enc->setRenderPipelineState(pipeline);
    enc->setVertexBytes(&u, sizeof u, 0);
    enc->setFragmentBytes(&u, sizeof u, 0);
    enc->setFragmentBuffer(_doviZeroBuf, 0, 1);
    enc->drawPrimitives(platform::gpu::PrimitiveType::Triangle, 0, 3);
    enc->endEncoding();
    cb->commit();
    cb->waitUntilCompleted();
}

// ------------------------------------------------------------------ session set-up

void QXMetalRenderer::setColorimetryWithPrimaries(std::int32_t primaries, std::int32_t transfer,
                                                  std::int32_t colorspace, std::int32_t range, float peakNits) {
    {
        std::lock_guard lock(_cfgMtx);
        _logNextPresent = true;
        _color = colorDescriptionFromStream(primaries, transfer, colorspace, range, peakNits);
        _range = _color.fullRange ? 1 : 0;
        _bits = 8;
        _peakNits = _color.peakNits;
    }
    applyOutputMode();
}

void QXMetalRenderer::setSampleAspect(float aspect) {
    std::lock_guard lock(_cfgMtx);
    _sampleAspect = (aspect > 0.01f && aspect < 100.0f) ? aspect : 1.0f;
}

void QXMetalRenderer::setStreamOrientationTurns(std::int32_t turns, bool mirrored) {
    std::lock_guard lock(_cfgMtx);
    _streamOrientation = VideoOrientation{static_cast<std::uint8_t>(turns & 3), mirrored};
}

void QXMetalRenderer::setDoviMappingEnabled(bool enabled) {
    std::lock_guard lock(_cfgMtx);
    _doviMappingEnabled = enabled;
}

void QXMetalRenderer::setDoviIPT(bool ipt) {
    {
        std::lock_guard lock(_cfgMtx);
        _doviIPT = ipt;
        if (ipt) {
            _doviMappingEnabled = true;
            _color.hdr = true;
            _color.matrix = kMatrixBT2020;
            _color.transfer = kTransferPQ;
            _color.gamut = kGamutBT2020;
        }
    }
    applyOutputMode();
}

// ------------------------------------------------------------------ output mode

std::int32_t QXMetalRenderer::wantedOutputModeLocked() const {
    return _displayEdrCapable && (_color.hdr || _sdrBoostRequested) ? kOutputEDR : kOutputSDR;
}

std::int32_t QXMetalRenderer::wantedLayerKeyLocked() const {
    return sdrLayerColorKey(_color.hdr, _color.gamut, _color.transfer);
}

bool QXMetalRenderer::readyLocked() const {
    return _pipeline && (!_doviMappingEnabled || _doviPipeline) && _textureCache;
}

void QXMetalRenderer::applyEdrCapabilityLocked(double current, double potential) {
    if (platform::env::present("QX_FORCE_EDR")) {
        potential = 10.0;
        current = forcedEdrHeadroom();
    }
    if (platform::env::present("QX_NO_EDR")) potential = 1.0;
    _displayEdrCapable = potential > kEdrCapableThreshold;
    _displayCurrentEDR = current;
}

void QXMetalRenderer::applyOutputMode() {
    std::weak_ptr<QXMetalRenderer> weak = weak_from_this();
    platform::postToMain([weak] {
        if (auto self = weak.lock()) self->applyOutputModeOnMain();
    });
}

void QXMetalRenderer::applyOutputModeOnMain() {
    assert(platform::isMainThread());
    std::vector<std::shared_ptr<BarrierWaiter>> waiters;
    {
        std::lock_guard lock(_cfgMtx);
        applyOutputModeLocked();
        if (!_doviOutputWaiters.empty() && readyLocked()) waiters.swap(_doviOutputWaiters);
    }
    for (auto& w : waiters) w->fire(true);
}

void QXMetalRenderer::setLayerColorKeyLocked(std::int32_t key) {
    _layer->setColorSpace(colorSpaceName(key));
    _layerTagKey = key;
}

void QXMetalRenderer::applyOutputModeLocked() {
    const std::int32_t wanted = wantedOutputModeLocked();
    if (wanted == _outputMode) {
        if (wanted == kOutputEDR) {
            qxSetDisplayEDRHeadroomLocked(_displayCurrentEDR);
        } else {
            const std::int32_t key = wantedLayerKeyLocked();
            if (key != _layerTagKey) setLayerColorKeyLocked(key);
        }
        if (_pipeline && (!_doviMappingEnabled || _doviPipeline)) return;
    } else {
        _outputMode = wanted;
        _cfgGeneration.fetch_add(1, std::memory_order_acq_rel);
        if (wanted == kOutputEDR) {
            _displayPeakNits = static_cast<float>(std::max(_displayCurrentEDR, 1.0) * 100.0);
            _layer->setPixelFormat(PixelFormat::RGBA16Float);
            _layer->setWantsExtendedDynamicRangeContent(true);
            _layer->setColorSpace(kLayerColorSpaceExtendedDisplayP3);
        } else {
            _displayPeakNits = 1000.0f;
            _layer->setPixelFormat(PixelFormat::BGRA8Unorm);
            _layer->setWantsExtendedDynamicRangeContent(false);
            setLayerColorKeyLocked(wantedLayerKeyLocked());
        }
        {
            std::lock_guard specLock(_specMtx);
            _specPipeline.reset();
            _specPipeline2.reset();
            _specPipelineKey = _specPipelineKey2 = kNoKey;
        }
        // Their attachment format is fixed at build; the process cache keeps them.
        _pipeline.reset();
        _doviPipeline.reset();
    }
    buildPipeline();
    if (platform::log::debugEnabled()) {
        const char* path = _outputMode == kOutputEDR ? (_color.hdr ? "EDR passthrough of HDR content"
                                                                   : "EDR boost of SDR content")
                                                     : (_color.hdr ? "SDR tone mapping" : "SDR");
        platform::log::debugCore(_qxLogId, "[Renderer] output %s hdr=%d capable=%d headroom=%.3f peak=%.1f", path,
                                 _color.hdr ? 1 : 0, _displayEdrCapable ? 1 : 0, _displayCurrentEDR,
                                 static_cast<double>(_displayPeakNits));
    }
}

void QXMetalRenderer::qxSetDisplayEDRHeadroomLocked(double headroom) {
    _displayCurrentEDR = headroom;
    if (_outputMode != kOutputEDR) return;
    const float peak = static_cast<float>(std::max(headroom, 1.0) * 100.0);
    if (std::fabs(peak - _displayPeakNits) > kPeakHysteresisNits) {
        platform::log::debugCore(_qxLogId, "[Renderer] EDR peak %.1f -> %.1f nits",
                                 static_cast<double>(_displayPeakNits), static_cast<double>(peak));
        _displayPeakNits = peak;
    }
}

void QXMetalRenderer::synchronizeOutputModeWithCompletion(std::function<void(bool)> completion) {
    std::shared_ptr<BarrierWaiter> waiter;
    {
        std::unique_lock lock(_cfgMtx);
        const std::int32_t wanted = wantedOutputModeLocked();
        bool work;
        if (wanted == kOutputEDR || wanted != _outputMode) work = wanted != _outputMode;
        else work = wantedLayerKeyLocked() != _layerTagKey;
        work = work || !_pipeline || (_doviMappingEnabled && !_doviPipeline) || !_textureCache;
        if (!work) {
            if (_outputMode == kOutputEDR) qxSetDisplayEDRHeadroomLocked(_displayCurrentEDR);
            lock.unlock();
            if (completion) completion(true);
            return;
        }
        if (completion && _doviMappingEnabled) {
            waiter = std::make_shared<BarrierWaiter>();
            waiter->completion = completion;
            _doviOutputWaiters.push_back(waiter);
        }
    }
    std::weak_ptr<QXMetalRenderer> weak = weak_from_this();
    platform::postToMain([weak, waiter, completion = std::move(completion)] {
        auto self = weak.lock();
        if (!self) {
            // The renderer went away: nothing can become ready.
            if (waiter) waiter->fire(false);
            else if (completion) completion(false);
            return;
        }
        if (waiter && waiter->fired.load()) return;
        self->applyOutputModeOnMain();
        bool ready;
        {
            std::lock_guard lock(self->_cfgMtx);
            ready = self->readyLocked();
            if (waiter) {
                auto& ws = self->_doviOutputWaiters;
                ws.erase(std::remove(ws.begin(), ws.end(), waiter), ws.end());
            }
        }
        if (waiter) waiter->fire(ready);
        else if (completion) completion(ready);
    });
}

void QXMetalRenderer::updateOutputModeWithMaxEDR(double current, double potential) {
    {
        std::lock_guard lock(_cfgMtx);
        applyEdrCapabilityLocked(current, potential);
    }
    applyOutputMode();
}

void QXMetalRenderer::setDisplayEDRHeadroom(double headroom) {
    std::lock_guard lock(_cfgMtx);
    qxSetDisplayEDRHeadroomLocked(headroom);
}

void QXMetalRenderer::setSDRBoostEnabled(bool enabled) {
    {
        std::lock_guard lock(_cfgMtx);
        if (_sdrBoostRequested == enabled) return;
        _sdrBoostRequested = enabled;
    }
    applyOutputMode();
}

bool QXMetalRenderer::sdrBoostEnabled() const {
    std::lock_guard lock(_cfgMtx);
    return _sdrBoostRequested;
}

bool QXMetalRenderer::displayEdrCapable() const {
    std::lock_guard lock(_cfgMtx);
    return _displayEdrCapable;
}

double QXMetalRenderer::displayEDRHeadroom() const {
    std::lock_guard lock(_cfgMtx);
    return std::max(_displayCurrentEDR, 1.0);
}

std::string QXMetalRenderer::outputModeDescription() const {
    std::lock_guard lock(_cfgMtx);
    const double headroom = std::max(_displayCurrentEDR, 1.0);
    if (_color.hdr && _outputMode == kOutputEDR)
        return platform::formatLocalized(platform::localizedString("renderer.edrPassthroughFmt"), headroom);
    if (_color.hdr) return platform::localizedString("renderer.sdrToneMapped");
    if (_outputMode == kOutputEDR && _sdrBoostRequested)
        return platform::formatLocalized(platform::localizedString("renderer.xdrBoostFmt"), headroom);
    return "SDR";
}

std::optional<std::string> QXMetalRenderer::doviProcessingDescription() const { return std::nullopt; }

// ------------------------------------------------------------------ picture operations

void QXMetalRenderer::setAspectMode(std::int32_t mode) {
    std::lock_guard lock(_cfgMtx);
    _aspectMode = mode;
}

void QXMetalRenderer::setRotation(std::int32_t degrees) {
    std::lock_guard lock(_cfgMtx);
    const std::int64_t normalised = ((static_cast<std::int64_t>(degrees) % 360) + 360) % 360;
    _rotation = static_cast<std::int32_t>(normalised / 90);
}

void QXMetalRenderer::setMirror(std::int32_t mirror) {
    std::lock_guard lock(_cfgMtx);
    _mirror = mirror;
}

void QXMetalRenderer::setForcedAspect(float aspect) {
    std::lock_guard lock(_cfgMtx);
    _forcedAspect = (aspect > 0.1f && aspect < 10.0f) ? aspect : 0.0f;
}

void QXMetalRenderer::setCropAspect(float aspect) {
    std::lock_guard lock(_cfgMtx);
    _cropAspect = (aspect > 0.1f && aspect < 10.0f) ? aspect : 0.0f;
}

void QXMetalRenderer::resetPictureTransform() {
    std::lock_guard lock(_cfgMtx);
    _forcedAspect = _cropAspect = 0.0f;
    _rotation = _mirror = 0;
}

void QXMetalRenderer::setBrightness(float value) {
    std::lock_guard lock(_cfgMtx);
    _brightness = value;
}
void QXMetalRenderer::setContrast(float value) {
    std::lock_guard lock(_cfgMtx);
    _contrast = value;
}
void QXMetalRenderer::setSaturation(float value) {
    std::lock_guard lock(_cfgMtx);
    _saturation = value;
}
void QXMetalRenderer::setGamma(float value) {
    std::lock_guard lock(_cfgMtx);
    _gamma = value;
}

void QXMetalRenderer::setViewportPixelSize(double width, double height) {
    // NaN fails both tests too; sizes beyond the largest texture are refused.
    if (!(width > 0 && height > 0) || width > platform::gpu::kMaxTextureDimension ||
        height > platform::gpu::kMaxTextureDimension)
        return;
    std::lock_guard lock(_cfgMtx);
    _viewportPixelSize[0] = width;
    _viewportPixelSize[1] = height;
    _layer->setDrawableSize({static_cast<int>(std::lround(width)), static_cast<int>(std::lround(height))});
    _cfgGeneration.fetch_add(1, std::memory_order_acq_rel);
}

void QXMetalRenderer::setSubtitleTexture(std::shared_ptr<platform::gpu::Texture> texture) {
    std::lock_guard lock(_submitMtx);
    _subtitleTexture = std::move(texture);
}
std::shared_ptr<platform::gpu::Texture> QXMetalRenderer::subtitleTexture() const {
    std::lock_guard lock(_submitMtx);
    return _subtitleTexture;
}
void QXMetalRenderer::setSubtitleRect(PixelRect rect) {
    std::lock_guard lock(_submitMtx);
    _subtitleRect = rect;
}
PixelRect QXMetalRenderer::subtitleRect() const {
    std::lock_guard lock(_submitMtx);
    return _subtitleRect;
}

void QXMetalRenderer::setCompareBuffer(platform::PixelBufferRef buffer) {
    std::lock_guard lock(_cfgMtx);
    if (!buffer) _compareConverted.reset();
    _compareBuffer = std::move(buffer);
}

void QXMetalRenderer::setCompareSplitEnabled(bool enabled) {
    std::lock_guard lock(_cfgMtx);
    _compareSplitEnabled = enabled;
}

// ------------------------------------------------------------------ frames

bool QXMetalRenderer::updateColorimetryFromFrame(const platform::PixelBuffer& frame) {
    const bool changed = refineColorDescriptionFromFrame(frame.attachments(), _color);
    const std::int32_t wanted = wantedOutputModeLocked();
    const bool drawable = wanted == _outputMode && (wanted == kOutputEDR || wantedLayerKeyLocked() == _layerTagKey);
    if (drawable) {
        if (changed) applyOutputMode();
        return false;
    }
    scheduleFrameOutputModeTransitionLocked();
    return true;
}

void QXMetalRenderer::scheduleFrameOutputModeTransitionLocked() {
    if (_outputModeSwitchPending.exchange(true)) return;
    std::weak_ptr<QXMetalRenderer> weak = weak_from_this();
    platform::postToMain([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->applyOutputModeOnMain();
        self->_outputModeSwitchPending.store(false);
        self->queueSubmitDrain();
    });
}

void QXMetalRenderer::setSubmitDrainHandler(std::function<void()> handler) {
    std::lock_guard lock(_submitMtx);
    _submitDrainHandler = std::move(handler);
}

void QXMetalRenderer::queueSubmitDrain() {
    std::weak_ptr<QXMetalRenderer> weak = weak_from_this();
    _submitQueue->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        std::function<void()> handler;
        {
            std::lock_guard lock(self->_submitMtx);
            handler = self->_submitDrainHandler;
        }
        if (handler) handler();
    });
}

// ------------------------------------------------------------------ pipelines

std::shared_ptr<RenderPipelineState> QXMetalRenderer::buildGenericPipelineDovi(bool dovi) {
    auto& pipelines = VideoPipelines::shared();
    auto lib = pipelines.library(_device, _qxLogId);
    if (!lib) return nullptr;
    _shaderLib = lib;
    return pipelines.genericPipeline(_device, _layer->pixelFormat(), dovi, _qxLogId);
}

void QXMetalRenderer::buildPipeline() {
    if (!_pipeline) _pipeline = buildGenericPipelineDovi(false);
    if (_doviMappingEnabled && !_doviPipeline) _doviPipeline = buildGenericPipelineDovi(true);
    _pipelineReady.store(_pipeline != nullptr, std::memory_order_release);
}

std::uint32_t QXMetalRenderer::specKeyHdr(bool hdr, bool dovi, std::int32_t gamut, bool sdrInHdrLayer) const {
    SpecKeyFields f;
    f.matrix = _color.matrix;
    f.transfer = _color.transfer;
    f.tenBit = _bits == 10;
    f.fullRange = (_range & 1) != 0;
    f.hdr = hdr;
    f.dovi = dovi;
    f.edr = (_outputMode & 1) != 0;
    f.sdrInHdrLayer = sdrInHdrLayer;
    f.planar = (_planar & 1) != 0;
    f.sdrBoost = _sdrBoostRequested && !_color.hdr && _outputMode == kOutputEDR;
    f.gamut = gamut;
    return encodeSpecKey(f);
}

std::uint32_t QXMetalRenderer::currentSpecKey() const {
    return specKeyHdr(_color.hdr, _doviIPT, _color.gamut, false);
}

void QXMetalRenderer::buildSpecializedPipelineForKey(std::uint32_t key) {
    bool expected = false;
    if (!_specBuilding.compare_exchange_strong(expected, true)) return;  // the draw asks again later
    std::weak_ptr<QXMetalRenderer> weak = weak_from_this();
    platform::globalQueue(platform::Qos::utility)->async([weak, key] {
        auto self = weak.lock();
        if (!self) return;
        const std::int64_t start = platform::clock::uptimeMicros();
        bool cacheHit = false;
        platform::Error error;
        auto pipeline = VideoPipelines::shared().specialisedPipeline(self->_device, key, self->_qxLogId, &cacheHit,
                                                                     &error);
        if (pipeline) {
            {
                std::lock_guard lock(self->_specMtx);
                self->publishSpecPipelineLocked(std::move(pipeline), key);
            }
            if (cacheHit) platform::log::debugCore(self->_qxLogId, "[Renderer] specialised pipeline %x from cache", key);
            else
                platform::log::debugCore(self->_qxLogId, "[RendererTiming] specialised %x built in %.3f ms", key,
                                         (platform::clock::uptimeMicros() - start) / 1000.0);
        } else {
            self->_specFailedKey.store(key);
            platform::log::printf("[c%u][Renderer] specialised pipeline %x failed: %s %s", self->_qxLogId, key,
                                  error.localizedDescription.c_str(),
                                  error.stringInfo(platform::gpu::kGpuErrorLogKey).c_str());
        }
        self->_specBuilding.store(false);
    });
}

void QXMetalRenderer::publishSpecPipelineLocked(std::shared_ptr<RenderPipelineState> pipeline, std::uint32_t key) {
    if (_specPipeline && _specPipelineKey != key) {
        _specPipeline2 = std::move(_specPipeline);
        _specPipelineKey2 = _specPipelineKey;
    }
    _specPipeline = std::move(pipeline);
    _specPipelineKey = key;
}

std::shared_ptr<RenderPipelineState> QXMetalRenderer::selectPipelineLocked(std::uint32_t specKey, bool dovi) {
    static const bool noSpec = platform::env::present("QX_NO_SPEC");
    if (!noSpec) {
        {
            std::lock_guard lock(_specMtx);
            if (_specPipeline && _specPipelineKey == specKey) return _specPipeline;
            if (_specPipeline2 && _specPipelineKey2 == specKey) return _specPipeline2;
        }
        if (specKey != _specFailedKey.load()) buildSpecializedPipelineForKey(specKey);
    }
    return dovi ? _doviPipeline : _pipeline;
}

QXMetalRenderer::Snapshot QXMetalRenderer::snapshot() const {
    std::lock_guard lock(_cfgMtx);
    Snapshot s{};
    s.outputMode = _outputMode;
    s.layerTagKey = _layerTagKey;
    s.primaries = _color.matrix;
    s.transfer = _color.transfer;
    s.range = _range;
    s.bits = _bits;
    s.hasHdr = _color.hdr ? 1 : 0;
    s.planar = _planar;
    s.sourceGamut = _color.gamut;
    s.doviMappingEnabled = _doviMappingEnabled;
    s.doviIPT = _doviIPT;
    s.edrCapable = _displayEdrCapable;
    s.displayCurrentEDR = _displayCurrentEDR;
    s.displayPeakNits = _displayPeakNits;
    s.peakNits = _peakNits;
    s.sampleAspect = _sampleAspect;
    s.forcedAspect = _forcedAspect;
    s.cropAspect = _cropAspect;
    s.aspectMode = _aspectMode;
    s.rotation = _rotation;
    s.mirror = _mirror;
    s.orientation = _streamOrientation;
    s.brightness = _brightness;
    s.contrast = _contrast;
    s.saturation = _saturation;
    s.gamma = _gamma;
    s.viewportWidth = _viewportPixelSize[0];
    s.viewportHeight = _viewportPixelSize[1];
    s.pipeline = _pipeline;
    s.doviPipeline = _doviPipeline;
    std::lock_guard specLock(_specMtx);
    s.specKey1 = _specPipelineKey;
    s.specKey2 = _specPipelineKey2;
    return s;
}

}  // namespace qx

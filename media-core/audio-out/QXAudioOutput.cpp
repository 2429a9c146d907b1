// QXAudioOutput: creation, set-up of the unit and playback control.
#include "audio-out/QXAudioOutput.hpp"

#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"

#include <cmath>

namespace {

std::unique_ptr<platform::AudioOutputUnit> makeDefaultUnit() {
    std::unique_ptr<platform::AudioOutputUnit> unit;
    if (platform::AudioOutputUnit::createDefaultOutput(&unit) != 0) return nullptr;
    return unit;
}

constexpr float kMaxVolume = 5.0f;

}  // namespace

std::shared_ptr<QXAudioOutput> QXAudioOutput::create(UnitFactory factory) {
    return std::shared_ptr<QXAudioOutput>(new QXAudioOutput(std::move(factory)));
}

QXAudioOutput::QXAudioOutput(UnitFactory factory)
    : factory_(factory ? std::move(factory) : UnitFactory(makeDefaultUnit)),
      _ringBuf(new float[static_cast<std::size_t>(kRingFrames) * kMaxChannels]()) {}

QXAudioOutput::~QXAudioOutput() {
    stop();
    removeDeviceListener();
    std::lock_guard lock(unitMtx_);
    if (_unit) {
        _unit->uninitialize();
        _unit.reset();
    }
}

bool QXAudioOutput::configureUnitFormatLocked(const AudioOutputLayout& layout) {
    if (_unit->setStreamFormat(platform::makeFloatInterleavedFormat(kSampleRate, static_cast<std::uint32_t>(layout.channels))) != 0)
        return false;
    return installChannelMapLocked(layout);
}

bool QXAudioOutput::setup() {
    AudioOutputLayout layout;
    {
        std::lock_guard lock(_layoutMtx);
        if (!_negotiatedOnce) negotiateLayoutLocked();
        layout = _negotiated;
    }
    // The unit is made without holding a lock: a device may take a while to
    // open, and start() from the main thread must not wait for it.
    std::unique_ptr<platform::AudioOutputUnit> unit = factory_();
    if (!unit) return false;

    std::lock_guard unitLock(unitMtx_);
    _unit = std::move(unit);
    if (!configureUnitFormatLocked(layout)) {
        layout = AudioOutputLayout::stereo(layout.deviceChannels);
        if (!configureUnitFormatLocked(layout)) {
            _unit.reset();
            return false;
        }
    }
    platform::AURenderCallbackStruct cb{&QXAudioOutput::renderCallback, this};
    if (_unit->setRenderCallback(cb) != 0 || _unit->initialize() != 0) {
        _unit.reset();
        return false;
    }
    if (_unit->setVolume(1.0f) != 0) {
        _unit->uninitialize();
        _unit.reset();
        return false;
    }

    bool pending;
    {
        std::lock_guard lock(_layoutMtx);
        if (layout.channels != _channels.load()) resetInvalidateSettingChannels(layout.channels);
        _applied = layout;
        _appliedOnce = true;
        negotiateLayoutLocked();  // the device may have changed meanwhile
        pending = _layoutPending;
    }
    platform::log::debug("[Audio] 输出布局：%s（%d 路 → 设备 %d 路%s）", qx::outputLayoutName(layout.mask), layout.channels,
                         layout.deviceChannels, "");

    _ready.store(true, std::memory_order_release);
    if (_startRequested.exchange(false) && !_running.load()) {
        startUnitLocked();
        // A stop that arrived during set-up wins.
        if (!_desiredRunning.load() && _running.load()) {
            _unit->stop();
            _running.store(false, std::memory_order_release);
        }
    }

    std::weak_ptr<QXAudioOutput> weak = weak_from_this();
    platform::postToMain([weak, pending] {
        auto self = weak.lock();
        if (!self) return;
        self->installDeviceListener();
        if (pending) self->handleDefaultDeviceChanged();
    });
    return true;
}

void QXAudioOutput::markSetupFailed() {
    _dead.store(true, std::memory_order_release);
    wakeWriter();
}

void QXAudioOutput::startUnitLocked() {
    if (!_unit) return;
    _dspStartGeneration.fetch_add(1, std::memory_order_acq_rel);  // the render thread fades in
    // Running is published before the first callback can come, so a writer
    // never counts stale slots as free while the render thread reads them.
    _running.store(true, std::memory_order_release);
    if (_unit->start() != 0) _running.store(false, std::memory_order_release);
}

void QXAudioOutput::start() {
    if (_dead.load(std::memory_order_acquire)) return;
    std::lock_guard lock(unitMtx_);
    _desiredRunning.store(true, std::memory_order_release);
    _startRequested.store(true, std::memory_order_release);
    // Before set-up has finished the request waits for it.
    if (_ready.load(std::memory_order_acquire) && _startRequested.exchange(false) && !_running.load()) startUnitLocked();
}

void QXAudioOutput::stop() {
    {
        std::lock_guard lock(unitMtx_);
        _desiredRunning.store(false, std::memory_order_release);
        _startRequested.store(false, std::memory_order_release);
        if (_ready.load(std::memory_order_acquire) && _unit) _unit->stop();
        _running.store(false, std::memory_order_release);
    }
    wakeWriter();
}

void QXAudioOutput::resetInvalidateSettingChannels(int channels) {
    {
        std::lock_guard lock(_publishMtx);
        _epoch.fetch_add(1, std::memory_order_acq_rel);
        _writeAbort.store(false, std::memory_order_release);
        // Everything queued is stale: the render thread skips it.
        _discardUpTo.store(_writeIdx.load(std::memory_order_acquire), std::memory_order_release);
        // A pending rate switch is dropped, the requested rate stays: the
        // next epoch plays at it from its first block.
        _segments.clear();
        _switchAppliedSeq.store(_switchSeq.load(std::memory_order_acquire), std::memory_order_release);
        _switchPlayedFrame.store(-1, std::memory_order_release);
        if (channels > 0 && channels <= kMaxChannels) _channels.store(channels, std::memory_order_release);
    }
    wakeWriter();
}

void QXAudioOutput::abortWrites() {
    _writeAbort.store(true, std::memory_order_release);
    wakeWriter();
}

void QXAudioOutput::setVolume(float volume) {
    if (!std::isfinite(volume)) return;
    _targetGain.store(std::clamp(volume, 0.0f, kMaxVolume), std::memory_order_release);
}

void QXAudioOutput::wakeWriter() {
    std::lock_guard lock(_spaceMtx);
    _spaceCv.notify_all();
}

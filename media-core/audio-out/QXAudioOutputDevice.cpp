// QXAudioOutput: layout negotiation with the default device, the channel map,
// default-device changes and reconfiguration of the unit.
#include "audio-out/QXAudioOutput.hpp"

#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"

#include <algorithm>

void QXAudioOutput::negotiateLayoutLocked() {
    const AudioOutputLayout result = qx::negotiateWithDefaultDevice();
    _negotiated = result;
    _negotiatedOnce = true;
    if (_appliedOnce) {
        _layoutPending = result != _applied || _unitBroken;
    } else {
        _channels.store(result.channels, std::memory_order_release);
        _layoutPending = false;
    }
}

std::uint64_t QXAudioOutput::outputChannelMask() {
    std::lock_guard lock(_layoutMtx);
    if (!_negotiatedOnce) negotiateLayoutLocked();
    return _appliedOnce ? _applied.mask : _negotiated.mask;
}

std::string QXAudioOutput::outputLayoutName() {
    std::lock_guard lock(_layoutMtx);
    return qx::outputLayoutName(_appliedOnce ? _applied.mask : _negotiated.mask);
}

std::string QXAudioOutput::outputLayoutDescription() {
    std::lock_guard lock(_layoutMtx);
    const AudioOutputLayout& l = _appliedOnce ? _applied : _negotiated;
    return platform::log::format("%s/%d", qx::outputLayoutName(l.mask), l.deviceChannels);
}

bool QXAudioOutput::outputLayoutChangePending() {
    std::lock_guard lock(_layoutMtx);
    return _layoutPending;
}

AudioOutputLayout QXAudioOutput::appliedLayout() {
    std::lock_guard lock(_layoutMtx);
    return _applied;
}

void QXAudioOutput::setOutputLayoutChangeHandler(std::function<void()> handler) {
    std::lock_guard lock(_layoutMtx);
    _outputLayoutChangeHandler = std::move(handler);
}

bool QXAudioOutput::installChannelMapLocked(const AudioOutputLayout& layout) {
    if (layout.deviceChannels <= 0 || (!layout.useMap && !_mapInstalled)) return true;
    const int count = std::min(layout.deviceChannels, AudioOutputLayout::kMaxMapEntries);
    std::int32_t map[AudioOutputLayout::kMaxMapEntries];
    for (int i = 0; i < count; ++i) map[i] = layout.useMap ? layout.map[i] : (i < 2 ? i : -1);
    const platform::OSStatus st = _unit->setChannelMap(map, static_cast<std::size_t>(count));
    if (st == 0) {
        _mapInstalled = true;
        return true;
    }
    platform::log::debug("[Audio] 声道映射表设置失败 %d（布局 %s，设备 %d 路）", static_cast<int>(st),
                         qx::outputLayoutName(layout.mask), layout.deviceChannels);
    return !layout.useMap;
}

void QXAudioOutput::installDeviceListener() {
    if (_listenerInstalled.load(std::memory_order_acquire)) return;
    std::weak_ptr<QXAudioOutput> weak = weak_from_this();
    const auto token = platform::AudioHardware::shared().addPropertyListener(
        platform::kAudioObjectSystemObject, platform::AudioPropertySelector::DefaultOutputDevice,
        [](std::function<void()> work) { platform::postToMain(std::move(work)); },
        [weak] {
            if (auto self = weak.lock()) self->handleDefaultDeviceChanged();
        });
    if (token == 0) return;  // the output stays on its first layout
    _devListener.store(token, std::memory_order_release);
    _listenerInstalled.store(true, std::memory_order_release);
}

void QXAudioOutput::removeDeviceListener() {
    const auto token = _devListener.exchange(0);
    if (token) platform::AudioHardware::shared().removePropertyListener(token);
    _listenerInstalled.store(false, std::memory_order_release);
}

void QXAudioOutput::handleDefaultDeviceChanged() {
    bool pending;
    AudioOutputLayout applied, negotiated;
    std::function<void()> handler;
    {
        std::lock_guard lock(_layoutMtx);
        negotiateLayoutLocked();
        pending = _layoutPending;
        applied = _applied;
        negotiated = _negotiated;
        handler = _outputLayoutChangeHandler;
    }
    platform::log::debug("[Audio] 默认输出设备变化：协商=%s（%d 路设备）%s", qx::outputLayoutName(negotiated.mask),
                         negotiated.deviceChannels, pending ? "→ 待重配" : "→ 布局不变");
    if (pending) {
        if (handler) handler();
        else applyPendingOutputLayout();
        return;
    }
    // Same layout on another device: the default output now drives the new
    // device, which needs the map again.
    std::lock_guard lock(unitMtx_);
    if (applied.useMap && _ready.load(std::memory_order_acquire) && _unit) installChannelMapLocked(applied);
}

bool QXAudioOutput::applyPendingOutputLayout() {
    std::lock_guard unitLock(unitMtx_);
    AudioOutputLayout layout;
    {
        std::lock_guard lock(_layoutMtx);
        if (!_layoutPending) return false;
        layout = _negotiated;
    }
    bool reconfigured = false;
    bool broken = false;
    if (_ready.load(std::memory_order_acquire) && _unit) {
        _unit->stop();
        _running.store(false, std::memory_order_release);
        _unit->uninitialize();
        if (!configureUnitFormatLocked(layout)) {
            layout = AudioOutputLayout::stereo(layout.deviceChannels);
            configureUnitFormatLocked(layout);
        }
        if (_unit->initialize() != 0) {
            layout = AudioOutputLayout::stereo(layout.deviceChannels);
            configureUnitFormatLocked(layout);
            broken = _unit->initialize() != 0;
        }
        if (broken) {
            _dead.store(true, std::memory_order_release);
            platform::log::printf("[Audio] 输出布局重配后 AudioUnitInitialize 失败，音频降级为静音（下次设备事件再试）");
        } else {
            _dead.store(false, std::memory_order_release);
            reconfigured = true;
        }
    }
    // Writes with the old channel count or epoch are refused from here on.
    {
        std::lock_guard lock(_layoutMtx);
        _unitBroken = broken;
        resetInvalidateSettingChannels(layout.channels);
        _applied = layout;
        _appliedOnce = true;
        _layoutPending = _applied != _negotiated || _unitBroken;
    }
    wakeWriter();
    platform::log::debug("[Audio] 输出布局已重配：%s（%d 路 → 设备 %d 路）", qx::outputLayoutName(layout.mask), layout.channels,
                         layout.deviceChannels);
    if (reconfigured && !_dead.load() && _desiredRunning.load() && !_running.load()) startUnitLocked();
    return true;
}

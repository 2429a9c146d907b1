// QXAudioOutput: layout negotiation with the default device, the channel map,
// default-device changes and reconfiguration of the unit.
#include "audio-out/QXAudioOutput.hpp"

#include "platform/DispatchTimer.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"

#include <algorithm>

// Matches the fed channel layout to the default device and reconfigures the output unit when that
// match changes. A device event renegotiates; an unchanged layout at most gets its channel map
// installed again, while a different one stays pending until applyPendingOutputLayout() stops the
// unit, reconfigures it and resets the ring. Until a layout has been applied, negotiation sets the
// channel count directly and nothing is pending.
void QXAudioOutput::negotiateLayoutLocked() {
    const AudioOutputLayout result = qx::negotiateWithDefaultDevice();
    negotiated_ = result;
    negotiatedOnce_ = true;
    if (appliedOnce_) {
        // A unit that failed to initialize keeps the layout pending even when the device reports
        // the same one, so the next device event tries again.
        layoutPending_ = result != applied_ || unitBroken_;
    } else {
        // Writers can queue PCM with this count before the unit exists; setup() resets the ring
        // only if it applies a different count.
        channels_.store(result.channels, std::memory_order_release);
        layoutPending_ = false;
    }
}

std::uint64_t QXAudioOutput::outputChannelMask() {
    platform::MutexLock lock(layoutMtx_);
    if (!negotiatedOnce_) negotiateLayoutLocked();
    return appliedOnce_ ? applied_.mask : negotiated_.mask;
}

std::string QXAudioOutput::outputLayoutName() {
    platform::MutexLock lock(layoutMtx_);
    return qx::outputLayoutName(appliedOnce_ ? applied_.mask : negotiated_.mask);
}

std::string QXAudioOutput::outputLayoutDescription() {
    platform::MutexLock lock(layoutMtx_);
    const AudioOutputLayout& l = appliedOnce_ ? applied_ : negotiated_;
    return platform::log::format("%s/%d", qx::outputLayoutName(l.mask), l.deviceChannels);
}

bool QXAudioOutput::outputLayoutChangePending() {
    platform::MutexLock lock(layoutMtx_);
    return layoutPending_;
}

void QXAudioOutput::setOutputLayoutChangeHandler(std::function<void()> handler) {
    platform::MutexLock lock(layoutMtx_);
    outputLayoutChangeHandler_ = std::move(handler);
}

bool QXAudioOutput::installChannelMapLocked(const AudioOutputLayout& layout) {
    if (layout.deviceChannels <= 0 || (!layout.useMap && !mapInstalled_)) return true;
    const int count = std::min(layout.deviceChannels, AudioOutputLayout::kMaxMapEntries);
    std::int32_t map[AudioOutputLayout::kMaxMapEntries];
    // mapInstalled_ stays set once a map was accepted, so a later layout without a map has to
    // overwrite the old one: on 4 device channels it writes 0, 1, -1, -1.
    for (int i = 0; i < count; ++i) map[i] = layout.useMap ? layout.map[i] : (i < 2 ? i : -1);
    const platform::OSStatus st = unit_->setChannelMap(map, static_cast<std::size_t>(count));
    if (st == 0) {
        mapInstalled_ = true;
        return true;
    }
    platform::log::debug("[Audio] 声道映射表设置失败 %d（布局 %s，设备 %d 路）", static_cast<int>(st),
                         qx::outputLayoutName(layout.mask), layout.deviceChannels);
    // A failed map matters only to a layout that depends on it: false makes
    // configureUnitFormatLocked() fail, and its callers fall back to stereo.
    return !layout.useMap;
}

void QXAudioOutput::installDeviceListener() {
    if (listenerInstalled_.load(std::memory_order_acquire)) return;
    std::weak_ptr<QXAudioOutput> weak = weak_from_this();
    const auto token = platform::AudioHardware::shared().addPropertyListener(
        platform::kAudioObjectSystemObject, platform::AudioPropertySelector::DefaultOutputDevice,
        [](std::function<void()> work) { platform::postToMain(std::move(work)); },
        [weak] {
            if (auto self = weak.lock()) self->handleDefaultDeviceChanged();
        });
    if (token == 0) return;  // the output stays on its first layout
    devListener_.store(token, std::memory_order_release);
    listenerInstalled_.store(true, std::memory_order_release);
}

void QXAudioOutput::startDevicePollLocked() {
    // The sound library gives no notice when the default device changes its
    // channels: it is read again now, as playback starts, and every few
    // seconds while it runs; a change reaches handleDefaultDeviceChanged
    // through the device listener. The reads block briefly, so they run on a
    // utility queue; the timer holds nothing of the output.
    if (!devicePoll_) {
        // stop() drops the timer, so the next start() reads the device at once; a second start()
        // without a stop keeps the running timer.
        devicePoll_ = platform::DispatchTimer::create(platform::globalQueue(platform::Qos::utility));
        devicePoll_->setEventHandler([] { platform::AudioHardware::shared().pollDefaultOutputDevice(); });
        devicePoll_->schedule(std::chrono::microseconds(0), kDevicePollInterval, kDevicePollInterval / 10);
        devicePoll_->resume();
    }
}

void QXAudioOutput::removeDeviceListener() {
    const auto token = devListener_.exchange(0);
    if (token) platform::AudioHardware::shared().removePropertyListener(token);
    listenerInstalled_.store(false, std::memory_order_release);
}

void QXAudioOutput::handleDefaultDeviceChanged() {
    bool pending;
    AudioOutputLayout applied, negotiated;
    std::function<void()> handler;
    {
        platform::MutexLock lock(layoutMtx_);
        negotiateLayoutLocked();
        pending = layoutPending_;
        applied = applied_;
        negotiated = negotiated_;
        handler = outputLayoutChangeHandler_;
    }
    platform::log::debug("[Audio] 默认输出设备变化：协商=%s（%d 路设备）%s", qx::outputLayoutName(negotiated.mask),
                         negotiated.deviceChannels, pending ? "→ 待重配" : "→ 布局不变");
    // layoutMtx_ must be released by now: applyPendingOutputLayout() takes unitMtx_ and then
    // layoutMtx_, and would deadlock if called under it.
    if (pending) {
        if (handler) handler();
        else applyPendingOutputLayout();
        return;
    }
    // Same layout on another device: the default output now drives the new
    // device, which needs the map again.
    platform::MutexLock lock(unitMtx_);
    if (applied.useMap && ready_.load(std::memory_order_acquire) && unit_) installChannelMapLocked(applied);
}

bool QXAudioOutput::applyPendingOutputLayout() {
    platform::MutexLock unitLock(unitMtx_);
    AudioOutputLayout layout;
    {
        platform::MutexLock lock(layoutMtx_);
        if (!layoutPending_) return false;
        layout = negotiated_;
    }
    bool reconfigured = false;
    bool broken = false;
    if (ready_.load(std::memory_order_acquire) && unit_) {
        unit_->stop();
        running_.store(false, std::memory_order_release);
        unit_->uninitialize();
        if (!configureUnitFormatLocked(layout)) {
            layout = AudioOutputLayout::stereo(layout.deviceChannels);
            configureUnitFormatLocked(layout);
        }
        // A layout refused only at initialization gets one more try in stereo. If that fails too,
        // dead_ makes writePCM() and start() refuse until a later reconfiguration succeeds.
        if (unit_->initialize() != 0) {
            layout = AudioOutputLayout::stereo(layout.deviceChannels);
            configureUnitFormatLocked(layout);
            broken = unit_->initialize() != 0;
        }
        if (broken) {
            dead_.store(true, std::memory_order_release);
            platform::log::printf("[Audio] 输出布局重配后 AudioUnitInitialize 失败，音频降级为静音（下次设备事件再试）");
        } else {
            dead_.store(false, std::memory_order_release);
            reconfigured = true;
        }
    }
    // Writes with the old channel count or epoch are refused from here on.
    {
        platform::MutexLock lock(layoutMtx_);
        unitBroken_ = broken;
        // The channel count is also the ring's stride: frame 100 starts at float 600 with 6
        // channels but at 200 with 2. The reset therefore changes the count, advances the epoch
        // and discards the queued frames together, while the unit is stopped.
        resetInvalidateSettingChannels(layout.channels);
        applied_ = layout;
        appliedOnce_ = true;
        // This compares with the current negotiated_, not the copy taken above, so a device change
        // during the reconfiguration, or a fallback to stereo from a wider layout, leaves the
        // layout pending.
        layoutPending_ = applied_ != negotiated_ || unitBroken_;
    }
    wakeWriter();
    platform::log::debug("[Audio] 输出布局已重配：%s（%d 路 → 设备 %d 路）", qx::outputLayoutName(layout.mask), layout.channels,
                         layout.deviceChannels);
    // desiredRunning_ is untouched by the stop above, so playback resumes if it was wanted.
    // Starting comes after the reset so that the first callback already finds the new channel
    // count.
    if (reconfigured && !dead_.load() && desiredRunning_.load() && !running_.load()) startUnitLocked();
    return true;
}
